#include "tempdirs/tempdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace tempdirs {

namespace {

// One directory on the way down from the root of a removal.
struct Level {
  std::string name;  // its name in the directory above ("" for the root)
  dev_t dev;
  ino_t ino;
  std::vector<std::string> subdirs;  // directories inside it still to be removed
};

class Remover {
 public:
  explicit Remover(std::string root) : root_(std::move(root)) {}

  base::Error Run() {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return nullptr;
      return Fail("", errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(root_.c_str()) != 0 && errno != ENOENT) return Fail("", errno);
      return nullptr;
    }
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail("", errno);
    base::Error err = Walk(fd);
    if (err) return err;
    if (::rmdir(root_.c_str()) != 0 && errno != ENOENT) return Fail("", errno);
    return nullptr;
  }

 private:
  // Removes everything under the directory fd (the root), which it closes.
  // Only the directory at hand is open (and, for a moment, its listing or
  // the directory above it); the way back up is taken through "..", checked
  // against the directory that was left on the way down.
  base::Error Walk(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Close(fd, Fail("", errno));
    levels_.push_back({"", st.st_dev, st.st_ino, {}});
    if (base::Error err = Sweep(fd)) return Close(fd, err);
    for (;;) {
      Level& top = levels_.back();
      if (!top.subdirs.empty()) {
        std::string name = std::move(top.subdirs.back());
        top.subdirs.pop_back();
        int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          int e = errno;
          if (e == ENOENT) continue;
          // No longer a directory: removed as the entry it now is.
          if ((e == ENOTDIR || e == ELOOP) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
          return Close(fd, Fail(name, e));
        }
        if (::fstat(child, &st) != 0) {
          int e = errno;
          ::close(child);
          return Close(fd, Fail(name, e));
        }
        ::close(fd);
        fd = child;
        levels_.push_back({std::move(name), st.st_dev, st.st_ino, {}});
        if (base::Error err = Sweep(fd)) return Close(fd, err);
        continue;
      }
      if (levels_.size() == 1) {
        ::close(fd);
        return nullptr;
      }
      // The directory at hand is empty: go up and remove it.
      int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) return Close(fd, Fail("..", errno));
      ::close(fd);
      fd = parent;
      Level done = std::move(levels_.back());
      levels_.pop_back();
      const Level& up = levels_.back();
      struct stat pst, cst;
      if (::fstat(fd, &pst) != 0 || pst.st_dev != up.dev || pst.st_ino != up.ino ||
          ::fstatat(fd, done.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0 || cst.st_dev != done.dev ||
          cst.st_ino != done.ino) {
        return Close(fd, base::New(base::Sprintf("unlinkat %s: the tree was moved while it was being removed",
                                                 Shown(done.name))));
      }
      if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Close(fd, Fail(done.name, errno));
      }
    }
  }

  // Removes every entry of the directory fd that is not a directory and
  // keeps the names of its directories in the level at hand.
  base::Error Sweep(int fd) {
    int lfd = ::dup(fd);
    if (lfd < 0) return Fail("", errno);
    DIR* d = ::fdopendir(lfd);
    if (d == nullptr) {
      int e = errno;
      ::close(lfd);
      return Fail("", e);
    }
    ::rewinddir(d);
    std::vector<std::pair<std::string, unsigned char>> entries;
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") entries.emplace_back(std::move(n), ent->d_type);
      errno = 0;
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return Fail("", read_err);
    Level& top = levels_.back();
    for (auto& [name, type] : entries) {
      bool is_dir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return Fail(name, errno);
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return Fail(name, errno);
      }
      top.subdirs.push_back(std::move(name));
    }
    return nullptr;
  }

  // The path of name in the directory at hand, for messages: the root, then
  // the last few names on the way down.
  std::string Shown(const std::string& name) const {
    constexpr size_t kShownLevels = 4;
    std::vector<const std::string*> names;
    for (size_t i = 1; i < levels_.size(); i++) names.push_back(&levels_[i].name);
    if (!name.empty()) names.push_back(&name);
    std::string out = root_;
    size_t first = names.size() > kShownLevels ? names.size() - kShownLevels : 0;
    if (first > 0) out += "/...";
    for (size_t i = first; i < names.size(); i++) out += "/" + *names[i];
    return out;
  }

  base::Error Fail(const std::string& name, int err) const {
    return base::New(base::Sprintf("unlinkat %s: %s", Shown(name), std::strerror(err)));
  }

  static base::Error Close(int fd, base::Error err) {
    ::close(fd);
    return err;
  }

  std::string root_;
  std::vector<Level> levels_;
};

}  // namespace

base::Error RemoveTree(const std::string& path) { return Remover(path).Run(); }

PathCloser::~PathCloser() { (void)Close(); }

base::Error PathCloser::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  return RemoveTree(dir_);
}

base::Result<TempPath> Dir(std::string_view parent, std::string_view prefix) {
  std::string dir(parent);
  if (dir.empty()) {
    dir = base::Getenv("TMPDIR");
    if (dir.empty()) dir = "/tmp";
  }
  if (prefix.find('/') != std::string_view::npos) {
    return base::New(base::Sprintf("mkdirtemp %s: pattern contains path separator", prefix));
  }
  std::string pattern = dir;
  if (pattern.back() != '/') pattern += "/";
  pattern += std::string(prefix);
  std::string shown = pattern + "*";
  if (pattern.find('\0') != std::string::npos) {
    return base::New(base::Sprintf("mkdirtemp %s: invalid argument", shown));
  }
  pattern += "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return base::New(base::Sprintf("mkdirtemp %s: %s", shown, std::strerror(errno)));
  }
  std::string created(buf.data());
  TempPath out;
  out.path = created + "/temp";
  out.closer = std::make_unique<PathCloser>(created);
  return out;
}

}  // namespace tempdirs
