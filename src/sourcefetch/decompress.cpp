// Unpacking compressed files and tar and zip archives.
//
// Entries are written under the destination through directory descriptors:
// every name is walked one piece at a time from the destination with
// O_NOFOLLOW, so a symbolic link already in the destination is never
// followed, and ".." is refused before anything is opened. A leading "/"
// stays inside the destination. No link is ever made: a link entry becomes
// a regular file (empty from tar, holding the target's text from zip), so a
// link in an archive may point anywhere.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/fmt.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"

namespace sourcefetch {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

bool IsTar(ArchiveKind k) {
  return k == ArchiveKind::Tar || k == ArchiveKind::TarBzip2 || k == ArchiveKind::TarGzip || k == ArchiveKind::TarXz ||
         k == ArchiveKind::TarZstd;
}

int FilterOf(ArchiveKind k) {
  switch (k) {
    case ArchiveKind::Bzip2:
    case ArchiveKind::TarBzip2: return ARCHIVE_FILTER_BZIP2;
    case ArchiveKind::Gzip:
    case ArchiveKind::TarGzip: return ARCHIVE_FILTER_GZIP;
    case ArchiveKind::Xz:
    case ArchiveKind::TarXz: return ARCHIVE_FILTER_XZ;
    case ArchiveKind::Zstd:
    case ArchiveKind::TarZstd: return ARCHIVE_FILTER_ZSTD;
    default: return ARCHIVE_FILTER_NONE;
  }
}

std::string ArchiveErr(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive read failed";
}

// The stream's own complaint when the data is not of the expected compression.
std::string BadMagic(int filter) {
  switch (filter) {
    case ARCHIVE_FILTER_BZIP2: return "bzip2 data invalid: bad magic value";
    case ARCHIVE_FILTER_GZIP: return "gzip: invalid header";
    case ARCHIVE_FILTER_XZ: return "xz: file format not recognized";
    case ARCHIVE_FILTER_ZSTD: return "zstd: invalid input: magic number mismatch";
  }
  return "unrecognized data";
}

enum class Format { Raw, Tar, Zip };

// Opens src through the one filter given and the one format given. A stream
// that does not carry the expected compression comes back unopened with the
// stream's complaint in bad_stream, so callers can word it.
struct Opened {
  ArchivePtr a;
  std::string bad_stream;  // non-empty: the compression did not match
};

// Whether the stream begins with the magic bytes of the filter.
bool HasMagic(int filter, const unsigned char* b, ssize_t n) {
  auto is = [&](std::initializer_list<unsigned char> m) {
    if (n < static_cast<ssize_t>(m.size())) return false;
    size_t i = 0;
    for (unsigned char c : m)
      if (b[i++] != c) return false;
    return true;
  };
  switch (filter) {
    case ARCHIVE_FILTER_BZIP2: return is({'B', 'Z', 'h'});
    case ARCHIVE_FILTER_GZIP: return is({0x1f, 0x8b});
    case ARCHIVE_FILTER_XZ: return is({0xfd, '7', 'z', 'X', 'Z', 0x00});
    case ARCHIVE_FILTER_ZSTD: return is({0x28, 0xb5, 0x2f, 0xfd});
  }
  return true;
}

base::Result<Opened> OpenArchive(const std::string& src, int filter, Format format) {
  // Report a missing or unreadable source as the file system words it, and a
  // stream of another compression before the archive reader sees it.
  int probe = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return PathErr("open", src, errno);
  unsigned char magic[8];
  ssize_t got = ::read(probe, magic, sizeof magic);
  int read_err = errno;
  ::close(probe);
  if (got < 0) return PathErr("read", src, read_err);
  if (!HasMagic(filter, magic, got)) {
    Opened bad;
    bad.bad_stream = got == 0 ? "unexpected EOF" : BadMagic(filter);
    return bad;
  }
  ArchivePtr a(archive_read_new());
  if (!a) return base::New("out of memory opening " + src);
  switch (filter) {
    case ARCHIVE_FILTER_BZIP2: archive_read_support_filter_bzip2(a.get()); break;
    case ARCHIVE_FILTER_GZIP: archive_read_support_filter_gzip(a.get()); break;
    case ARCHIVE_FILTER_XZ: archive_read_support_filter_xz(a.get()); break;
    case ARCHIVE_FILTER_ZSTD: archive_read_support_filter_zstd(a.get()); break;
    default: break;
  }
  switch (format) {
    case Format::Raw:
      archive_read_support_format_raw(a.get());
      archive_read_support_format_empty(a.get());
      break;
    case Format::Tar: archive_read_support_format_tar(a.get()); break;
    case Format::Zip: archive_read_support_format_zip_seekable(a.get()); break;
  }
  Opened out;
  if (archive_read_open_filename(a.get(), src.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::New(base::Sprintf("%s: %s", src, ArchiveErr(a.get())));
  }
  out.a = std::move(a);
  return out;
}

// The data of the current entry as a byte stream.
class EntryReader : public base::Reader {
 public:
  explicit EntryReader(archive* a) : a_(a) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) return base::New(ArchiveErr(a_));
    if (r == 0) return base::ErrEOF;
    return static_cast<size_t>(r);
  }

 private:
  archive* a_;
};

// A writer that fails once more than max bytes arrive (max < 0: no bound).
class BoundedWriter : public base::Writer {
 public:
  BoundedWriter(base::Writer& w, int64_t max, std::string too_big) : w_(w), max_(max), too_big_(std::move(too_big)) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (max_ >= 0 && written_ + static_cast<int64_t>(data.size()) > max_) return base::New(too_big_);
    auto r = w_.Write(data);
    if (r.ok()) written_ += static_cast<int64_t>(*r);
    return r;
  }
  int64_t written() const { return written_; }

 private:
  base::Writer& w_;
  int64_t max_;
  std::string too_big_;
  int64_t written_ = 0;
};

// Splits an entry name into the pieces walked from the destination: empty
// and "." pieces are dropped, so a leading "/" stays inside.
std::vector<std::string> NamePieces(std::string_view name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view p = name.substr(i, j - i);
    if (!p.empty() && p != ".") out.emplace_back(p);
    i = j + 1;
  }
  return out;
}

// The destination directory of one unpack, walked without following links.
class Tree {
 public:
  Tree(int root, uint32_t dir_mode) : root_(root), dir_mode_(dir_mode) {}

  // A descriptor for the directory made of the first n pieces, created when
  // missing (when create is set).
  base::Result<int> OpenDir(const std::vector<std::string>& pieces, size_t n, bool create, const std::string& name) {
    int fd = ::dup(root_);
    if (fd < 0) return PathErr("dup", name, errno);
    for (size_t i = 0; i < n; i++) {
      int next = ::openat(fd, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd, pieces[i].c_str(), dir_mode_) != 0 && errno != EEXIST) {
          int e = errno;
          ::close(fd);
          return PathErr("mkdir", Shown(pieces, i + 1), e);
        }
        next = ::openat(fd, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        int e = errno;
        ::close(fd);
        if (e == ELOOP || e == ENOTDIR) {
          return base::New(base::Sprintf("refusing to unpack %s: %s is not a directory inside the destination", name,
                                         Shown(pieces, i + 1)));
        }
        return PathErr("open", Shown(pieces, i + 1), e);
      }
      ::close(fd);
      fd = next;
    }
    return fd;
  }

  // Creates (or truncates) the regular file named by pieces; its parents are
  // created as needed. A symbolic link in its place is not followed.
  base::Result<int> CreateFile(const std::vector<std::string>& pieces, uint32_t mode, const std::string& name) {
    if (pieces.empty()) return base::New(base::Sprintf("refusing to unpack %s: the entry has no file name", name));
    ASSIGN_OR_RETURN(int dfd, OpenDir(pieces, pieces.size() - 1, true, name));
    FdGuard g(dfd);
    int fd = ::openat(dfd, pieces.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == ELOOP) {
        return base::New(base::Sprintf("refusing to unpack %s: a symbolic link is in its place", name));
      }
      return PathErr("open", Shown(pieces, pieces.size()), errno);
    }
    return fd;
  }

  static std::string Shown(const std::vector<std::string>& pieces, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      if (i) s += "/";
      s += pieces[i];
    }
    return s;
  }

 private:
  int root_;
  uint32_t dir_mode_;
};

struct Times {
  timespec atime, mtime;
};

Times EntryTimes(archive_entry* e, const timespec& now) {
  Times t{now, now};
  if (archive_entry_atime_is_set(e)) t.atime = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
  if (archive_entry_mtime_is_set(e)) t.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  return t;
}

base::Error SetTimes(int fd, const Times& t, const std::string& shown) {
  timespec ts[2] = {t.atime, t.mtime};
  if (::futimens(fd, ts) != 0) return PathErr("chtimes", shown, errno);
  return nullptr;
}

// Copies the entry's data into fd (at most max bytes when max >= 0) and sets
// its permissions.
base::Error WriteEntryData(int fd, base::Reader* data, const std::string& shown, uint32_t mode, uint32_t umask,
                           int64_t max, const std::string& too_big, int64_t* written) {
  FdFileWriter fw(fd, shown);
  BoundedWriter bw(fw, max, too_big);
  if (data != nullptr) {
    base::Context bg;
    auto n = Copy(bg, bw, *data);
    *written += bw.written();
    if (!n.ok()) return n.error();
  }
  if (::fchmod(fd, mode & ~umask & 0777) != 0) return PathErr("chmod", shown, errno);
  return nullptr;
}

// Writes the data of the tar entry at hand into fd. The archive hands the
// data out as blocks at offsets; the gaps between them are the holes of a
// sparse file and stay holes (the file is extended to its size at the end),
// so an entry costs the disk what the archive carries, not what it expands
// to. No block may reach beyond max, the size the header declares (or what
// the byte limit leaves of it).
base::Error WriteTarData(archive* a, int fd, const std::string& shown, int64_t size, int64_t max,
                         const std::string& too_big, int64_t* written) {
  int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t n = 0;
    la_int64_t off = 0;
    int r = archive_read_data_block(a, &buf, &n, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return base::New(ArchiveErr(a));
    if (n == 0) continue;
    if (off < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(max) || off > max - static_cast<int64_t>(n)) {
      return base::New(too_big);
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd, p + done, n - done, off + static_cast<int64_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathErr("write", shown, errno);
      done += static_cast<size_t>(w);
    }
    end = std::max<int64_t>(end, off + static_cast<int64_t>(n));
  }
  int64_t length = std::max(end, std::min(size, max));
  if (length > end && ::ftruncate(fd, length) != 0) return PathErr("truncate", shown, errno);
  *written += length;
  return nullptr;
}

struct PendingDir {
  std::vector<std::string> pieces;
  std::string name;
  uint32_t mode;
  Times times;
};

base::Error Untar(archive* a, const std::string& dst, const std::string& src, bool dir, uint32_t umask,
                  int64_t size_limit, int64_t files_limit) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t count = 0, declared = 0, written = 0;
  bool wrote_file = false;
  std::vector<PendingDir> dirs;
  int root = -1;
  if (dir) {
    root = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return PathErr("open", dst, errno);
  }
  FdGuard root_guard(root);
  Tree tree(root, 0755 & ~umask);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::New(ArchiveErr(a));
    count++;
    if (files_limit > 0 && count > files_limit) {
      return base::New(base::Sprintf("tar archive contains too many files: %d > %d", count, files_limit));
    }
    const char* raw_name = archive_entry_pathname(e);
    std::string name = raw_name ? raw_name : "";
    std::vector<std::string> pieces;
    if (dir) {
      if (containsDotDot(name)) return base::New(base::Sprintf("entry contains '..': %s", name));
      pieces = NamePieces(name);
    }
    int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (size < 0) size = 0;
    declared += size;
    if (size_limit > 0 && declared > size_limit) {
      return base::New(base::Sprintf("tar archive larger than limit: %d", size_limit));
    }
    mode_t type = archive_entry_filetype(e);
    uint32_t mode = archive_entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      if (!dir) return base::New(base::Sprintf("expected a single file: %s", src));
      ASSIGN_OR_RETURN(int dfd, tree.OpenDir(pieces, pieces.size(), true, name));
      ::close(dfd);
      dirs.push_back({pieces, name, mode, EntryTimes(e, now)});
      continue;
    }
    if (!dir && wrote_file) return base::New(base::Sprintf("expected a single file, got multiple: %s", src));
    int fd;
    std::string shown = dir ? JoinPath(dst, Tree::Shown(pieces, pieces.size())) : dst;
    if (dir) {
      ASSIGN_OR_RETURN(fd, tree.CreateFile(pieces, mode, name));
    } else {
      fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
      if (fd < 0) return PathErr("open", dst, errno);
    }
    FdGuard g(fd);
    // Only regular files carry data; links, devices and pipes become empty files.
    bool regular = type == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    int64_t max = size;
    if (size_limit > 0 && size_limit - (written) < max) max = size_limit - written;
    if (regular) {
      RETURN_IF_ERROR(WriteTarData(
          a, fd, shown, size, max, base::Sprintf("tar archive entry %s holds more data than its header declares", name),
          &written));
    }
    RETURN_IF_ERROR(WriteEntryData(fd, nullptr, shown, mode, umask, -1, "", &written));
    wrote_file = true;
    RETURN_IF_ERROR(SetTimes(fd, EntryTimes(e, now), shown));
  }
  if (!wrote_file) return base::New(base::Sprintf("empty archive: %s", src));
  for (const PendingDir& d : dirs) {
    ASSIGN_OR_RETURN(int dfd, tree.OpenDir(d.pieces, d.pieces.size(), false, d.name));
    FdGuard g(dfd);
    std::string shown = JoinPath(dst, d.name);
    if (::fchmod(dfd, d.mode & ~umask & 0777) != 0) return PathErr("chmod", shown, errno);
    RETURN_IF_ERROR(SetTimes(dfd, d.times, shown));
  }
  return nullptr;
}

// What the zip's central directory says: the number of entries, and the mode
// of each entry as its maker wrote it, by name in central directory order.
// Unix makers (3, and 19 for macOS) keep a Unix mode in the upper half of the
// external attributes, the MS-DOS family (0, 11, 14) only a directory and a
// read-only bit; other makers give no permissions. Modes are empty when the
// central directory cannot be read here (the archive reader then decides).
//
// libarchive reads the entries and their data; it does not hand out the
// maker or the external attributes, and its own modes differ for every maker
// but Unix (3.6: 0664 for macOS, MS-DOS, NTFS, VFAT and any other maker,
// read-only only for MS-DOS), and it does not open an archive with no
// entries at all. Those two answers are all that is read here.
struct ZipCentral {
  bool read = false;     // the end record was found and read
  uint64_t entries = 0;  // entries it declares
  std::map<std::string, std::deque<uint32_t>> modes;
};

ZipCentral ReadZipCentral(const std::string& src) {
  ZipCentral out;
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  FdGuard g(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  const int64_t size = st.st_size;
  auto u16 = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); };
  auto u32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  auto u64 = [&](const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32; };
  auto read_at = [&](int64_t off, size_t n, std::vector<unsigned char>& buf) {
    buf.resize(n);
    if (off < 0 || off + static_cast<int64_t>(n) > size) return false;
    return ::pread(fd, buf.data(), n, off) == static_cast<ssize_t>(n);
  };
  const int64_t tail_len = std::min<int64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail;
  if (!read_at(size - tail_len, static_cast<size_t>(tail_len), tail)) return out;
  int64_t eocd = -1;
  for (int64_t i = tail_len - 22; i >= 0; i--) {
    if (u32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return out;
  uint64_t entries = u16(&tail[eocd + 10]);
  uint64_t cd_size = u32(&tail[eocd + 12]);
  uint64_t cd_off = u32(&tail[eocd + 16]);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    std::vector<unsigned char> loc, rec;
    int64_t loc_off = size - tail_len + eocd - 20;
    if (!read_at(loc_off, 20, loc) || u32(loc.data()) != 0x07064b50) return out;
    if (!read_at(static_cast<int64_t>(u64(&loc[8])), 56, rec) || u32(rec.data()) != 0x06064b50) return out;
    entries = u64(&rec[32]);
    cd_size = u64(&rec[40]);
    cd_off = u64(&rec[48]);
  }
  if (cd_off > static_cast<uint64_t>(size) || cd_size > static_cast<uint64_t>(size) - cd_off) return out;
  out.read = true;
  out.entries = entries;
  int64_t pos = static_cast<int64_t>(cd_off);
  const int64_t end = pos + static_cast<int64_t>(cd_size);
  std::vector<unsigned char> hdr, name;
  for (uint64_t i = 0; i < entries && pos + 46 <= end; i++) {
    if (!read_at(pos, 46, hdr) || u32(hdr.data()) != 0x02014b50) return ZipCentral{true, entries, {}};
    uint32_t creator = hdr[5];
    uint32_t name_len = u16(&hdr[28]), extra_len = u16(&hdr[30]), comment_len = u16(&hdr[32]);
    uint32_t attrs = u32(&hdr[38]);
    if (!read_at(pos + 46, name_len, name)) return ZipCentral{true, entries, {}};
    uint32_t mode = 0;
    if (creator == 3 || creator == 19) {
      mode = attrs >> 16;
    } else if (creator == 0 || creator == 11 || creator == 14) {
      mode = (attrs & 0x10) ? (040000 | 0777) : 0666;
      if (attrs & 0x01) mode &= ~0222u;
    }
    out.modes[std::string(name.begin(), name.end())].push_back(mode);
    pos += 46 + static_cast<int64_t>(name_len) + extra_len + comment_len;
  }
  return out;
}

base::Error Unzip(const std::string& dst, const std::string& src, bool dir, uint32_t umask, int64_t size_limit,
                  int64_t files_limit) {
  ZipCentral central = ReadZipCentral(src);
  if (central.read && central.entries == 0) return base::New(base::Sprintf("empty archive: %s", src));
  // First pass: count the entries before anything is written.
  int64_t count = 0;
  {
    ASSIGN_OR_RETURN(Opened o, OpenArchive(src, ARCHIVE_FILTER_NONE, Format::Zip));
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(o.a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return base::New(base::Sprintf("%s: %s", src, ArchiveErr(o.a.get())));
      count++;
      if (archive_read_data_skip(o.a.get()) < ARCHIVE_WARN) {
        return base::New(base::Sprintf("%s: %s", src, ArchiveErr(o.a.get())));
      }
    }
  }
  if (count == 0) return base::New(base::Sprintf("empty archive: %s", src));
  if (!dir && count > 1) return base::New(base::Sprintf("expected a single file: %s", src));
  if (files_limit > 0 && count > files_limit) {
    return base::New(base::Sprintf("zip archive contains too many files: %d > %d", count, files_limit));
  }
  auto& modes = central.modes;
  ASSIGN_OR_RETURN(Opened o, OpenArchive(src, ARCHIVE_FILTER_NONE, Format::Zip));
  archive* a = o.a.get();
  int root = -1;
  if (dir) {
    root = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return PathErr("open", dst, errno);
  }
  FdGuard root_guard(root);
  Tree tree(root, 0755 & ~umask);
  int64_t declared = 0, written = 0;
  for (int64_t i = 0; i < count; i++) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::New(base::Sprintf("%s: %s", src, ArchiveErr(a)));
    const char* raw_name = archive_entry_pathname(e);
    std::string name = raw_name ? raw_name : "";
    std::vector<std::string> pieces;
    if (dir) {
      if (containsDotDot(name)) return base::New(base::Sprintf("entry contains '..': %s", name));
      pieces = NamePieces(name);
    }
    bool size_known = archive_entry_size_is_set(e);
    int64_t size = size_known ? archive_entry_size(e) : 0;
    if (size < 0) size = 0;
    declared += size;
    if (size_limit > 0 && declared > size_limit) {
      return base::New(base::Sprintf("zip archive larger than limit: %d", size_limit));
    }
    mode_t type = archive_entry_filetype(e);
    uint32_t mode = archive_entry_perm(e) & 0777;
    if (auto m = modes.find(name); m != modes.end() && !m->second.empty()) {
      mode = m->second.front() & 0777;
      if ((m->second.front() & 0170000) == 040000) type = AE_IFDIR;
      m->second.pop_front();
    }
    if (type == AE_IFDIR || (!name.empty() && name.back() == '/')) {
      if (!dir) return base::New(base::Sprintf("expected a single file: %s", src));
      ASSIGN_OR_RETURN(int dfd, tree.OpenDir(pieces, pieces.size(), true, name));
      ::close(dfd);
      continue;
    }
    std::string link_target;
    bool is_link = type == AE_IFLNK;
    if (is_link) {
      const char* t = archive_entry_symlink(e);
      link_target = t ? t : "";
    }
    int fd;
    std::string shown = dir ? JoinPath(dst, Tree::Shown(pieces, pieces.size())) : dst;
    if (dir) {
      ASSIGN_OR_RETURN(fd, tree.CreateFile(pieces, mode, name));
    } else {
      fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
      if (fd < 0) return PathErr("open", dst, errno);
    }
    FdGuard g(fd);
    int64_t max = size_known ? size : -1;
    if (size_limit > 0) {
      int64_t left = size_limit - written;
      if (max < 0 || left < max) max = left;
    }
    std::string too_big = base::Sprintf("zip archive entry %s holds more data than its header declares", name);
    if (size_limit > 0 && (!size_known || size_limit - written < size)) {
      too_big = base::Sprintf("zip archive larger than limit: %d", size_limit);
    }
    if (is_link) {
      // A link entry becomes a regular file holding the link's target text.
      base::StringReader sr(link_target);
      RETURN_IF_ERROR(WriteEntryData(fd, &sr, shown, mode, umask, -1, too_big, &written));
    } else {
      EntryReader reader(a);
      RETURN_IF_ERROR(WriteEntryData(fd, &reader, shown, mode, umask, max, too_big, &written));
    }
  }
  return nullptr;
}

const char* SingleFileMessage(ArchiveKind k) {
  switch (k) {
    case ArchiveKind::Bzip2: return "bzip2-compressed files can only unarchive to a single file";
    case ArchiveKind::Gzip: return "gzip-compressed files can only unarchive to a single file";
    case ArchiveKind::Xz: return "xz-compressed files can only unarchive to a single file";
    default: return "zstd-compressed files can only unarchive to a single file";
  }
}

}  // namespace

base::Error ArchiveDecompressor::Decompress(const std::string& dst, const std::string& src, bool dir, uint32_t umask) {
  const uint32_t dir_mode = 0755 & ~umask;
  if (kind_ == ArchiveKind::Zip) {
    RETURN_IF_ERROR(MkdirAll(dir ? dst : DirName(dst), dir_mode));
    return Unzip(dst, src, dir, umask, FileSizeLimit, FilesLimit);
  }
  if (IsTar(kind_)) {
    RETURN_IF_ERROR(MkdirAll(dir ? dst : DirName(dst), dir_mode));
    int filter = FilterOf(kind_);
    ASSIGN_OR_RETURN(Opened o, OpenArchive(src, filter, Format::Tar));
    if (!o.bad_stream.empty()) {
      switch (filter) {
        case ARCHIVE_FILTER_GZIP:
          return base::New(base::Sprintf("Error opening a gzip reader for %s: %s", src, o.bad_stream));
        case ARCHIVE_FILTER_XZ:
          return base::New(base::Sprintf("Error opening an xz reader for %s: %s", src, o.bad_stream));
        case ARCHIVE_FILTER_ZSTD:
          return base::New(base::Sprintf("Error opening a zstd reader for %s: %s", src, o.bad_stream));
        default: return base::New(o.bad_stream);
      }
    }
    return Untar(o.a.get(), dst, src, dir, umask, FileSizeLimit, FilesLimit);
  }
  // One compressed file.
  if (dir) return base::New(SingleFileMessage(kind_));
  RETURN_IF_ERROR(MkdirAll(DirName(dst), dir_mode));
  ASSIGN_OR_RETURN(Opened o, OpenArchive(src, FilterOf(kind_), Format::Raw));
  if (!o.bad_stream.empty()) return base::New(o.bad_stream);
  archive_entry* e = nullptr;
  int r = archive_read_next_header(o.a.get(), &e);
  if (r == ARCHIVE_EOF) {
    base::StringReader empty("");
    return copyReader(dst, empty, 0622, umask, FileSizeLimit);
  }
  if (r < ARCHIVE_WARN) return base::New(ArchiveErr(o.a.get()));
  EntryReader reader(o.a.get());
  return copyReader(dst, reader, 0622, umask, FileSizeLimit);
}

DecompressorTable LimitedDecompressors(int64_t files_limit, int64_t file_size_limit) {
  auto single = [&](ArchiveKind k) { return std::make_shared<ArchiveDecompressor>(k, file_size_limit, 0); };
  auto multi = [&](ArchiveKind k) { return std::make_shared<ArchiveDecompressor>(k, file_size_limit, files_limit); };
  DecompressorTable t;
  t["bz2"] = single(ArchiveKind::Bzip2);
  t["gz"] = single(ArchiveKind::Gzip);
  t["xz"] = single(ArchiveKind::Xz);
  t["zst"] = single(ArchiveKind::Zstd);
  t["tar"] = multi(ArchiveKind::Tar);
  t["tar.bz2"] = t["tbz2"] = multi(ArchiveKind::TarBzip2);
  t["tar.gz"] = t["tgz"] = multi(ArchiveKind::TarGzip);
  t["tar.xz"] = t["txz"] = multi(ArchiveKind::TarXz);
  t["tar.zst"] = t["tzst"] = multi(ArchiveKind::TarZstd);
  t["zip"] = multi(ArchiveKind::Zip);
  return t;
}

const DecompressorTable& DefaultDecompressors() {
  static const DecompressorTable* t = new DecompressorTable(LimitedDecompressors(0, 0));
  return *t;
}

}  // namespace sourcefetch
