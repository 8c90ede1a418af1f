// The git and Mercurial getters: both drive the installed command-line programs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/internal.h"
#include "tempdirs/tempdirs.h"
#include "versionspec/versionspec.h"

extern char** environ;

namespace sourcefetch {
namespace {

// Every git command line starts with these: no hooks and no file-system
// monitor, whatever the repository's or the user's configuration says, and
// only the network transports. A local repository ("file") is reached only
// for the caller's own local source: git's "user" policy lets the commands
// run here use it and refuses it to what git starts on its own for a
// fetched repository (submodules), so that nothing a remote names can copy
// a local repository into the tree.
std::vector<std::string> GitSafeConfig(bool local_source) {
  return {"-c", "core.fsmonitor=false",
          "-c", "core.hooksPath=/dev/null",
          "-c", "protocol.allow=never",
          "-c", "protocol.http.allow=always",
          "-c", "protocol.https.allow=always",
          "-c", "protocol.ssh.allow=always",
          "-c", "protocol.git.allow=always",
          "-c", "protocol.ext.allow=never",
          "-c", "protocol.fd.allow=never",
          "-c", std::string("protocol.file.allow=") + (local_source ? "user" : "never")};
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

// Sets name=value in env, replacing every earlier entry of that name.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  env.push_back(prefix + value);
}

// Removes every entry of name from env.
void UnsetEnv(std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
}

// The process environment with the settings every git command gets. An
// allow-list in the environment would override the transport policy of the
// command line (for submodules too), and the commands run here are the
// user's own.
std::vector<std::string> GitBaseEnv() {
  std::vector<std::string> env = ProcessEnv();
  UnsetEnv(env, "GIT_ALLOW_PROTOCOL");
  UnsetEnv(env, "GIT_PROTOCOL_FROM_USER");
  SetEnv(env, "GIT_TERMINAL_PROMPT", "0");
  return env;
}

// A path quoted for the shell that git hands GIT_SSH_COMMAND to.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The git environment with the SSH key file added to GIT_SSH_COMMAND. A
// non-empty GIT_SSH_COMMAND of the process is kept and extended.
std::vector<std::string> GitSSHEnv(const std::string& key_file) {
  std::vector<std::string> env = GitBaseEnv();
  if (key_file.empty()) return env;
  std::string cmd = "ssh";
  const std::string prefix = "GIT_SSH_COMMAND=";
  for (const std::string& e : env) {
    if (e.compare(0, prefix.size(), prefix) == 0 && e.size() > prefix.size()) {
      cmd = e.substr(prefix.size());
      break;
    }
  }
  SetEnv(env, "GIT_SSH_COMMAND", cmd + " -i " + ShellQuote(key_file));
  return env;
}

Command GitCommand(std::vector<std::string> args, std::string dir, std::vector<std::string> env,
                   bool local_source = false) {
  Command c;
  c.program = "git";
  c.args = GitSafeConfig(local_source);
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = std::move(dir);
  c.env = std::move(env);
  return c;
}

// Hides the URL's user information (user name and password) where the text
// quotes it: each "<userinfo>@" (as written or percent-decoded) becomes
// "redacted@", in one pass, so the rest of the text stays as it was.
std::string RedactText(std::string_view text, const neturl::URL& u) {
  if (u.userinfo.empty()) return std::string(text);
  std::vector<std::string> forms = {u.userinfo};
  auto decoded = neturl::PathUnescape(u.userinfo);
  if (decoded.ok() && *decoded != u.userinfo) forms.push_back(*decoded);
  std::vector<std::pair<size_t, size_t>> spans;  // the user information before an "@"
  for (const std::string& f : forms) {
    const std::string needle = f + "@";
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
      spans.emplace_back(at, at + f.size());
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < pos) continue;
    out.append(text.substr(pos, begin - pos)).append("redacted");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// err with the URL's user information hidden in its texts; the causes stay attached.
base::Error Redact(const base::Error& err, const neturl::URL& u) {
  if (!err || u.userinfo.empty()) return err;
  return base::RewriteErrorText(err, [&u](std::string_view t) { return RedactText(t, u); });
}

// Removes a file when it goes out of scope.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Error RefusedOption(const std::string& what, const std::string& value) {
  return base::New(base::Sprintf("%s %q must not begin with \"-\"", what, value));
}

// A host that git, hg or ssh would take for one of their options, as written
// or once its escapes are decoded ("%2DoProxyCommand=...").
base::Error CheckHost(const neturl::URL& u) {
  std::string host = u.Hostname();
  auto decoded = neturl::PathUnescape(host);
  for (const std::string& h : {host, decoded.ok() ? *decoded : host}) {
    if (!h.empty() && h[0] == '-') return RefusedOption("host", h);
  }
  return nullptr;
}

// Whether the URL names a repository on this machine.
bool LocalRepository(const neturl::URL& u) { return u.scheme.empty() || u.scheme == "file"; }

// A repository named by a server (a redirect of the HTTP getter) is never a
// local one.
base::Error CheckServerNamed(const base::Context& ctx, const neturl::URL& u) {
  if (ChosenByServer(ctx) && LocalRepository(u)) {
    return base::New(base::Sprintf("a source named by a server may not be a local repository: %s",
                                   base::QuoteBody(RedactUserinfo(&u))));
  }
  return nullptr;
}

// Fetches one file: the repository holding it into a private temporary
// directory, then a copy of the file.
template <class G>
base::Error GetFileThroughRepository(G& getter, const std::string& dst, const neturl::URL& in,
                                     const Client* copy_client) {
  ASSIGN_OR_RETURN(tempdirs::TempPath td, tempdirs::Dir("", "getter"));
  neturl::URL u = in;
  std::string file = BaseName(u.path);
  std::string dir = DirName(u.path);
  u.path = dir;
  u.raw_path.clear();
  RETURN_IF_ERROR(getter.Get(td.path, u));
  ASSIGN_OR_RETURN(neturl::URL fu, neturl::Parse(base::Sprintf("file:///%s", std::string(base::TrimPrefix(JoinPath(td.path, file), "/")))));
  FileGetter fg(true);
  fg.SetClient(const_cast<Client*>(copy_client));
  return fg.GetFile(dst, fu);
}

bool IsGitDirName(const std::string& name) {
  if (name.size() != 4 || name[0] != '.') return false;
  return (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' && (name[3] | 0x20) == 't';
}

// Removes every entry named ".git" in any case from dst, whatever its type: a
// refresh starts from fresh repository metadata, never from what was there.
base::Error RemoveGitEntries(const std::string& dst) {
  DIR* d = ::opendir(dst.c_str());
  if (d == nullptr) {
    return base::New(base::Sprintf("Failed to read the destination directory %s during git update", dst));
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (IsGitDirName(n)) names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (RemoveAll(JoinPath(dst, n))) {
      return base::New(
          base::Sprintf("Failed to remove the .git directory in the destination directory %s during git update", dst));
    }
  }
  return nullptr;
}

}  // namespace

std::string RedactUserinfo(const neturl::URL* in) {
  if (in == nullptr) return "";
  neturl::URL u = *in;
  bool had = !u.userinfo.empty();
  u.userinfo.clear();
  std::string text = RedactURL(&u);
  if (!had) return text;
  // Put the marker where the user information stood.
  size_t at = text.find("://");
  if (at == std::string::npos) return text;
  return text.substr(0, at + 3) + "redacted@" + text.substr(at + 3);
}

std::string RedactSource(const std::string& src) {
  auto [forced, rest] = getForcedGetter(src);
  auto u = neturl::Parse(rest);
  if (!u.ok()) return src;
  std::string text = RedactUserinfo(&*u);
  if (u->userinfo.empty() && text == u->String()) return src;
  return forced.empty() ? text : forced + "::" + text;
}

// ---- git ----

base::Result<ClientMode> GitGetter::ClientMode(const neturl::URL&) { return ModeDir; }

namespace {

const re2::RE2& CommitIDPattern() {
  static const re2::RE2 re("^[0-9a-fA-F]{7,40}$");
  return re;
}

base::Error CheckGitVersion(const base::Context& ctx, const std::string& min) {
  ASSIGN_OR_RETURN(versionspec::Version want, versionspec::NewVersion(min));
  ASSIGN_OR_RETURN(std::string out, RunOutput(ctx, GitCommand({"version"}, "", GitBaseEnv())));
  std::vector<std::string> fields;
  {
    std::string cur;
    for (char c : out) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!cur.empty()) fields.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) fields.push_back(std::move(cur));
  }
  if (fields.size() < 3) return base::New(base::Sprintf("Unexpected 'git version' output: %q", base::QuoteBody(out)));
  ASSIGN_OR_RETURN(versionspec::Version have, versionspec::NewVersion(fields[2]));
  if (have.LessThan(want)) {
    return base::New(base::Sprintf("Required git version = %s, have %s", want.String(), have.String()));
  }
  return nullptr;
}

std::string FindRemoteDefaultBranch(const base::Context& ctx, const std::string& url, bool local_source) {
  static const re2::RE2 re("ref: refs/heads/([^\\s]+).*");
  auto out = RunOutput(ctx, GitCommand({"ls-remote", "--symref", "--", url, "HEAD"}, "", GitBaseEnv(), local_source));
  std::string branch;
  if (out.ok() && re2::RE2::PartialMatch(*out, re, &branch) && !branch.empty()) return branch;
  return "master";
}

struct GitJob {
  const base::Context& ctx;
  std::string dst;
  std::string key_file;
  std::string url;
  std::string ref;
  int64_t depth = 0;
  bool local_source = false;  // the caller's own local repository

  Command Git(std::vector<std::string> args, std::string dir, bool ssh) const {
    return GitCommand(std::move(args), std::move(dir), ssh ? GitSSHEnv(key_file) : GitBaseEnv(), local_source);
  }
  base::Error Run(std::vector<std::string> args, std::string dir, bool ssh) const {
    return getRunCommand(ctx, Git(std::move(args), std::move(dir), ssh));
  }

  base::Error Checkout(const std::string& r) const { return Run({"checkout", r, "--"}, dst, false); }

  base::Error Clone() const {
    std::string branch = ref;
    if (ref.empty()) branch = FindRemoteDefaultBranch(ctx, url, local_source);
    std::vector<std::string> args = {"clone"};
    if (depth > 0) {
      args.insert(args.end(), {"--depth", std::to_string(depth), "--branch", branch});
    }
    args.insert(args.end(), {"--", url, dst});
    if (base::Error err = Run(args, "", true)) {
      if (depth > 0 && !ref.empty() && re2::RE2::FullMatch(ref, CommitIDPattern())) {
        return base::Errorf("%w (note that setting 'depth' requires 'ref' to be a branch or tag name)", err);
      }
      return err;
    }
    if (depth <= 0 && !ref.empty()) return Checkout(ref);
    return nullptr;
  }

  base::Error Update() const {
    // Without a ref the remote's default branch is refreshed.
    std::string r = ref.empty() ? FindRemoteDefaultBranch(ctx, url, local_source) : ref;
    RETURN_IF_ERROR(RemoveGitEntries(dst));
    RETURN_IF_ERROR(Run({"init"}, dst, false));
    RETURN_IF_ERROR(Run({"remote", "add", "origin", "--", url}, dst, false));
    RETURN_IF_ERROR(Run({"fetch", "--tags"}, dst, true));
    RETURN_IF_ERROR(Run({"fetch", "origin", "--", r}, dst, true));
    RETURN_IF_ERROR(Run({"reset", "--hard", "FETCH_HEAD"}, dst, false));
    if (!ref.empty()) RETURN_IF_ERROR(Checkout(ref));
    // A commit id leaves a detached head: nothing to pull.
    if (re2::RE2::FullMatch(r, CommitIDPattern()) && !RemoteHasRef(r)) return nullptr;
    std::vector<std::string> args = {"pull", "origin"};
    if (depth > 0) args.insert(args.end(), {"--depth", std::to_string(depth)});
    args.insert(args.end(), {"--ff-only", "--", r});
    return Run(args, dst, true);
  }

  // Whether the fetched remote has a branch or tag named r.
  bool RemoteHasRef(const std::string& r) const {
    auto out = RunOutput(ctx, Git({"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + r}, dst, false));
    if (out.ok()) return true;
    out = RunOutput(ctx, Git({"rev-parse", "--verify", "--quiet", "refs/tags/" + r}, dst, false));
    return out.ok();
  }

  base::Error Submodules() const {
    std::vector<std::string> args = {"submodule", "update", "--init", "--recursive"};
    if (depth > 0) args.insert(args.end(), {"--depth", std::to_string(depth)});
    return Run(args, dst, true);
  }
};

}  // namespace

base::Error GitGetter::Get(const std::string& dst, const neturl::URL& in) {
  ScopedTimeout bounded(Context(), Timeout);
  const base::Context& ctx = bounded.ctx();
  if (LookPath("git").empty()) return base::New("git must be available and on the PATH");

  std::string port = in.Port();
  if (!port.empty()) {
    bool ok = port.size() <= 5;
    for (char c : port) ok = ok && c >= '0' && c <= '9';
    if (!ok || std::stol(port) > 65535) {
      return base::New(base::Sprintf(
          "invalid port number %q; if using the \"scp-like\" git address scheme where a colon introduces the path "
          "instead, remove the ssh:// portion and use just the git:: prefix",
          port));
    }
  }
  RETURN_IF_ERROR(CheckHost(in));
  RETURN_IF_ERROR(CheckServerNamed(ctx, in));

  neturl::URL u = in;
  std::string ref, sshkey;
  int64_t depth = 0;
  neturl::Values q = ParseQueryLenient(u.raw_query);
  if (!q.items().empty()) {
    ref = q.Get("ref");
    q.Del("ref");
    sshkey = q.Get("sshkey");
    q.Del("sshkey");
    std::string d = q.Get("depth");
    q.Del("depth");
    if (!d.empty()) {
      size_t i = (d[0] == '+' || d[0] == '-') ? 1 : 0;
      bool digits = i < d.size() && d.size() - i <= 18;
      for (size_t k = i; k < d.size(); k++) digits = digits && d[k] >= '0' && d[k] <= '9';
      if (digits) depth = std::stoll(d);
    }
    u.raw_query = q.Encode();
  }
  if (!ref.empty() && ref[0] == '-') return RefusedOption("ref", ref);

  RemoveFile key_cleanup;
  std::string key_file;
  if (!sshkey.empty()) {
    if (base::Error err = CheckGitVersion(ctx, "2.3")) {
      return base::New(base::Sprintf("Error using ssh key: %v", err.Message()));
    }
    std::string raw;
    if (!base::Base64Decode(sshkey, &raw)) return base::New("illegal base64 data in sshkey");
    ASSIGN_OR_RETURN(key_file, tmpFile("", "fetchkit"));
    key_cleanup.path = key_file;
    if (::chmod(key_file.c_str(), 0600) != 0) return PathErr("chmod", key_file, errno);
    int fd = ::open(key_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return PathErr("open", key_file, errno);
    FdGuard g(fd);
    FdFileWriter w(fd, key_file);
    RETURN_IF_ERROR(w.Write(raw).error());
    if (::close(g.release()) != 0) return PathErr("close", key_file, errno);
  }

  GitJob job{ctx, dst, key_file, u.String(), ref, depth, LocalRepository(u) && !ChosenByServer(ctx)};
  struct stat st;
  if (::stat(dst.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathErr("stat", dst, errno);
    RETURN_IF_ERROR(Redact(job.Clone(), u));
  } else {
    RETURN_IF_ERROR(Redact(job.Update(), u));
  }
  if (!ref.empty()) RETURN_IF_ERROR(Redact(job.Checkout(ref), u));
  return Redact(job.Submodules(), u);
}

base::Error GitGetter::GetFile(const std::string& dst, const neturl::URL& u) {
  return GetFileThroughRepository(*this, dst, u, nullptr);
}

// ---- Mercurial ----

base::Result<ClientMode> HgGetter::ClientMode(const neturl::URL&) { return ModeDir; }

namespace {

// A subrepository source that would reach this machine (an absolute path, a
// drive, "file:", "bundle:" or any other scheme hg reads locally) is
// rewritten, after the repository's own [subpaths] rules, to a name hg
// cannot find, so that nothing a remote names can copy a local repository
// into the tree; network sources (http, https, ssh) and sources relative to
// a network parent stay as they are. The rule's name carries a random part
// so that a repository's own rule cannot take its place.
std::string HgLocalSubrepoRule() {
  std::string nonce;
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  unsigned char b[8] = {};
  rnd.read(reinterpret_cast<char*>(b), sizeof b);
  nonce = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return "subpaths.(?#" + nonce + ")^((?!(?:https?|ssh)://)(?:[A-Za-z][A-Za-z0-9+.-]*:|/|\\\\).*)$" +
         "=refused-local-subrepository-source:\\1";
}

Command HgCommand(std::vector<std::string> args, std::string dir) {
  Command c;
  c.program = "hg";
  // hg never waits for an answer on a terminal and prints plain output.
  std::vector<std::string> env = ProcessEnv();
  SetEnv(env, "HGPLAIN", "1");
  c.env = std::move(env);
  c.args = {"--noninteractive", "--config", "ui.interactive=false", "--config", HgLocalSubrepoRule()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = std::move(dir);
  return c;
}

}  // namespace

base::Error HgGetter::Get(const std::string& dst, const neturl::URL& in) {
  ScopedTimeout bounded(Context(), Timeout);
  const base::Context& ctx = bounded.ctx();
  if (LookPath("hg").empty()) return base::New("hg must be available and on the PATH");
  ASSIGN_OR_RETURN(neturl::URL u, neturl::Parse(in.String()));
  RETURN_IF_ERROR(CheckHost(u));
  RETURN_IF_ERROR(CheckServerNamed(ctx, u));
  std::string rev;
  neturl::Values q = ParseQueryLenient(u.raw_query);
  if (!q.items().empty()) {
    rev = q.Get("rev");
    q.Del("rev");
    u.raw_query = q.Encode();
  }
  if (!rev.empty() && rev[0] == '-') return RefusedOption("rev", rev);
  struct stat st;
  if (::stat(dst.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathErr("stat", dst, errno);
    RETURN_IF_ERROR(Redact(getRunCommand(ctx, HgCommand({"clone", "-U", "--", u.String(), dst}, "")), u));
  }
  RETURN_IF_ERROR(Redact(getRunCommand(ctx, HgCommand({"pull"}, dst)), u));
  std::vector<std::string> args = {"update"};
  if (!rev.empty()) args.insert(args.end(), {"--", rev});
  return Redact(getRunCommand(ctx, HgCommand(args, dst)), u);
}

base::Error HgGetter::GetFile(const std::string& dst, const neturl::URL& u) {
  return GetFileThroughRepository(*this, dst, u, client_);
}

}  // namespace sourcefetch
