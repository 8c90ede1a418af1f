/*
 * Sorts the program's arguments into flags, a command name and that command's arguments, then
 * answers the request or runs the command. Init fills in defaults, builds tree_ from Commands and
 * calls Classify, whose results the other methods read; it works once, so the public fields have
 * to be set before the first call to Run or an accessor. Run tries completion first, then version,
 * general help and hook installation, and after these looks up the command to run. ListHelp
 * describes a group of commands, CommandHelp a single one.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace cli {

namespace {

constexpr const char* kPlaceholderHelp = "This command is accessed by using one of the subcommands below.";

// Stands in for a parent that was not registered, such as "a" when only "a b" is. Its result makes
// Run print the help with the list of subcommands and return status 1.
class PlaceholderCommand : public Command {
 public:
  std::string Help() override { return kPlaceholderHelp; }
  std::string Synopsis() override { return ""; }
  int Run(const std::vector<std::string>&) override { return RunResultHelp; }
};

// An s shorter than p does not match, and an empty p matches everything, which Complete relies on
// when no word has been started.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The process's standard log: a local date and time, then the text.
void StdLog(const std::string& text) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string line = base::FormatLocalTime(now, "2006/01/02 15:04:05") + " " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)base::FdWriter(2).Write(line);
}

// "a b c" gives "a b", and a name of one word gives the empty string, which stands for the top
// level.
std::string Parent(const std::string& name) {
  size_t sp = name.rfind(' ');
  return sp == std::string::npos ? "" : name.substr(0, sp);
}

std::string LastWord(const std::string& name) {
  size_t sp = name.rfind(' ');
  return sp == std::string::npos ? name : name.substr(sp + 1);
}

// Runs of blanks count as one separator, so no empty word comes out. Quotes have no special
// meaning here.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The returned function keeps its own copy of app. A command whose factory fails is logged and
// left out, so one bad command does not spoil the list.
HelpFunc BasicHelpFunc(std::string app) {
  return [app](const std::map<std::string, CommandFactory>& commands) {
    std::string out = "Usage: " + app + " [--version] [--help] <command> [<args>]\n\nAvailable commands are:\n";
    size_t longest = 0;
    for (const auto& [name, f] : commands) longest = std::max(longest, name.size());
    for (const auto& [name, factory] : commands) {
      auto cmd = factory();
      if (!cmd.ok()) {
        StdLog(base::Sprintf("[ERR] cli: Command '%s' failed to load: %s", name, cmd.error()));
        continue;
      }
      // With the names "run" and "status" longest is 6, so "run" gets 3 blanks of padding before
      // the fixed 4. longest is taken over the same map, so the subtraction cannot wrap.
      out += "    " + name + std::string(longest - name.size(), ' ') + "    " + (*cmd)->Synopsis() + "\n";
    }
    return out;
  };
}

std::optional<std::string> CLI::Env(const std::string& key) {
  if (Getenv) return Getenv(key);
  std::string v;
  if (base::LookupEnv(key.c_str(), &v)) return v;
  return std::nullopt;
}

void CLI::Init() {
  if (init_) return;
  init_ = true;
  if (AutocompleteInstall.empty()) AutocompleteInstall = "autocomplete-install";
  if (AutocompleteUninstall.empty()) AutocompleteUninstall = "autocomplete-uninstall";
  if (!HelpWriter) HelpWriter = std::make_shared<base::FdWriter>(2);
  // Needs HelpWriter to be set already, so the order of these two lines matters.
  if (!ErrorWriter) ErrorWriter = HelpWriter;
  if (!CompletionWriter) CompletionWriter = std::make_shared<base::FdWriter>(1);
  if (!Installer) Installer = std::make_shared<ShellInstaller>();
  if (!HelpFunc) HelpFunc = BasicHelpFunc(Name.empty() ? "app" : Name);
  for (const auto& h : HiddenCommands) hidden_[std::string(base::TrimSpace(h))] = true;
  for (const auto& [raw, factory] : Commands) {
    std::string name(base::TrimSpace(raw));
    // Names that are equal after trimming share one entry and the later key wins: " run" sorts
    // before "run", so the factory of "run" stays.
    tree_[name] = Entry{factory, false};
    if (name.find(' ') != std::string::npos) nested_ = true;
  }
  if (nested_) {
    // Every missing parent of a nested command gets a placeholder.
    std::vector<std::string> names;
    // The copy keeps the loop below on the registered names while tree_ grows.
    for (const auto& [n, e] : tree_) names.push_back(n);
    for (const auto& n : names) {
      // For "a b c" this visits "a b" and then "a". Without these entries the top-level list,
      // which takes only names without a parent, would not show the group at all.
      for (std::string p = Parent(n); !p.empty(); p = Parent(p)) {
        if (!tree_.count(p)) {
          tree_[p] = Entry{[] { return base::Result<CommandPtr>(CommandPtr(std::make_shared<PlaceholderCommand>())); },
                           true};
        }
      }
    }
  }
  // Has to come last, since the search for nested names reads tree_ and nested_.
  Classify();
}

void CLI::Classify() {
  bool found = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& arg = Args[i];
    // Flags after "--" are not interpreted here; if a command was found before it, they still
    // reach that command through subcommand_args_.
    if (arg == "--") break;
    // Tested before found, so help is recognised after the command name too: "run -h" asks for the
    // help of run. The install flags below work the same way, while version counts only before the
    // command.
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      is_help_ = true;
      continue;
    }
    if (Autocomplete) {
      if (arg == "-" + AutocompleteInstall || arg == "--" + AutocompleteInstall) {
        is_install_ = true;
        continue;
      }
      if (arg == "-" + AutocompleteUninstall || arg == "--" + AutocompleteUninstall) {
        is_uninstall_ = true;
        continue;
      }
    }
    if (found) continue;
    if (arg == "-v" || arg == "-version" || arg == "--version") {
      is_version_ = true;
      continue;
    }
    if (StartsWith(arg, "-")) {
      top_flags_.push_back(arg);
      continue;
    }
    if (arg.empty()) continue;
    found = true;
    size_t last = i;
    if (arg.find(' ') != std::string::npos) {
      subcommand_.clear();
    } else {
      subcommand_ = arg;
      if (nested_) {
        std::string name = arg;
        // The longest registered name wins. With "a b" registered, the words a b x give the name
        // "a b" and the argument x; a flag, an empty word or a word with a blank ends the search.
        for (size_t j = i + 1; j < Args.size(); ++j) {
          const std::string& w = Args[j];
          if (w.empty() || StartsWith(w, "-") || w.find(' ') != std::string::npos) break;
          name += " " + w;
          if (tree_.count(name)) {
            subcommand_ = name;
            last = j;
          }
        }
      }
    }
    subcommand_args_.assign(Args.begin() + static_cast<std::ptrdiff_t>(last) + 1, Args.end());
    i = last;
  }
  // A command registered under the empty name is the default one. It runs when no plain argument
  // was found and gets the leading flags as its arguments.
  if (!found && tree_.count("")) {
    subcommand_.clear();
    subcommand_args_ = top_flags_;
  }
}

bool CLI::IsHelp() {
  Init();
  return is_help_;
}
bool CLI::IsVersion() {
  Init();
  return is_version_;
}
std::string CLI::Subcommand() {
  Init();
  return subcommand_;
}
std::vector<std::string> CLI::SubcommandArgs() {
  Init();
  return subcommand_args_;
}

std::string CLI::ListHelp(const std::string& parent) {
  std::map<std::string, CommandFactory> children;
  for (const auto& [name, e] : tree_) {
    // Hidden commands are only left out of lists and completions; Run still finds them in tree_.
    if (name.empty() || hidden_.count(name)) continue;
    if (Parent(name) != parent) continue;
    if (!parent.empty() && name.size() <= parent.size()) continue;
    children[name] = e.factory;
  }
  return HelpFunc(children);
}

std::string CLI::CommandHelp(const std::string& name, const CommandPtr& cmd) {
  struct Sub {
    std::string full, last, synopsis, help;
  };
  std::vector<Sub> subs;
  if (nested_) {
    for (const auto& [n, e] : tree_) {
      if (hidden_.count(n) || n.empty() || Parent(n) != name || n == name) continue;
      auto c = e.factory();
      if (!c.ok()) continue;
      subs.push_back(Sub{n, LastWord(n), (*c)->Synopsis(), (*c)->Help()});
    }
  }
  std::string out;
  if (auto* t = dynamic_cast<CommandHelpTemplate*>(cmd.get())) {
    out = t->HelpTemplate();
    if (out.empty() || out.back() != '\n') out += '\n';
    out = base::ReplaceAll(out, "{{.Name}}", Name);
    out = base::ReplaceAll(out, "{{.SubcommandName}}", name);
    // Help goes in last, so placeholders that happen to stand in the help text are not replaced.
    out = base::ReplaceAll(out, "{{.Help}}", cmd->Help());
  } else {
    out = cmd->Help();
    if (!subs.empty()) {
      size_t longest = 0;
      for (const auto& s : subs) longest = std::max(longest, s.full.size());
      out += "\n\nSubcommands:";
      for (const auto& s : subs) {
        // The padding is counted on full names though only the last word is printed. All share the
        // same parent, so the differences agree: "a bb" and "a cccc" give 6 - 4 = 2 blanks for
        // "bb".
        out += "\n    " + s.last + std::string(longest - s.full.size(), ' ') + "    " + s.synopsis;
      }
    }
    out += '\n';
  }
  return out;
}

// Returns false when this is not a completion request, and Run then goes on as usual. A true
// result means that the candidates have been written and no command may run.
bool CLI::Complete() {
  if (!Autocomplete) return false;
  auto line = Env("COMP_LINE");
  if (!line || line->empty()) return false;
  std::string text = *line;
  if (auto point = Env("COMP_POINT"); point && !point->empty()) {
    char* end = nullptr;
    long p = std::strtol(point->c_str(), &end, 10);
    // Text after the cursor is dropped: "app ru x" with point 6 becomes "app ru". A value that is
    // no number or lies outside the line is ignored and the whole line is used.
    if (end && *end == '\0' && p >= 0 && static_cast<size_t>(p) <= text.size()) text.resize(static_cast<size_t>(p));
  }
  std::vector<std::string> words = Fields(text);
  std::string last;
  // "app ru" leaves "ru" as the word to complete, while "app run " ends in a blank, so run counts
  // as finished and last stays empty.
  if (!text.empty() && text.back() != ' ' && text.back() != '\t' && !words.empty()) {
    last = words.back();
    words.pop_back();
  }
  if (!words.empty()) words.erase(words.begin());  // the program's name
  // The deepest command named by the words typed so far.
  std::string cmd;
  for (const auto& w : words) {
    if (StartsWith(w, "-")) continue;
    std::string next = cmd.empty() ? w : cmd + " " + w;
    if (tree_.count(next)) cmd = next;
    else if (cmd.empty()) break;
  }
  // The set sorts the candidates and removes duplicates, for instance a global flag that a command
  // offers as well.
  std::set<std::string> offers;
  for (const auto& [n, e] : tree_) {
    if (n.empty() || hidden_.count(n) || Parent(n) != cmd || n == cmd) continue;
    offers.insert(LastWord(n));
  }
  for (const auto& f : AutocompleteGlobalFlags) offers.insert(f);
  if (cmd.empty()) {
    if (!AutocompleteNoDefaultFlags) {
      offers.insert("-" + AutocompleteInstall);
      offers.insert("-" + AutocompleteUninstall);
      offers.insert("-help");
      offers.insert("-version");
    }
  } else if (auto it = tree_.find(cmd); it != tree_.end()) {
    auto c = it->second.factory();
    if (c.ok()) {
      if (auto* ac = dynamic_cast<CommandAutocomplete*>(c->get())) {
        for (const auto& a : StartsWith(last, "-") ? ac->AutocompleteFlags() : ac->AutocompleteArgs()) {
          offers.insert(a);
        }
      }
    }
  }
  std::string out;
  for (const auto& o : offers) {
    if (StartsWith(o, last)) out += o + "\n";
  }
  (void)CompletionWriter->Write(out);
  return true;
}

std::pair<int, base::Error> CLI::Run() {
  Init();
  // Comes before all other output, because the shell reads what is printed as candidates.
  if (Complete()) return {0, nullptr};

  // Version wins over help when both are asked for. With an empty Version the flag has no effect
  // and the checks go on.
  if (is_version_ && !Version.empty()) {
    (void)HelpWriter->Write(Version + "\n");
    return {0, nullptr};
  }
  if (is_help_ && subcommand_.empty()) {
    (void)HelpWriter->Write(ListHelp("") + "\n");
    return {0, nullptr};
  }
  if (Autocomplete) {
    // The hooks are built from Name, so with Autocomplete on, each request that gets this far
    // needs one, even a plain command.
    if (Name.empty()) return {1, base::New("internal error: CLI.Name must be specified for autocomplete to work")};
    if (is_install_ && is_uninstall_) {
      return {1, base::New("Either the autocomplete install or uninstall flag may be specified, but not both.")};
    }
    if (is_install_) {
      if (base::Error err = Installer->Install(Name)) return {1, err};
      return {0, nullptr};
    }
    if (is_uninstall_) {
      if (base::Error err = Installer->Uninstall(Name)) return {1, err};
      return {0, nullptr};
    }
  }

  auto it = tree_.find(subcommand_);
  // Covers an unknown command as well as a missing one when no default is registered. The caller
  // gets status 127 and no error, since the list has already been written.
  if (it == tree_.end()) {
    (void)ErrorWriter->Write(ListHelp(Parent(subcommand_)) + "\n");
    return {127, nullptr};
  }
  auto made = it->second.factory();
  if (!made.ok()) return {1, made.error()};
  CommandPtr cmd = *made;

  if (is_help_) {
    (void)HelpWriter->Write(CommandHelp(subcommand_, cmd));
    return {0, nullptr};
  }
  // "-x run" is refused, while "run -x" passes the flag on. The default command is exempt because
  // Classify has handed it these flags as arguments.
  if (!top_flags_.empty() && !subcommand_.empty()) {
    (void)ErrorWriter->Write(
        "Invalid flags before the subcommand. If these flags are for\n"
        "the subcommand, please put them after the subcommand.\n\n" +
        CommandHelp(subcommand_, cmd));
    return {1, nullptr};
  }
  int code = cmd->Run(subcommand_args_);
  if (code == RunResultHelp) {
    (void)ErrorWriter->Write(CommandHelp(subcommand_, cmd));
    return {1, nullptr};
  }
  return {code, nullptr};
}

}  // namespace cli
