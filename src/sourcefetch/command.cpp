// Outside programs and netrc credentials for the getters.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"

extern char** environ;

namespace sourcefetch {
namespace {

// Directories usually pass the access test too, so a regular file is required as well.
bool Executable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The destructor releases the actions on every return path of RunProgram, as SpawnAttr does for
// the attributes.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The output kept from a program whose output is quoted in an error.
constexpr size_t kMaxQuotedOutput = 1 << 20;

}  // namespace

// A name with a slash is tested as it stands; others are tried in each PATH directory in order,
// and the first executable wins. An empty result means not found.
std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  std::string path = base::Getenv("PATH");
  size_t i = 0;
  // The test is <= so that a trailing empty entry is seen: "/bin:" yields "/bin" and then "",
  // which stands for the current directory.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (Executable(cand)) return cand;
    i = j + 1;
  }
  return "";
}

// Blocks until the output ends or the context does. If the program could not be launched, started
// stays false and spawn_error holds the errno value. Otherwise status is the raw waitpid value, to
// be read with WIFEXITED and its relatives, and killed tells that the context ended the run.
ProgramRun RunProgram(const base::Context& ctx, const Command& cmd, bool with_stderr, size_t max_output) {
  ProgramRun run;
  run.path = LookPath(cmd.program);
  if (run.path.empty()) {
    run.spawn_error = ENOENT;
    return run;
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copies made by dup2 as its output
  // descriptors do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.spawn_error = errno;
    return run;
  }
  FdGuard rd(fds[0]);
  FdGuard wr(fds[1]);
  SpawnActions actions;
  // A program that tries to read input gets end of file at once instead of waiting on the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  if (with_stderr) {
    posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, cmd.dir.c_str());
  // A process group of its own, so that ending the fetch ends the helpers
  // the program started too (git's remote helpers, ssh).
  SpawnAttr attr;
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered after the child's own pid, which is why the kill below can
  // address -pid.
  posix_spawnattr_setpgroup(&attr.attr, 0);
  std::vector<std::string> argv_s;
  argv_s.push_back(run.path);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  // Pointers are taken only once argv_s is complete, since adding to it could move the strings. It
  // must stay alive until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  // A given environment replaces the inherited one entirely; nothing is merged.
  if (cmd.env) {
    env_s = *cmd.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = 0;
  // The parent's write end is closed right after this, whether or not the spawn worked: while it
  // stayed open, the read below would never reach end of file.
  int rc = posix_spawn(&pid, run.path.c_str(), &actions.fa, &attr.attr, argv.data(), env);
  ::close(wr.release());
  if (rc != 0) {
    run.spawn_error = rc;
    return run;
  }
  run.started = true;

  char buf[16 * 1024];
  for (;;) {
    if (!run.killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
    pollfd p{rd.get(), POLLIN, 0};
    // The timeout bounds how long the end of the context goes unnoticed while the program prints
    // nothing.
    int pr = ::poll(&p, 1, run.killed ? 200 : 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      if (run.killed) break;  // the group is gone; a process that left it may still hold the pipe
      continue;
    }
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit and drops the excess, because a full pipe would stall the
    // program. With room for 10 bytes and 16 read, the first 10 are kept.
    if (run.output.size() < max_output) {
      run.output.append(buf, std::min(static_cast<size_t>(n), max_output - run.output.size()));
    }
  }
  // The child has to be reaped even after a kill, or it would remain as a zombie; a signal that
  // interrupts the wait just restarts it.
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// Standard error is captured together with standard output so that the program's own complaint
// appears in the message. An end by signal is shown as code -1.
base::Error getRunCommand(const base::Context& ctx, const Command& cmd) {
  ProgramRun r = RunProgram(ctx, cmd, true, kMaxQuotedOutput);
  std::string shown = r.path.empty() ? cmd.program : r.path;
  if (!r.started) return base::New(base::Sprintf("error running %s: %s", shown, base::QuoteBody(r.output)));
  if (!r.killed && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return nullptr;
  int code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  return base::New(base::Sprintf("%s exited with %d: %s", shown, code, base::QuoteBody(r.output)));
}

// Standard error is discarded here, so that it cannot mix with the data handed back.
base::Result<std::string> RunOutput(const base::Context& ctx, const Command& cmd) {
  ProgramRun r = RunProgram(ctx, cmd, false, kMaxReadOutput);
  if (!r.started) return PathErr("exec", cmd.program, r.spawn_error);
  // The context's own error comes first, so a caller sees a cancellation or timeout instead of a
  // bare signal.
  if (r.killed) return ctx.Err() ? ctx.Err() : base::New("signal: killed");
  if (!WIFEXITED(r.status)) return base::New(base::Sprintf("%s: signal: %d", cmd.program, WTERMSIG(r.status)));
  if (WEXITSTATUS(r.status) != 0) {
    return base::New(base::Sprintf("%s: exit status %d", cmd.program, WEXITSTATUS(r.status)));
  }
  return std::move(r.output);
}

// ---- netrc ----

namespace {

// A default entry has no machine name, so is_default is what tells it apart.
struct NetrcEntry {
  std::string machine;
  bool is_default = false;
  std::string login, password;
};

// Entries keep their order in the file, and login and password go to the latest machine or default
// entry. An unknown word or a missing value fails the whole text.
base::Result<std::vector<NetrcEntry>> ParseNetrc(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  std::vector<NetrcEntry> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Tokens, with "#" comments to the end of the line and macdef bodies (up to
  // an empty line) skipped.
  auto next = [&](std::string* tok) -> bool {
    for (;;) {
      while (i < text.size() && space(text[i])) i++;
      if (i >= text.size()) return false;
      // A "#" starts a comment only where a token could begin; inside an unquoted word, as in
      // ab#c, it is an ordinary character.
      if (text[i] == '#') {
        while (i < text.size() && text[i] != '\n') i++;
        continue;
      }
      size_t j = i;
      if (text[i] == '"') {
        j = i + 1;
        std::string t;
        while (j < text.size() && text[j] != '"') {
          // A backslash makes the next character literal, so a quoted token can contain a quote.
          if (text[j] == '\\' && j + 1 < text.size()) j++;
          t.push_back(text[j++]);
        }
        i = j < text.size() ? j + 1 : j;
        *tok = t;
        return true;
      }
      while (j < text.size() && !space(text[j])) j++;
      *tok = text.substr(i, j - i);
      i = j;
      return true;
    }
  };
  std::string tok;
  while (next(&tok)) {
    if (tok == "machine" || tok == "default") {
      NetrcEntry e;
      if (tok == "default") {
        e.is_default = true;
      } else if (!next(&e.machine)) {
        return base::New("missing value for machine");
      }
      out.push_back(std::move(e));
    } else if (tok == "login" || tok == "password" || tok == "account") {
      std::string v;
      // The value of account is read and then dropped; left in place, it would be taken for the
      // next keyword.
      if (!next(&v)) return base::New(base::Sprintf("missing value for %s", tok));
      if (out.empty()) return base::New(base::Sprintf("%s outside of a machine entry", tok));
      if (tok == "login") out.back().login = v;
      if (tok == "password") out.back().password = v;
    } else if (tok == "macdef") {
      std::string name;
      if (!next(&name)) return base::New("missing value for macdef");
      // The search starts just after the macro's name, since next shares i. With no empty line,
      // the rest of the text counts as the body.
      size_t end = text.find("\n\n", i);
      i = end == std::string::npos ? text.size() : end + 2;
    } else {
      return base::New(base::Sprintf("unknown token %q", tok));
    }
  }
  return out;
}

}  // namespace

base::Error addAuthFromNetrc(neturl::URL& u) { return addAuthFromNetrcEntry(u, true); }

// Fills in the userinfo of u from the netrc file and leaves u unchanged when nothing applies,
// which counts as success.
base::Error addAuthFromNetrcEntry(neturl::URL& u, bool use_default) {
  if (!u.userinfo.empty()) {
    std::string user = u.userinfo.substr(0, u.userinfo.find(':'));
    // A user name already in the URL wins. Userinfo with an empty user, such as a lone ":", does
    // not stop the lookup.
    if (!user.empty()) return nullptr;
  }
  std::string path = base::Getenv("NETRC");
  if (path.empty()) {
    std::string home = base::Getenv("HOME");
    if (home.empty()) return base::New("cannot find the home directory: $HOME is not defined");
    path = home + "/.netrc";
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Having no netrc file is normal. ENOTDIR covers a path that runs through something other than
    // a directory.
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    return PathErr("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  FdGuard g(fd);
  FdReader r(fd, path);
  // A netrc file is small; a huge one is refused rather than read whole.
  auto text = base::ReadAll(r, 1 << 20);
  if (!text.ok()) return base::New(base::Sprintf("Error parsing netrc file at %q: %s", path, text.error().Message()));
  auto entries = ParseNetrc(*text);
  if (!entries.ok()) {
    return base::New(base::Sprintf("Error parsing netrc file at %q: %s", path, entries.error().Message()));
  }
  const NetrcEntry* found = nullptr;
  for (const auto& e : *entries) {
    // The host must match exactly, and the first matching entry wins.
    if (!e.is_default && e.machine == u.host) {
      found = &e;
      break;
    }
  }
  // The default is looked for only after all named entries, so a named one wins even when it
  // stands later in the file.
  if (found == nullptr && use_default) {
    for (const auto& e : *entries) {
      if (e.is_default) {
        found = &e;
        break;
      }
    }
  }
  if (found == nullptr) return nullptr;
  // Both parts are escaped because a ":" or "@" in them would otherwise be read as a URL
  // separator.
  u.userinfo = neturl::UserinfoEscape(found->login) + ":" + neturl::UserinfoEscape(found->password);
  return nullptr;
}

}  // namespace sourcefetch
