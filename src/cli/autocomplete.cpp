/*
 * Adds and removes the hooks that make bash, zsh and fish ask a program for its completions.
 * ShellInstaller works out the home directory, the fish directory and the program's path,
 * FindShells turns what exists on disk into a list of Shell objects, and each of those edits its
 * own startup or completion file. One shell's failure does not stop the rest: the errors are
 * gathered and returned together. No record of an installation is kept, so Uninstall finds a hook
 * by building the same text or file name again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "base/fmt.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "errorlist/errorlist.h"

namespace cli {

namespace {

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::New("open " + path + ": cannot read file");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::New("open " + path + ": cannot write file");
  out << data;
  // Buffered data may be written out only here, so the stream is tested again after the close; a
  // full disk could otherwise go unreported.
  out.close();
  if (!out) return base::New("write " + path + ": failed");
  return nullptr;
}

// Blanks around the file's lines are ignored, but the line argument is compared as given and has
// to come without them.
bool HasLine(const std::string& content, const std::string& line) {
  for (const auto& l : base::Split(content, "\n")) {
    if (base::TrimSpace(l) == line) return true;
  }
  return false;
}

// An unfinished last line is closed first, so "a" plus the line "b" becomes "a\nb\n" and not
// "ab\n".
base::Error AppendLine(const std::string& path, const std::string& line) {
  ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line + "\n";
  return WriteFile(path, content);
}

// Drops every line that matches after trimming, duplicates included, and keeps the others with
// their own blanks. Newlines go between pieces only, so "a\nx\nb" without x gives "a\nb".
base::Error RemoveLine(const std::string& path, const std::string& line) {
  ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  std::string out;
  auto lines = base::Split(content, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == line) continue;
    out += lines[i];
    if (i + 1 < lines.size()) out += '\n';
  }
  return WriteFile(path, out);
}

// One shell's hook: Install/Uninstall with the program's path and name.
struct Shell {
  virtual ~Shell() = default;
  virtual base::Error Install(const std::string& bin, const std::string& name) = 0;
  virtual base::Error Uninstall(const std::string& bin, const std::string& name) = 0;
};

struct Bash : Shell {
  std::string rc;
  explicit Bash(std::string r) : rc(std::move(r)) {}
  // Install and Uninstall both search for this exact text, so a changed format, or a program moved
  // to another path, leaves earlier hooks unmatched. With -C, bash runs bin and reads one
  // candidate per line from its output.
  static std::string Cmd(const std::string& bin, const std::string& name) {
    return base::Sprintf("complete -C %s %s", bin, name);
  }
  base::Error Install(const std::string& bin, const std::string& name) override {
    ASSIGN_OR_RETURN(std::string content, ReadFile(rc));
    if (HasLine(content, Cmd(bin, name))) return base::New("already installed in " + rc);
    return AppendLine(rc, Cmd(bin, name));
  }
  base::Error Uninstall(const std::string& bin, const std::string& name) override {
    ASSIGN_OR_RETURN(std::string content, ReadFile(rc));
    if (!HasLine(content, Cmd(bin, name))) return base::New("does not installed in " + rc);
    return RemoveLine(rc, Cmd(bin, name));
  }
};

struct Zsh : Shell {
  std::string rc;
  explicit Zsh(std::string r) : rc(std::move(r)) {}
  // zsh has no complete command until bashcompinit has run, so Install puts this line in before
  // the hook. Uninstall leaves it there, as other complete lines may need it.
  static constexpr const char* kInit = "autoload -U +X bashcompinit && bashcompinit";
  static std::string Cmd(const std::string& bin, const std::string& name) {
    return base::Sprintf("complete -o nospace -C %s %s", bin, name);
  }
  base::Error Install(const std::string& bin, const std::string& name) override {
    ASSIGN_OR_RETURN(std::string content, ReadFile(rc));
    if (HasLine(content, Cmd(bin, name))) return base::New("already installed in " + rc);
    if (!HasLine(content, kInit)) RETURN_IF_ERROR(AppendLine(rc, kInit));
    return AppendLine(rc, Cmd(bin, name));
  }
  base::Error Uninstall(const std::string& bin, const std::string& name) override {
    ASSIGN_OR_RETURN(std::string content, ReadFile(rc));
    if (!HasLine(content, Cmd(bin, name))) return base::New("does not installed in " + rc);
    return RemoveLine(rc, Cmd(bin, name));
  }
};

struct Fish : Shell {
  std::string dir;  // the fish configuration directory
  explicit Fish(std::string d) : dir(std::move(d)) {}
  std::string File(const std::string& name) const { return dir + "/completions/" + name + ".fish"; }
  base::Error Install(const std::string& bin, const std::string& name) override {
    std::string file = File(name);
    if (Exists(file)) return base::New("already installed at " + file);
    std::string comp = dir + "/completions";
    // mkdir makes one level only, which is enough because FindShells adds Fish only when dir is
    // already a directory.
    if (!IsDir(comp) && ::mkdir(comp.c_str(), 0755) != 0) return base::New("cannot create " + comp);
    // The function passes the text up to the cursor to CLI::Complete in COMP_LINE. When the
    // current word is empty it appends a blank, which tells Complete that a new word begins.
    std::string body = base::Sprintf(
        "function __complete_%s\n"
        "    set -lx COMP_LINE (commandline -cp)\n"
        "    test -z (commandline -ct)\n"
        "    and set COMP_LINE \"$COMP_LINE \"\n"
        "    %s\n"
        "end\n"
        "complete -f -c %s -a \"(__complete_%s)\"\n",
        name, bin, name, name);
    return WriteFile(file, body);
  }
  base::Error Uninstall(const std::string&, const std::string& name) override {
    std::string file = File(name);
    if (!Exists(file)) return base::New("does not installed in " + file);
    if (::unlink(file.c_str()) != 0) return base::New("cannot remove " + file);
    return nullptr;
  }
};

std::vector<std::unique_ptr<Shell>> FindShells(const std::string& home, const std::string& fish_dir) {
  std::vector<std::unique_ptr<Shell>> shells;
  // Only the first of these that exists gets the hook: with both .bashrc and .profile present,
  // just .bashrc is edited.
  for (const char* rc : {".bashrc", ".bash_profile", ".bash_login", ".profile"}) {
    std::string p = home + "/" + rc;
    if (Exists(p)) {
      shells.push_back(std::make_unique<Bash>(p));
      break;
    }
  }
  if (std::string z = home + "/.zshrc"; Exists(z)) shells.push_back(std::make_unique<Zsh>(z));
  if (IsDir(fish_dir)) shells.push_back(std::make_unique<Fish>(fish_dir));
  return shells;
}

}  // namespace

std::string ShellInstaller::Home() const { return home_.empty() ? base::Getenv("HOME") : home_; }

std::string ShellInstaller::FishDir() const {
  std::string base_dir = config_home_.empty() ? base::Getenv("XDG_CONFIG_HOME") : config_home_;
  if (base_dir.empty()) base_dir = Home() + "/.config";
  return base_dir + "/fish";
}

std::string ShellInstaller::Bin() const {
  if (!bin_.empty()) return bin_;
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

base::Error ShellInstaller::Install(const std::string& name) {
  auto shells = FindShells(Home(), FishDir());
  if (shells.empty()) return base::New("Did not find any shells to install");
  errorlist::ErrorPtr errs;
  std::string bin = Bin();
  for (auto& s : shells) {
    if (base::Error err = s->Install(bin, name)) errs = errorlist::Append(errs, err);
  }
  // errs stays null when no shell failed, hence the test before ErrorOrNil.
  return errs ? errs->ErrorOrNil() : nullptr;
}

base::Error ShellInstaller::Uninstall(const std::string& name) {
  auto shells = FindShells(Home(), FishDir());
  if (shells.empty()) return base::New("Did not find any shells to uninstall");
  errorlist::ErrorPtr errs;
  std::string bin = Bin();
  for (auto& s : shells) {
    if (base::Error err = s->Uninstall(bin, name)) errs = errorlist::Append(errs, err);
  }
  return errs ? errs->ErrorOrNil() : nullptr;
}

}  // namespace cli
