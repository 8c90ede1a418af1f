// Source-text operations, file-system helpers, copies and the getter for local files.
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/fmt.h"
#include "base/strings.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"
#include "tempdirs/tempdirs.h"

namespace sourcefetch {

const base::Error ErrSymlinkCopyDisabled = base::New("copying of symlinks has been disabled");

// The message holds the errno text and the error object keeps the number, so ErrnoOf can get it
// back without parsing the text. The caller passes errno in straight after the failed call, before
// anything else can overwrite it.
base::Error PathErr(std::string_view op, std::string_view path, int err) {
  return base::Error(std::make_shared<ErrnoError>(
      base::Sprintf("%s %s: %s", std::string(op), std::string(path), std::strerror(err)), err));
}

// Two error types can carry a number: the ErrnoError that PathErr makes and base::PathError. A
// result of 0 means that neither was found, not that the operation succeeded.
int ErrnoOf(const base::Error& err) {
  if (auto e = base::As<ErrnoError>(err)) return e->err();
  auto p = base::As<base::PathError>(err);
  return p ? p->errno_value() : 0;
}

// Works on the text alone and follows no symlinks. "a/./b//c/" becomes "a/b/c", and a path that
// cancels out, such as "a/..", becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  // The pieces are views into p, so p has to outlive the loop that joins them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." removes the piece before it unless that piece is itself a kept "..". So "a/../../b"
      // gives "../b", while in a rooted path the surplus is dropped and "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(piece);
      }
      continue;
    }
    out.push_back(piece);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += "/";
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

// An empty side is left out rather than joined, since joining "" and "b" with a slash would turn a
// relative path into the rooted "/b". Two empty sides give "" and not the "." that CleanPath would
// return.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// Trailing slashes are stripped first, so "a/b//" gives "b". A path made of slashes alone shrinks
// to "/" and is returned as that.
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto s = p.rfind('/');
  if (s != std::string_view::npos) p = p.substr(s + 1);
  return p.empty() ? "." : std::string(p);
}

std::string DirName(std::string_view p) {
  auto s = p.rfind('/');
  if (s == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/x" yields "/"; without it the rest would be empty and come
  // out as ".". A trailing slash counts as the last separator, so "a/b/" gives "a/b".
  return CleanPath(p.substr(0, s + 1));
}

// Looks for a whole piece equal to "..", with both slash and backslash as separators. "a..b"
// passes, while "a/../b" and "a\..\b" are caught.
bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::pair<std::string, std::string> getForcedGetter(const std::string& src) {
  size_t i = 0;
  while (i < src.size() && std::isalnum(static_cast<unsigned char>(src[i])) && static_cast<unsigned char>(src[i]) < 0x80)
    i++;
  if (i == 0 || src.compare(i, 2, "::") != 0) return {"", src};
  std::string rest = src.substr(i + 2);
  if (rest.empty() || rest.find('\n') != std::string::npos) return {"", src};
  return {src.substr(0, i), rest};
}

std::pair<std::string, std::string> SourceDirSubdir(const std::string& src) {
  size_t end = src.find('?');
  if (end == std::string::npos) end = src.size();
  size_t start = 0;
  size_t scheme = src.find("://");
  if (scheme != std::string::npos && scheme < end) start = scheme + 3;
  size_t idx = src.find("//", start);
  if (idx == std::string::npos || idx >= end || idx + 2 > end) return {src, ""};
  std::string source = src.substr(0, idx);
  std::string sub = src.substr(idx + 2);
  if (auto q = sub.find('?'); q != std::string::npos) {
    source += sub.substr(q);
    sub = sub.substr(0, q);
  }
  return {source, sub};
}

// The pattern must match exactly one existing path. A name without wildcards goes the same way,
// which makes this an existence check too.
base::Result<std::string> SubdirGlob(const std::string& dir, const std::string& sub) {
  std::string pattern = JoinPath(dir, sub);
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) matches.emplace_back(g.gl_pathv[i]);
  }
  // The matches were copied into strings above, because the memory glob allocated for them is
  // released here.
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return base::New(base::Sprintf("syntax error in pattern %q", sub));
  if (matches.empty()) return base::New(base::Sprintf("subdir %q not found", sub));
  if (matches.size() > 1) return base::New(base::Sprintf("subdir %q matches multiple paths", sub));
  return matches[0];
}

std::string RedactURL(const neturl::URL* in) {
  if (in == nullptr) return "";
  // Works on a copy, so the caller's URL keeps its credentials. "user:pw" turns into
  // "user:redacted"; a user name without a colon is left as it is.
  neturl::URL u = *in;
  if (auto c = u.userinfo.find(':'); c != std::string::npos) u.userinfo = u.userinfo.substr(0, c) + ":redacted";
  neturl::Values q = ParseQueryLenient(u.raw_query);
  bool changed = false;
  for (const char* key : {"sshkey", "aws_access_key_secret", "aws_access_token"}) {
    if (!q.Get(key).empty()) {
      q.Set(key, "redacted");
      changed = true;
    }
  }
  // Encoding the query anew may reorder or escape it differently, so an untouched query keeps its
  // original text.
  if (changed) u.raw_query = q.Encode();
  return u.String();
}

neturl::Values ParseQueryLenient(std::string_view q) { return neturl::ParseQuery(q, nullptr); }

// ---- file system ----

namespace {

// HOME comes first and the password database second. An empty result means no home is known, and
// RemoveAll then leaves out its home directory check.
std::string HomeDir() {
  std::string h = base::Getenv("HOME");
  if (!h.empty()) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

// Compares device and inode after following symlinks, so two spellings of one directory match.
// When either path cannot be read the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Refuses an empty path, the root and the home directory, each compared by text and by identity.
// The text check still works when stat fails; the identity check catches a symlink that leads to
// one of them.
base::Error RemoveAll(const std::string& path) {
  std::string clean = CleanPath(path);
  std::string home = HomeDir();
  if (path.empty() || clean == "/" || (!home.empty() && (clean == CleanPath(home) || SameFile(clean, home))) ||
      SameFile(clean, "/")) {
    return base::New(base::Sprintf("refusing to remove %q and everything under it", path));
  }
  return tempdirs::RemoveTree(path);
}

// Creates an empty file under a fresh name and returns its path with the descriptor closed. The
// caller owns the file and has to remove it. The process umask can still take bits away from mode.
base::Result<std::string> createTempFile(const std::string& dir_in, const std::string& prefix, uint32_t mode) {
  std::string dir = dir_in;
  if (dir.empty()) {
    dir = base::Getenv("TMPDIR");
    if (dir.empty()) dir = "/tmp";
  }
  if (prefix.find('/') != std::string::npos) {
    return base::New(base::Sprintf("pattern contains path separator"));
  }
  // c_str() would end at an embedded NUL, and the file created would not be the one named in the
  // result.
  if (dir.find('\0') != std::string::npos || prefix.find('\0') != std::string::npos) {
    return base::New("invalid temporary file name");
  }
  static constexpr char kDigits[] = "0123456789";
  std::random_device rd;
  int err = EEXIST;
  // Only a name that is already taken leads to another try, up to 10000; any other error ends the
  // loop and is reported.
  for (int attempt = 0; attempt < 10000 && err == EEXIST; attempt++) {
    std::string name = prefix;
    for (int i = 0; i < 10; i++) name.push_back(kDigits[rd() % 10]);
    std::string path = dir + "/" + name;
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both get
    // the same name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    err = errno;
  }
  return PathErr("open", dir + "/" + prefix + "*", err);
}

base::Result<std::string> tmpFile(const std::string& dir, const std::string& prefix) {
  return createTempFile(dir, prefix, 0600);
}

// ---- copies ----

FdReader::~FdReader() = default;

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  // A read of zero bytes returns 0 from the system as well, which would be mistaken for the end of
  // the file below.
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PathErr("read", name_, errno);
    if (r == 0) return base::ErrEOF;
    return static_cast<size_t>(r);
  }
}

// The system may accept just part of the data, so this goes on from where it stopped. Success
// means that all of it was written.
base::Result<size_t> FdFileWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return PathErr("write", name_, errno);
    done += static_cast<size_t>(w);
  }
  return data.size();
}

// Moves up to 32 KiB at a time until the reader reports ErrEOF, which counts as success. The
// context is checked between chunks, and whatever was written before a failure stays in w.
base::Result<int64_t> Copy(const base::Context& ctx, base::Writer& w, base::Reader& r) {
  std::vector<char> buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) return total;
      return n.error();
    }
    RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), *n)).error());
    total += static_cast<int64_t>(*n);
  }
}

namespace {

// Stops after limit bytes.
class LimitReader : public base::Reader {
 public:
  LimitReader(base::Reader& r, int64_t limit) : r_(r), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return base::ErrEOF;
    // With a limit of 40000 and Copy's 32768-byte buffer, the first read may take 32768 bytes and
    // the second is cut to 7232. After that the reader reports the end, which Copy treats as a
    // normal finish.
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto got = r_.Read(buf, n);
    if (got.ok()) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  base::Reader& r_;
  int64_t left_;
};

}  // namespace

// Writes all of r to dst, replacing earlier content. A limit of zero or less means no limit.
base::Error copyReader(const std::string& dst, base::Reader& r, uint32_t mode, uint32_t umask, int64_t limit) {
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return PathErr("open", dst, errno);
  FdGuard guard(fd);
  FdFileWriter w(fd, dst);
  base::Context bg;
  if (limit > 0) {
    LimitReader lr(r, limit);
    RETURN_IF_ERROR(Copy(bg, w, lr).error());
  } else {
    RETURN_IF_ERROR(Copy(bg, w, r).error());
  }
  // The mode given to open applies just to a new file and is narrowed by the process umask.
  // Setting it here gives an existing file the same result: 0777 with umask 022 ends as 0755.
  if (::fchmod(fd, mode & ~umask & 07777) != 0) return PathErr("chmod", dst, errno);
  return nullptr;
}

// ---- getters ----

base::Context GetterBase::Context() const {
  if (client_ != nullptr) return client_->context();
  return base::Context::Background();
}

namespace {

std::string LocalPath(const neturl::URL& u) { return u.raw_path.empty() ? u.path : u.raw_path; }

}  // namespace

// stat follows symlinks, so a link to a directory is ModeDir. Everything that is not a directory
// counts as ModeFile.
base::Result<ClientMode> FileGetter::ClientMode(const neturl::URL& u) {
  std::string path = LocalPath(u);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathErr("stat", path, errno);
  return S_ISDIR(st.st_mode) ? ModeDir : ModeFile;
}

// Nothing is copied: dst becomes a symlink to the source directory. An old symlink at dst is
// replaced, but a real file or directory there is an error and stays untouched.
base::Error FileGetter::Get(const std::string& dst, const neturl::URL& u) {
  std::string path = LocalPath(u);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("source path error: %w", PathErr("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::New("source path must be a directory");
  struct stat dt;
  // lstat looks at the link itself, so a dangling symlink is still seen and replaced. ENOENT is
  // the one failure that means dst is free.
  if (::lstat(dst.c_str(), &dt) != 0) {
    if (errno != ENOENT) return PathErr("lstat", dst, errno);
  } else {
    if (!S_ISLNK(dt.st_mode)) return base::New("destination exists and is not a symlink");
    if (::unlink(dst.c_str()) != 0) return PathErr("remove", dst, errno);
  }
  uint32_t umask = client_ ? client_->Umask : 0;
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~umask));
  if (::symlink(path.c_str(), dst.c_str()) != 0) return PathErr("symlink " + path, dst, errno);
  return nullptr;
}

base::Error FileGetter::GetFile(const std::string& dst, const neturl::URL& u) {
  base::Context ctx = Context();
  std::string path = LocalPath(u);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("source path error: %w", PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::New("source path must be a file");
  struct stat dt;
  // Unlike Get, this clears any kind of entry at dst. remove() also deletes an empty directory,
  // but fails on one that has content.
  if (::lstat(dst.c_str(), &dt) != 0) {
    if (errno != ENOENT) return PathErr("lstat", dst, errno);
  } else if (::remove(dst.c_str()) != 0) {
    return PathErr("remove", dst, errno);
  }
  uint32_t umask = client_ ? client_->Umask : 0;
  RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~umask));
  // Without Copy the result is a symlink to the source; with it, the file is duplicated along with
  // its permission bits, less the umask.
  if (!Copy) {
    if (::symlink(path.c_str(), dst.c_str()) != 0) return PathErr("symlink " + path, dst, errno);
    return nullptr;
  }
  bool disable = client_ ? client_->DisableSymlinks : false;
  return copyFile(ctx, dst, path, disable, st.st_mode & 07777, umask).error();
}

GetterTable DefaultGetters() {
  GetterTable t;
  t["file"] = std::make_shared<FileGetter>(false);
  t["git"] = std::make_shared<GitGetter>();
  t["hg"] = std::make_shared<HgGetter>();
  auto http = std::make_shared<HttpGetter>();
  http->Netrc = true;
  // Both schemes share one HttpGetter, so a setting changed through one key applies to the other
  // as well.
  t["http"] = http;
  t["https"] = http;
  t["s3"] = std::make_shared<S3Getter>();
  t["gcs"] = std::make_shared<GCSGetter>();
  return t;
}

}  // namespace sourcefetch
