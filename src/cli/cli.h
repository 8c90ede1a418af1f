// Command-line front end: maps the first plain argument to a command,
// answers version, help and shell-completion requests itself, and reports
// commands it does not hold.
//
//     cli::CLI c;
//     c.Name = "tresk-secrets-gateway";
//     c.Version = "0.1.5";
//     c.Args = {argv + 1, argv + argc};
//     c.Commands["run"] = [] { return base::Result<cli::CommandPtr>(MakeRun()); };
//     c.Autocomplete = true;
//     auto [status, err] = c.Run();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace cli {

// A Run result that asks the front end to print the command's help.
inline constexpr int RunResultHelp = -18511;

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Help() = 0;
  virtual int Run(const std::vector<std::string>& args) = 0;
  virtual std::string Synopsis() = 0;
};
using CommandPtr = std::shared_ptr<Command>;

// A command that renders its own help. The template may use {{.Name}},
// {{.SubcommandName}} and {{.Help}}.
class CommandHelpTemplate {
 public:
  virtual ~CommandHelpTemplate() = default;
  virtual std::string HelpTemplate() = 0;
};

// A command that offers completions for its arguments and flags.
class CommandAutocomplete {
 public:
  virtual ~CommandAutocomplete() = default;
  virtual std::vector<std::string> AutocompleteArgs() = 0;
  virtual std::vector<std::string> AutocompleteFlags() = 0;
};

using CommandFactory = std::function<base::Result<CommandPtr>()>;
using HelpFunc = std::function<std::string(const std::map<std::string, CommandFactory>&)>;

// "Usage: <app> [--version] [--help] <command> [<args>]", an empty line,
// "Available commands are:" and one aligned line per command with its synopsis.
HelpFunc BasicHelpFunc(std::string app);

// Installs and removes the shell-completion hooks of a program.
class AutocompleteInstaller {
 public:
  virtual ~AutocompleteInstaller() = default;
  virtual base::Error Install(const std::string& name) = 0;
  virtual base::Error Uninstall(const std::string& name) = 0;
};

// The hooks for bash, zsh and fish in the user's home directory.
// home and config_home default to $HOME and $XDG_CONFIG_HOME; bin to this program's path.
class ShellInstaller : public AutocompleteInstaller {
 public:
  ShellInstaller() = default;
  ShellInstaller(std::string home, std::string config_home, std::string bin)
      : home_(std::move(home)), config_home_(std::move(config_home)), bin_(std::move(bin)) {}
  base::Error Install(const std::string& name) override;
  base::Error Uninstall(const std::string& name) override;

 private:
  std::string Home() const;
  std::string FishDir() const;
  std::string Bin() const;
  std::string home_, config_home_, bin_;
};

// A fixed command for tests.
class MockCommand : public Command {
 public:
  std::string HelpText;
  int RunResult = 0;
  std::string SynopsisText;
  bool RunCalled = false;
  std::vector<std::string> RunArgs;

  std::string Help() override { return HelpText; }
  std::string Synopsis() override { return SynopsisText; }
  int Run(const std::vector<std::string>& args) override {
    RunCalled = true;
    RunArgs = args;
    return RunResult;
  }
};

class CLI {
 public:
  std::vector<std::string> Args;
  std::map<std::string, CommandFactory> Commands;  // a name with blanks is a nested command
  std::vector<std::string> HiddenCommands;
  std::string Name;
  std::string Version;
  bool Autocomplete = false;
  std::string AutocompleteInstall;    // empty: "autocomplete-install"
  std::string AutocompleteUninstall;  // empty: "autocomplete-uninstall"
  bool AutocompleteNoDefaultFlags = false;
  std::vector<std::string> AutocompleteGlobalFlags;
  cli::HelpFunc HelpFunc;                        // empty: BasicHelpFunc(Name or "app")
  std::shared_ptr<base::Writer> HelpWriter;   // empty: standard error
  std::shared_ptr<base::Writer> ErrorWriter;  // empty: the help writer
  // Where completions go (empty: standard output), where the installer
  // lives (empty: ShellInstaller), and the environment (empty: the process's).
  std::shared_ptr<base::Writer> CompletionWriter;
  std::shared_ptr<AutocompleteInstaller> Installer;
  std::function<std::optional<std::string>(const std::string&)> Getenv;

  // Runs the request and returns the exit status, or an error (status 1).
  std::pair<int, base::Error> Run();

  // The argument classification.
  bool IsHelp();
  bool IsVersion();
  std::string Subcommand();
  std::vector<std::string> SubcommandArgs();

 private:
  struct Entry {
    CommandFactory factory;
    bool placeholder = false;
  };
  void Init();
  void Classify();
  std::string CommandHelp(const std::string& name, const CommandPtr& cmd);
  std::string ListHelp(const std::string& parent);
  bool Complete();
  std::optional<std::string> Env(const std::string& key);

  bool init_ = false;
  std::map<std::string, Entry> tree_;  // trimmed command names
  bool nested_ = false;
  std::map<std::string, bool> hidden_;
  std::string subcommand_;
  std::vector<std::string> subcommand_args_;
  std::vector<std::string> top_flags_;
  bool is_help_ = false;
  bool is_version_ = false;
  bool is_install_ = false;
  bool is_uninstall_ = false;
};

}  // namespace cli
