// File and tree copies: data copied extent by extent (holes stay holes), and
// the subdirectory copy walked from directory descriptors.
//
// The subdirectory copy never hands the system a path: every directory is
// opened from the one above it with O_NOFOLLOW, every entry is examined with
// fstatat and opened as the entry it was examined as, and the way back up
// goes through ".." checked against the directory left on the way down (as
// the tree remover of tempdirs does). A directory or file swapped for a link
// while the copy runs is therefore never followed out of the fetched tree,
// a tree of any depth is copied with a handful of descriptors open, and a
// copy that fails removes what it made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"
#include "tempdirs/tempdirs.h"

namespace sourcefetch {

namespace {

// Links followed while one link is resolved, as the system allows.
constexpr int kMaxLinks = 40;
// Bytes copied between two looks at the context.
constexpr int64_t kChunk = 1 << 20;

// Where a directory was found: what fstat says of it.
struct Ident {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Ident&) const = default;
};

Ident IdentOf(const struct stat& st) { return Ident{st.st_dev, st.st_ino}; }

base::Result<Ident> FdIdent(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathErr("stat", shown, errno);
  return IdentOf(st);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of the directory open at fd, sorted.
base::Error ListDirFd(int fd, const std::string& shown, std::vector<std::string>* names) {
  int lfd = ::dup(fd);
  if (lfd < 0) return PathErr("open", shown, errno);
  DIR* d = ::fdopendir(lfd);
  if (d == nullptr) {
    int e = errno;
    ::close(lfd);
    return PathErr("open", shown, e);
  }
  ::rewinddir(d);
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return PathErr("readdirent", shown, read_err);
  std::sort(names->begin(), names->end());
  return nullptr;
}

// Repository metadata: the clone's configuration (with the credentials of
// its URL), hooks, objects. A link into it is never followed.
bool IsMetadataName(std::string_view name) {
  return base::EqualFoldASCII(name, ".git") || base::EqualFoldASCII(name, ".hg");
}

base::Error Moved(const std::string& shown) {
  return base::New(base::Sprintf("%s was moved or replaced while it was being copied", shown));
}

// Opens the directory name of the directory dir without following a link,
// and (when st, its fstatat, is given) only as the directory st described;
// *id is what it is.
base::Result<FdGuard> OpenDirExamined(int dir, const std::string& name, const struct stat* st, const std::string& shown,
                                      Ident* id) {
  FdGuard d(::openat(dir, name.c_str(), kDirFlags));
  if (!d.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return Moved(shown);
    return PathErr("open", shown, errno);
  }
  ASSIGN_OR_RETURN(*id, FdIdent(d.get(), shown));
  if (st != nullptr && !(*id == IdentOf(*st))) return Moved(shown);
  return d;
}

// Opens the regular file name of the directory dir for reading, without
// following a link, and only as the file that st (its fstatat) described;
// *now is its status as opened.
base::Result<FdGuard> OpenExamined(int dir, const std::string& name, const struct stat& st, const std::string& shown,
                                   struct stat* now) {
  FdGuard f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.ok()) {
    if (errno == ELOOP) return Moved(shown);
    return PathErr("open", shown, errno);
  }
  if (::fstat(f.get(), now) != 0) return PathErr("stat", shown, errno);
  if (!S_ISREG(now->st_mode) || !(IdentOf(*now) == IdentOf(st))) return Moved(shown);
  return f;
}

}  // namespace

// ---- data ----

base::Error CopyBudget::Charge(int64_t n) {
  if (limit_ <= 0 || n <= 0) return nullptr;
  if (n > limit_ - used_) return base::New(base::Sprintf("subdirectory copy larger than limit: %d", limit_));
  used_ += n;
  return nullptr;
}

namespace {

// Copies len bytes at off of in to the same offset of out; *copied says how
// many arrived (fewer when the source got shorter meanwhile).
base::Error CopyRange(int in, int out, int64_t off, int64_t len, bool* kernel_copy, const std::string& src,
                      const std::string& dst, int64_t* copied) {
  loff_t in_off = off, out_off = off;
  std::vector<char> buf;
  while (len > 0) {
    if (*kernel_copy) {
      ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<size_t>(len), 0);
      if (n > 0) {
        len -= n;
        *copied += n;
        continue;
      }
      if (n == 0) return nullptr;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM &&
          errno != ETXTBSY) {
        return PathErr("write", dst, errno);
      }
      // Not between these two files: read and write.
      *kernel_copy = false;
    }
    if (buf.empty()) buf.resize(256 * 1024);
    ssize_t r = ::pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), in_off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PathErr("read", src, errno);
    if (r == 0) return nullptr;
    size_t done = 0;
    while (done < static_cast<size_t>(r)) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(r) - done, out_off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathErr("write", dst, errno);
      done += static_cast<size_t>(w);
      out_off += w;
    }
    in_off += r;
    len -= r;
    *copied += r;
  }
  return nullptr;
}

}  // namespace

base::Result<int64_t> CopyFileData(const base::Context& ctx, int in, int out, const std::string& src,
                                   const std::string& dst, CopyBudget* budget) {
  struct stat ist, ost;
  if (::fstat(in, &ist) != 0) return PathErr("stat", src, errno);
  if (::fstat(out, &ost) != 0) return PathErr("stat", dst, errno);
  int64_t size = ist.st_size;
  const int64_t block = ost.st_blksize > 0 ? ost.st_blksize : 4096;
  // What the copy allocates: each piece of data rounded out to whole blocks,
  // a block shared with the piece before counted once, and never more than
  // the file's length (a dense file costs its length, as when unpacked).
  int64_t charged_to = 0, charged = 0;
  auto charge = [&](int64_t from, int64_t to) -> base::Error {
    if (budget == nullptr) return nullptr;
    int64_t start = std::max(from / block * block, charged_to);
    int64_t end = to + (block - to % block) % block;
    if (end <= start) return nullptr;
    charged_to = end;
    int64_t n = std::min(end - start, std::max<int64_t>(size - charged, 0));
    charged += n;
    return budget->Charge(n);
  };
  bool kernel_copy = true, seek_data = true;
  int64_t off = 0;
  while (off < size) {
    if (ctx.Done()) return ctx.Err();
    int64_t data = off, hole = size;
    if (seek_data) {
      off_t d = ::lseek(in, off, SEEK_DATA);
      if (d < 0 && errno == ENXIO) break;  // only a hole is left
      if (d < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
        seek_data = false;  // the file system does not tell: all of it is data
      } else if (d < 0) {
        return PathErr("seek", src, errno);
      } else {
        data = d;
        off_t h = ::lseek(in, d, SEEK_HOLE);
        if (h < 0) return PathErr("seek", src, errno);
        hole = h;
      }
    }
    if (data >= size) break;
    hole = std::min(hole, size);
    for (int64_t at = data; at < hole;) {
      if (ctx.Done()) return ctx.Err();
      int64_t end = std::min(hole, at + kChunk);
      RETURN_IF_ERROR(charge(at, end));
      int64_t got = 0;
      RETURN_IF_ERROR(CopyRange(in, out, at, end - at, &kernel_copy, src, dst, &got));
      if (got < end - at) {
        // The source got shorter while it was copied: it ends here.
        size = at + got;
        break;
      }
      at = end;
    }
    off = std::max(off + 1, hole);
  }
  if (::ftruncate(out, size) != 0) return PathErr("truncate", dst, errno);
  return size;
}

base::Result<int64_t> copyFile(const base::Context& ctx, const std::string& dst, const std::string& src,
                               bool disable_symlinks, uint32_t mode, uint32_t umask) {
  if (disable_symlinks) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) {
      return base::Errorf("failed to check copy file source for symlinks: %w", PathErr("lstat", src, errno));
    }
    if (S_ISLNK(st.st_mode)) return ErrSymlinkCopyDisabled;
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathErr("open", src, errno);
  FdGuard gin(in);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (out < 0) return PathErr("open", dst, errno);
  FdGuard gout(out);
  struct stat st;
  if (::fstat(in, &st) != 0) return PathErr("stat", src, errno);
  int64_t n = 0;
  if (S_ISREG(st.st_mode)) {
    ASSIGN_OR_RETURN(n, CopyFileData(ctx, in, out, src, dst, nullptr));
  } else {
    FdReader r(in, src);
    FdFileWriter w(out, dst);
    ASSIGN_OR_RETURN(n, Copy(ctx, w, r));
  }
  if (::fchmod(out, mode & ~umask & 07777) != 0) return PathErr("chmod", dst, errno);
  return n;
}

// ---- the subdirectory copy ----

namespace {

// Where a link leads inside the fetched tree.
struct Target {
  enum Kind {
    kOutside,   // it leaves the fetched tree
    kMetadata,  // it passes through or ends in repository metadata
    kLoop,      // too many links on the way
    kMissing,   // a name on the way does not exist
    kFile,      // a regular file, open in fd
    kDir,       // a directory
    kOther,     // a pipe, socket or device
  } kind = kMissing;
  // The identities of the directories from the tree's root to the target
  // (or to the directory holding it): ids[0] is the root's.
  std::vector<Ident> ids;
  FdGuard fd;
  struct stat st {};
};

class TreeCopy {
 public:
  TreeCopy(const base::Context& ctx, bool disable_symlinks, uint32_t umask, int64_t limit)
      : ctx_(ctx), disable_symlinks_(disable_symlinks), umask_(umask), budget_(limit) {}

  base::Error Run(const std::string& dst, const std::string& src, const std::string& tree) {
    base::Error err = Copy(dst, src, tree);
    if (err) RemoveMade(dst);
    return err;
  }

 private:
  // One directory of the walk, from the copied root down. A level holds
  // only what it adds (its name), so that a deep tree costs memory in line
  // with its depth: the path of the directory at hand is rel_.
  struct Level {
    std::string name;  // in the directory above ("" for the copied root)
    Ident src, dst;
    std::vector<std::string> names;
    size_t next = 0;
  };

  base::Error Copy(const std::string& dst, const std::string& src, const std::string& tree) {
    ASSIGN_OR_RETURN(root_, RealPath(src));
    struct stat rst;
    if (::lstat(root_.c_str(), &rst) != 0) return PathErr("lstat", root_, errno);
    tree_ = S_ISDIR(rst.st_mode) ? root_ : DirName(root_);
    if (!tree.empty()) {
      ASSIGN_OR_RETURN(tree_, RealPath(tree));
    }
    if (!Inside(tree_, root_)) {
      return base::New(base::Sprintf("%s lies outside the fetched tree %s", root_, tree_));
    }
    tree_fd_ = FdGuard(::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tree_fd_.ok()) return PathErr("open", tree_, errno);
    ASSIGN_OR_RETURN(Ident tree_id, FdIdent(tree_fd_.get(), tree_));
    base_ids_ = {tree_id};

    // Down from the tree's root to the copied root, which is a directory or
    // (a subdirectory pattern that names one file) a file.
    base_dirs_ = Pieces(RelPath(tree_, root_));
    if (base_dirs_.size() == 1 && base_dirs_[0] == ".") base_dirs_.clear();
    std::string leaf;
    if (!S_ISDIR(rst.st_mode)) {
      if (base_dirs_.empty()) return base::New(base::Sprintf("%s is not a directory", root_));
      leaf = base_dirs_.back();
      base_dirs_.pop_back();
    }
    // The copied root is reached by the rule of the links inside the copy:
    // as the source names it (through links or not) and where it resolves
    // to, it may not lie in repository metadata ("//dirlink" with dirlink ->
    // .git would copy the clone's configuration, credentials and all).
    if (!tree.empty()) {
      std::string named;
      for (const std::string& t : {tree, tree_}) {
        if (src.size() > t.size() && src.compare(0, t.size(), t) == 0 && src[t.size()] == '/') {
          named = src.substr(t.size() + 1);
          break;
        }
      }
      if (!named.empty()) {
        ASSIGN_OR_RETURN(Target target, Resolve(tree_fd_.get(), {}, base_ids_, named, src));
        if (target.kind == Target::kMetadata) return IntoMetadata(src);
        if (target.kind == Target::kOutside) {
          return base::New(base::Sprintf("%s lies outside the fetched tree %s", src, tree_));
        }
      }
    }
    if (std::any_of(base_dirs_.begin(), base_dirs_.end(), [](const std::string& d) { return IsMetadataName(d); }) ||
        IsMetadataName(leaf)) {
      return IntoMetadata(src);
    }
    FdGuard at(::dup(tree_fd_.get()));
    if (!at.ok()) return PathErr("open", tree_, errno);
    std::string shown = tree_;
    for (const std::string& name : base_dirs_) {
      shown += "/" + name;
      Ident id;
      ASSIGN_OR_RETURN(FdGuard next, OpenDirExamined(at.get(), name, nullptr, shown, &id));
      base_ids_.push_back(id);
      at = std::move(next);
    }

    dst_fd_ = FdGuard(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst_fd_.ok()) return PathErr("open", dst, errno);
    ASSIGN_OR_RETURN(dst_id_, FdIdent(dst_fd_.get(), dst));
    if (!leaf.empty()) return CopyOneFile(at.get(), leaf, dst);
    return Walk(std::move(at), dst);
  }

  base::Error IntoMetadata(const std::string& src) const {
    return base::New(base::Sprintf("%s resolves into repository metadata (%s)", src, root_));
  }

  // A subdirectory pattern that named one file: it lands inside dst.
  base::Error CopyOneFile(int dir, const std::string& name, const std::string& dst) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathErr("lstat", root_, errno);
    if (S_ISLNK(st.st_mode)) return Moved(root_);
    std::string to = JoinPath(dst, name);
    record_ = true;
    return CopyRegular(dir, name, st, dst_fd_.get(), name, root_, to);
  }

  // Opens the regular file name of dir as the entry st described and copies
  // it to to_name in to_dir.
  base::Error CopyRegular(int dir, const std::string& name, const struct stat& st, int to_dir,
                          const std::string& to_name, const std::string& shown, const std::string& to) {
    if (!S_ISREG(st.st_mode)) {
      return base::New(base::Sprintf("%s is not a regular file, a directory or a symbolic link", shown));
    }
    struct stat now;
    ASSIGN_OR_RETURN(FdGuard in, OpenExamined(dir, name, st, shown, &now));
    return CopyOpen(in.get(), now, to_dir, to_name, shown, to);
  }

  base::Error CopyOpen(int in, const struct stat& st, int to_dir, const std::string& to_name, const std::string& shown,
                       const std::string& to) {
    FdGuard out(
        ::openat(to_dir, to_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out.ok()) return PathErr("open", to, errno);
    Made(to_name);
    RETURN_IF_ERROR(CopyFileData(ctx_, in, out.get(), shown, to, &budget_).error());
    if (::fchmod(out.get(), st.st_mode & ~umask_ & 07777) != 0) return PathErr("chmod", to, errno);
    return nullptr;
  }

  base::Error Walk(FdGuard src, const std::string& dst) {
    FdGuard to(::dup(dst_fd_.get()));
    if (!to.ok()) return PathErr("open", dst, errno);
    levels_.clear();
    rel_.clear();
    levels_.push_back(Level{"", base_ids_.back(), dst_id_, {}, 0});
    RETURN_IF_ERROR(ListDirFd(src.get(), root_, &levels_.back().names));
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.next == top.names.size()) {
        if (levels_.size() == 1) return nullptr;
        RETURN_IF_ERROR(Up(&src, &to, dst));
        continue;
      }
      if (ctx_.Done()) return ctx_.Err();
      const std::string name = top.names[top.next++];
      const std::string rel = rel_.empty() ? name : rel_ + "/" + name;
      const std::string path = root_ + "/" + rel;
      const std::string dst_path = dst + "/" + rel;
      record_ = levels_.size() == 1;
      struct stat st;
      if (::fstatat(src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathErr("lstat", path, errno);
      if (disable_symlinks_ && S_ISLNK(st.st_mode)) return ErrSymlinkCopyDisabled;
      if (S_ISDIR(st.st_mode)) {
        // The destination itself, when it lies in the copied tree, is not copied into itself.
        if (IdentOf(st) == dst_id_) continue;
        Ident sid;
        ASSIGN_OR_RETURN(FdGuard sub, OpenDirExamined(src.get(), name, &st, path, &sid));
        if (::mkdirat(to.get(), name.c_str(), 0755 & ~umask_) != 0) return PathErr("mkdir", dst_path, errno);
        Made(name);
        FdGuard dsub(::openat(to.get(), name.c_str(), kDirFlags));
        if (!dsub.ok()) return PathErr("open", dst_path, errno);
        ASSIGN_OR_RETURN(Ident did, FdIdent(dsub.get(), dst_path));
        Level level{name, sid, did, {}, 0};
        RETURN_IF_ERROR(ListDirFd(sub.get(), path, &level.names));
        levels_.push_back(std::move(level));
        rel_ = rel;
        src = std::move(sub);
        to = std::move(dsub);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        RETURN_IF_ERROR(CopyLink(src.get(), name, rel, path, to.get(), dst_path));
        continue;
      }
      RETURN_IF_ERROR(CopyRegular(src.get(), name, st, to.get(), name, path, dst_path));
    }
    return nullptr;
  }

  // Leaves the directories at hand for the ones above, checking that they
  // are the ones the walk came down through.
  base::Error Up(FdGuard* src, FdGuard* to, const std::string& dst) {
    const std::string done = rel_;
    const size_t name_size = levels_.back().name.size();
    levels_.pop_back();
    const Level& up = levels_.back();
    // The path of the level above: rel_ without its last name (and the "/" before it).
    rel_.resize(levels_.size() == 1 ? 0 : rel_.size() - name_size - 1);
    std::string src_shown = rel_.empty() ? root_ : root_ + "/" + rel_;
    std::string dst_shown = rel_.empty() ? dst : dst + "/" + rel_;
    FdGuard sp(::openat(src->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sp.ok()) return PathErr("open", src_shown, errno);
    ASSIGN_OR_RETURN(Ident sid, FdIdent(sp.get(), src_shown));
    if (!(sid == up.src)) return Moved(root_ + "/" + done);
    FdGuard dp(::openat(to->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dp.ok()) return PathErr("open", dst_shown, errno);
    ASSIGN_OR_RETURN(Ident did, FdIdent(dp.get(), dst_shown));
    if (!(did == up.dst)) return Moved(dst + "/" + done);
    *src = std::move(sp);
    *to = std::move(dp);
    return nullptr;
  }

  // Copies the symbolic link name of the directory dir (rel below the copied
  // root). A link that stays inside the copied tree stays a link; one to a
  // file elsewhere in the fetched tree ("../LICENSE" of a subdirectory) brings
  // a copy of the file it was resolved to. Links out of the fetched tree, to
  // directories or special files outside the copied tree, and into
  // repository metadata are refused.
  base::Error CopyLink(int dir, const std::string& name, const std::string& rel, const std::string& path, int to_dir,
                       const std::string& to) {
    ASSIGN_OR_RETURN(std::string t, ReadLink(dir, name, path));
    bool inside = !t.empty() && t[0] != '/';
    if (inside) {
      int depth = 0;
      for (char c : rel)
        if (c == '/') depth++;
      for (const std::string& p : Pieces(t)) {
        if (p == ".") continue;
        if (p == "..") {
          if (--depth < 0) {
            inside = false;
            break;
          }
        } else {
          depth++;
        }
      }
    }
    // Where the walk is: the tree's root down to the link's directory.
    std::vector<std::string> dirs = base_dirs_;
    std::vector<Ident> ids = base_ids_;
    for (size_t i = 1; i < levels_.size(); i++) {
      dirs.push_back(levels_[i].name);
      ids.push_back(levels_[i].src);
    }
    ASSIGN_OR_RETURN(Target target, Resolve(dir, std::move(dirs), std::move(ids), t, path));
    switch (target.kind) {
      case Target::kOutside:
        return base::New(base::Sprintf("symbolic link %s points outside the fetched tree (%s)", path, t));
      case Target::kMetadata:
        return base::New(base::Sprintf("symbolic link %s points into repository metadata (%s)", path, t));
      case Target::kLoop:
        return base::New(base::Sprintf("symbolic link %s points at %s through too many links", path, t));
      default:
        break;
    }
    const size_t b = base_dirs_.size();
    bool in_copy = target.ids.size() > b && target.ids[b] == base_ids_.back();
    if (inside && (target.kind == Target::kMissing || in_copy)) {
      if (::symlinkat(t.c_str(), to_dir, name.c_str()) != 0) return PathErr("symlink " + t, to, errno);
      Made(name);
      return nullptr;
    }
    switch (target.kind) {
      case Target::kMissing:
        return base::New(base::Sprintf("symbolic link %s points at %s, which does not exist", path, t));
      case Target::kFile:
        return CopyOpen(target.fd.get(), target.st, to_dir, name, path, to);
      default:
        return base::New(base::Sprintf(
            "symbolic link %s points at %s outside the copied tree, which is not a regular file", path, t));
    }
  }

  static base::Result<std::string> ReadLink(int dir, const std::string& name, const std::string& shown) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return PathErr("readlink", shown, errno);
    if (static_cast<size_t>(n) >= buf.size()) return PathErr("readlink", shown, ENAMETOOLONG);
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  // Resolves the link text t, read in the directory dir (at dirs, with the
  // identities ids, from the tree's root), one name at a time and without
  // leaving the fetched tree: "..", checked against the directory it leads
  // back to, never above the tree's root; other links followed as the system
  // would, absolute ones only into the tree.
  base::Result<Target> Resolve(int dir, std::vector<std::string> dirs, std::vector<Ident> ids, const std::string& t,
                               const std::string& shown) {
    Target out;
    FdGuard at(::dup(dir));
    if (!at.ok()) return PathErr("open", shown, errno);
    std::deque<std::string> pending;
    int links = 0;
    auto splice = [&](const std::string& text) -> bool {
      std::vector<std::string> pieces = Pieces(text);
      if (!text.empty() && text[0] == '/') {
        // Absolute: only a path into the fetched tree as it is named here.
        if (text != tree_ && text.compare(0, tree_.size() + 1, tree_ + "/") != 0) return false;
        pieces = Pieces(text.substr(tree_.size()));
        FdGuard root(::dup(tree_fd_.get()));
        if (!root.ok()) return false;
        at = std::move(root);
        dirs.clear();
        ids.resize(1);
      }
      pending.insert(pending.begin(), pieces.begin(), pieces.end());
      return true;
    };
    auto result = [&](Target::Kind kind) {
      if (kind != Target::kOutside && kind != Target::kLoop &&
          std::any_of(dirs.begin(), dirs.end(), [](const std::string& d) { return IsMetadataName(d); })) {
        kind = Target::kMetadata;
      }
      out.kind = kind;
      out.ids = std::move(ids);
      return std::move(out);
    };
    if (t.empty()) return result(Target::kMissing);
    if (!splice(t)) return result(Target::kOutside);
    while (!pending.empty()) {
      std::string c = std::move(pending.front());
      pending.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (dirs.empty()) return result(Target::kOutside);
        FdGuard up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.ok()) return PathErr("open", shown, errno);
        ASSIGN_OR_RETURN(Ident id, FdIdent(up.get(), shown));
        if (!(id == ids[ids.size() - 2])) return Moved(shown);
        at = std::move(up);
        dirs.pop_back();
        ids.pop_back();
        continue;
      }
      if (IsMetadataName(c)) return result(Target::kMetadata);
      struct stat st;
      if (::fstatat(at.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return result(Target::kMissing);
        return PathErr("lstat", shown, errno);
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return result(Target::kLoop);
        ASSIGN_OR_RETURN(std::string text, ReadLink(at.get(), c, shown));
        if (text.empty()) return result(Target::kMissing);
        if (!splice(text)) return result(Target::kOutside);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        Ident id;
        ASSIGN_OR_RETURN(FdGuard next, OpenDirExamined(at.get(), c, &st, shown, &id));
        at = std::move(next);
        dirs.push_back(std::move(c));
        ids.push_back(id);
        continue;
      }
      // A file: the last name, or the path goes on through it and names nothing.
      out.st = st;
      if (!pending.empty()) return result(Target::kMissing);
      if (!S_ISREG(st.st_mode)) return result(Target::kOther);
      ASSIGN_OR_RETURN(out.fd, OpenExamined(at.get(), c, st, shown, &out.st));
      return result(Target::kFile);
    }
    return result(Target::kDir);
  }

  // Notes an entry the copy made directly in the destination.
  void Made(const std::string& name) {
    if (record_) made_.push_back(name);
  }

  // Removes what the copy made in dst.
  void RemoveMade(const std::string& dst) {
    for (const std::string& name : made_) (void)tempdirs::RemoveTree(dst + "/" + name);
    made_.clear();
  }

  base::Context ctx_;
  bool disable_symlinks_;
  uint32_t umask_;
  CopyBudget budget_;
  std::string root_, tree_;
  FdGuard tree_fd_, dst_fd_;
  Ident dst_id_;
  std::vector<std::string> base_dirs_;
  std::vector<Ident> base_ids_;
  std::vector<Level> levels_;
  std::string rel_;  // the directory at hand, from the copied root ("" for the root)
  std::vector<std::string> made_;  // entries made directly in the destination
  bool record_ = false;            // the entry at hand is one of them
};

}  // namespace

base::Error copyDir(const base::Context& ctx, const std::string& dst, const std::string& src, bool disable_symlinks,
                    uint32_t umask, const std::string& tree, int64_t limit) {
  if (disable_symlinks) {
    // The copied root may be reached through links; when it is itself a
    // link to one file, that file is not copied.
    struct stat lst, st;
    if (::lstat(src.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(src.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      return ErrSymlinkCopyDisabled;
    }
  }
  return TreeCopy(ctx, disable_symlinks, umask, limit).Run(dst, src, tree);
}

}  // namespace sourcefetch
