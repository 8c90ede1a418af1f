/*
 * Drives the CLI class end to end without touching the real terminal or environment: a mock
 * command records whether and with which arguments it ran, string writers catch the output, and a
 * map replaces the environment. Table rows state the arguments, and the loops compare exit status,
 * error text and each output stream. Nested command names, hidden commands, the help layout and
 * shell completion are checked the same way. The shell installer is tested against real files in a
 * throwaway home directory, in the order install, install again, uninstall, uninstall again.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "errorlist/errorlist.h"

namespace cli {
namespace {

// Holds a CLI with its mock command and writers. Getenv captures the address of this object, so a
// Harness must stay where it was built: a copy would still read the first one's env.
struct Harness {
  std::shared_ptr<MockCommand> run = std::make_shared<MockCommand>();
  std::shared_ptr<base::StringWriter> help = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> errw = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> comp = std::make_shared<base::StringWriter>();
  std::map<std::string, std::string> env;
  CLI c;

  explicit Harness(std::vector<std::string> args) {
    // The help text ends in one newline, while kRunHelp below ends in two: printing the help adds
    // the second.
    run->HelpText = "Usage: prog run [options]\n";
    run->SynopsisText = "runs it";
    c.Args = std::move(args);
    c.Name = "prog";
    c.Version = "0.1.5";
    c.Autocomplete = true;
    auto r = run;
    // The factory hands out the same mock on each call, so a test can look at run after Run() has
    // finished.
    c.Commands["run"] = [r] { return base::Result<CommandPtr>(CommandPtr(r)); };
    c.HelpWriter = help;
    c.ErrorWriter = errw;
    c.CompletionWriter = comp;
    // Looks in env instead of the process environment, so a completion variable set in the shell
    // that starts the tests can't change the result. A name that was not put in the map comes back
    // as nullopt, which differs from a variable that is set but blank.
    c.Getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
};

const std::string kList =
    "Usage: prog [--version] [--help] <command> [<args>]\n\nAvailable commands are:\n    run    runs it\n\n";
const std::string kRunHelp = "Usage: prog run [options]\n\n";
const std::string kInvalid =
    "Invalid flags before the subcommand. If these flags are for\n"
    "the subcommand, please put them after the subcommand.\n\n";

TEST(CLI, RunCases) {
  struct Case {
    std::vector<std::string> args;
    int run_result;
    int want_status;
    std::string want_help, want_err;
    bool want_run;
    std::vector<std::string> want_args;
  };
  // Position decides who gets a flag. "-v run" prints the version and leaves the command alone,
  // but "run --version" passes the flag on. A help flag after the command still prints that
  // command's help, unless "--" comes first. An unknown command gives 127 with the list on the
  // error writer, whereas "--help" prints the same list on the help writer with status 0.
  // RunResultHelp is turned into status 1 plus the command's help on the error writer.
  const Case cases[] = {
      {{}, 0, 127, "", kList, false, {}},
      {{"--version"}, 0, 0, "0.1.5\n", "", false, {}},
      {{"-v", "run"}, 0, 0, "0.1.5\n", "", false, {}},
      {{"run", "--version"}, 0, 0, "", "", true, {"--version"}},
      {{"--help"}, 0, 0, kList, "", false, {}},
      {{"-h", "run"}, 0, 0, kRunHelp, "", false, {}},
      {{"run", "-help"}, 0, 0, kRunHelp, "", false, {}},
      {{"-x", "run"}, 0, 1, "", kInvalid + kRunHelp, false, {}},
      {{"nope"}, 0, 127, "", kList, false, {}},
      {{"nope", "--help"}, 0, 127, "", kList, false, {}},
      {{"run", "--", "--help"}, 0, 0, "", "", true, {"--", "--help"}},
      {{"run", "a", "--log-level", "debug"}, 1, 1, "", "", true, {"a", "--log-level", "debug"}},
      {{"run"}, 2, 2, "", "", true, {}},
      {{"run"}, RunResultHelp, 1, "", kRunHelp, true, {}},
      {{"", "run"}, 0, 0, "", "", true, {}},
  };
  for (const auto& c : cases) {
    // Each row needs its own harness, because the writers and the mock keep what earlier runs left
    // in them.
    Harness h(c.args);
    h.run->RunResult = c.run_result;
    auto [status, err] = h.c.Run();
    std::string what = base::Join(c.args, " ");
    EXPECT_FALSE(err) << what << ": " << err.Message();
    EXPECT_EQ(status, c.want_status) << what;
    EXPECT_EQ(h.help->str(), c.want_help) << what;
    EXPECT_EQ(h.errw->str(), c.want_err) << what;
    EXPECT_EQ(h.run->RunCalled, c.want_run) << what;
    if (c.want_run) {
      EXPECT_EQ(h.run->RunArgs, c.want_args) << what;
    }
  }
}

TEST(CLI, AutocompleteOptionErrors) {
  {
    // One flag has a single dash and the other has two, so the conflict is found only if both
    // spellings are recognised.
    Harness h({"-autocomplete-install", "--autocomplete-uninstall"});
    auto [status, err] = h.c.Run();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.Message(), "Either the autocomplete install or uninstall flag may be specified, but not both.");
  }
  {
    Harness h({"run"});
    // Autocomplete stays on from the constructor, and that is what makes the name compulsory here.
    h.c.Name = "";
    auto [status, err] = h.c.Run();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.Message(), "internal error: CLI.Name must be specified for autocomplete to work");
  }
}

TEST(CLI, Completion) {
  struct Case {
    std::string line;
    std::string point;
    std::string want;
  };
  // The "rxyz" row shows the cursor at work: position 6 cuts "prog rxyz" to "prog r", which
  // completes to "run". A word that starts with a dash is matched against the global flags, and
  // candidates come back one per line in sorted order.
  const Case cases[] = {
      {"prog r", "", "run\n"},
      {"prog ", "", "-autocomplete-install\n-autocomplete-uninstall\n-help\n-version\nrun\n"},
      {"prog -h", "", "-help\n"},
      {"prog run ", "", ""},
      {"prog rxyz", "6", "run\n"},
      {"prog x", "", ""},
  };
  for (const auto& c : cases) {
    // "nope" would normally end in 127 with the command list on the error writer. Status 0 and a
    // silent error writer therefore prove that completion took over before the command was looked
    // up.
    Harness h({"nope"});
    h.env["COMP_LINE"] = c.line;
    if (!c.point.empty()) h.env["COMP_POINT"] = c.point;
    auto [status, err] = h.c.Run();
    EXPECT_EQ(status, 0) << c.line;
    EXPECT_EQ(h.comp->str(), c.want) << c.line;
    EXPECT_EQ(h.errw->str(), "") << c.line;  // nothing else runs
  }
  Harness h({"run"});
  h.env["COMP_LINE"] = "";
  auto [status, err] = h.c.Run();
  EXPECT_TRUE(h.run->RunCalled);
}

TEST(CLI, NestedCommandsAndHidden) {
  // The help text is derived from the synopsis, so "ab" gets "ab help".
  auto mk = [](std::string syn, int result = 0) {
    auto m = std::make_shared<MockCommand>();
    m->SynopsisText = syn;
    m->HelpText = syn + " help";
    m->RunResult = result;
    return m;
  };
  // Distinct results (3, 4 and 0) let the exit status alone tell which command ran.
  auto a_b = mk("ab", 3), a_bc = mk("abc", 4), secret = mk("hidden");
  // The CLIs built here share the three mocks and the writer passed in. Recorded state therefore
  // carries over from one run to the next, which is why out is cleared before a check of its whole
  // text.
  auto build = [&](std::vector<std::string> args, std::shared_ptr<base::StringWriter> out) {
    CLI c;
    c.Args = std::move(args);
    c.Name = "prog";
    c.Commands["a b"] = [a_b] { return base::Result<CommandPtr>(CommandPtr(a_b)); };
    c.Commands["a b c"] = [a_bc] { return base::Result<CommandPtr>(CommandPtr(a_bc)); };
    c.Commands["secret"] = [secret] { return base::Result<CommandPtr>(CommandPtr(secret)); };
    c.HiddenCommands = {"secret"};
    c.HelpWriter = out;
    return c;
  };
  auto out = std::make_shared<base::StringWriter>();
  // The longest registered name wins: "a b c" is chosen over "a b", and only "x" is left as an
  // argument.
  auto c1 = build({"a", "b", "c", "x"}, out);
  EXPECT_EQ(c1.Run().first, 4);
  EXPECT_EQ(a_bc->RunArgs, std::vector<std::string>{"x"});
  // A flag ends the command name, so the "c" after "-f" is an argument of "a b" and does not
  // select "a b c".
  auto c2 = build({"a", "b", "-f", "c"}, out);
  EXPECT_EQ(c2.Run().first, 3);
  EXPECT_EQ(a_b->RunArgs, (std::vector<std::string>{"-f", "c"}));
  // A missing parent is a placeholder that shows its help with its subcommands.
  out->clear();
  auto c3 = build({"a"}, out);
  EXPECT_EQ(c3.Run().first, 1);
  EXPECT_EQ(out->str(), "This command is accessed by using one of the subcommands below.\n\nSubcommands:\n    b    ab\n");
  // Hidden commands still run but are not listed.
  out->clear();
  // Only the top level is listed: "a" stands for both nested commands, and with no synopsis of its
  // own its line ends in blanks.
  auto c4 = build({"--help"}, out);
  EXPECT_EQ(c4.Run().first, 0);
  EXPECT_EQ(out->str(), "Usage: prog [--version] [--help] <command> [<args>]\n\nAvailable commands are:\n    a    \n\n");
  auto c5 = build({"secret"}, out);
  EXPECT_EQ(c5.Run().first, 0);
  EXPECT_TRUE(secret->RunCalled);
  // An unknown child runs the deepest known command with the rest as arguments.
  out->clear();
  auto c6 = build({"a", "z"}, out);
  EXPECT_EQ(c6.Run().first, 1);
  EXPECT_EQ(out->str(), "This command is accessed by using one of the subcommands below.\n\nSubcommands:\n    b    ab\n");
}

TEST(CLI, BasicHelpAlignsAndSkipsBrokenFactories) {
  std::map<std::string, CommandFactory> cmds;
  auto m = std::make_shared<MockCommand>();
  m->SynopsisText = "syn";
  cmds["ab"] = [m] { return base::Result<CommandPtr>(CommandPtr(m)); };
  cmds["longer"] = [m] { return base::Result<CommandPtr>(CommandPtr(m)); };
  // The failing factory is left out of the list, yet its name still sets the column. "broken-one"
  // has 10 characters, so "ab" gets 8 blanks of padding plus the gap of 4, 12 in all, and "longer"
  // gets 4 plus 4.
  cmds["broken-one"] = [] { return base::Result<CommandPtr>(base::New("nope")); };
  EXPECT_EQ(BasicHelpFunc("x")(cmds),
            "Usage: x [--version] [--help] <command> [<args>]\n\nAvailable commands are:\n"
            "    ab            syn\n"
            "    longer        syn\n");
}

// Owns a fresh directory under /tmp for the life of a test and removes the whole tree at the end.
class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/cli-home-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempHome() { std::system(("rm -rf " + dir).c_str()); }
  // Creates or overwrites a file. The parent directory must already exist, since ofstream does not
  // create it.
  void Touch(const std::string& rel, const std::string& content = "") {
    std::ofstream(dir + "/" + rel) << content;
  }
  // A file that does not exist reads as an empty string, so a test can't tell it from an empty
  // file.
  std::string Read(const std::string& rel) {
    std::ifstream in(dir + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST(ShellInstaller, InstallAndUninstall) {
  TempHome home;
  // The home directory is still empty here, so neither call finds a shell to work on.
  ShellInstaller none(home.dir, home.dir + "/cfg", "/opt/bin/prog");
  EXPECT_EQ(none.Install("prog").Message(), "Did not find any shells to install");
  EXPECT_EQ(none.Uninstall("prog").Message(), "Did not find any shells to uninstall");

  home.Touch(".profile", "export A=1");
  home.Touch(".bashrc", "# rc\n");
  home.Touch(".zshrc");
  ASSERT_EQ(mkdir((home.dir + "/cfg").c_str(), 0755), 0);
  // Only the fish directory is made; the completions directory below it has to come from Install.
  ASSERT_EQ(mkdir((home.dir + "/cfg/fish").c_str(), 0755), 0);
  ShellInstaller inst(home.dir, home.dir + "/cfg", "/opt/bin/prog");
  ASSERT_FALSE(inst.Install("prog"));
  EXPECT_EQ(home.Read(".bashrc"), "# rc\ncomplete -C /opt/bin/prog prog\n");
  EXPECT_EQ(home.Read(".profile"), "export A=1");  // only the first rc file that exists
  // zsh needs bashcompinit loaded before it understands "complete", so that line has to come
  // first.
  EXPECT_EQ(home.Read(".zshrc"),
            "autoload -U +X bashcompinit && bashcompinit\ncomplete -o nospace -C /opt/bin/prog prog\n");
  EXPECT_NE(home.Read("cfg/fish/completions/prog.fish").find("/opt/bin/prog"), std::string::npos);

  // A second install fails once per shell, and the errors are gathered in the order bash, zsh,
  // fish.
  base::Error again = inst.Install("prog");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "3 errors occurred:\n\t* already installed in " + home.dir + "/.bashrc\n\t* already installed in " +
                                 home.dir + "/.zshrc\n\t* already installed at " + home.dir +
                                 "/cfg/fish/completions/prog.fish\n\n");

  // Uninstall takes out only the "complete" line. The bashcompinit line stays in .zshrc.
  ASSERT_FALSE(inst.Uninstall("prog"));
  EXPECT_EQ(home.Read(".bashrc"), "# rc\n");
  EXPECT_EQ(home.Read(".zshrc"), "autoload -U +X bashcompinit && bashcompinit\n");
  base::Error twice = inst.Uninstall("prog");
  ASSERT_TRUE(twice);
  auto list = errorlist::AsList(twice);
  // Stops the test here if the error is not a list, as the next lines dereference the pointer.
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Errors.size(), 3u);
  EXPECT_EQ(list->Errors[0].Message(), "does not installed in " + home.dir + "/.bashrc");
}

}  // namespace
}  // namespace cli
