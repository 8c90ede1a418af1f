// The subdirectory copy: links into repository metadata, sparse files and
// the byte limit, trees deeper than a path can name, and trees that change
// while they are copied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"
#include "tempdirs/tempdirs.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t Allocated(const std::string& path) { return static_cast<int64_t>(Stat(path).st_blocks) * 512; }

// Bytes this process has handed to write calls (write, pwrite,
// copy_file_range) so far.
int64_t BytesWritten() {
  std::string io = ReadFile("/proc/self/io");
  auto at = io.find("wchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Writes data at off of the file at path (made when missing).
void Poke(const std::string& path, int64_t off, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::string Peek(const std::string& path, int64_t off, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string out(n, '\0');
  ssize_t got = ::pread(fd, out.data(), n, off);
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// A sparse file of `segments` one-byte pieces of data, `stride` bytes apart.
void Segments(const std::string& path, int segments, int64_t stride) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (int i = 0; i < segments; i++) ASSERT_EQ(::pwrite(fd, "s", 1, i * stride), 1);
  ::close(fd);
}

// A clone's metadata holds the credentials of the URL it came from; a link
// of the fetched tree into it, by any road, is refused, even one that stays
// inside the copied subdirectory, and the copy leaves nothing behind.
TEST(CopyTest, LinksIntoRepositoryMetadataAreRefused) {
  Scratch s;
  const std::string tree = s / "tree";
  WriteFile(tree + "/.git/config", "[remote \"origin\"]\n\turl = http://alice:TOKEN@host/repo.git\n");
  WriteFile(tree + "/.hg/hgrc", "[paths]\ndefault = http://alice:TOKEN@host/repo\n");
  WriteFile(tree + "/vendor/lib/.git/config", "url = http://alice:TOKEN@host/lib.git\n");
  WriteFile(tree + "/.Git/config", "url = http://alice:TOKEN@host/case.git\n");
  WriteFile(tree + "/LICENSE", "MIT\n");
  WriteFile(tree + "/sub/a", "a\n");
  WriteFile(tree + "/sub/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directory_symlink(".git", tree + "/meta");
  struct Case {
    std::string name, target;
  } cases[] = {
      {"cfg", "../.git/config"},
      {"hgrc", "../.hg/hgrc"},
      {"deep", "../vendor/lib/.git/config"},
      {"case", "../.Git/config"},
      {"via", "../meta/config"},
      {"dir", "../.git"},
      {"out-and-back", "../.git/../LICENSE"},
      {"inside", ".git/HEAD"},
      {"absolute", tree + "/.git/config"},
  };
  Client c;
  c.Src = "file://" + tree + "//sub";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_symlink(k.target, tree + "/sub/" + k.name);
    base::Error err = c.Get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "symbolic link " + tree + "/sub/" + k.name + " points into repository metadata (" + k.target + ")");
    EXPECT_TRUE(fs::is_empty(s / "dst"));
    fs::remove(tree + "/sub/" + k.name);
  }
  // Other links of the same tree still come as before.
  fs::create_symlink("../LICENSE", tree + "/sub/LICENSE");
  fs::create_symlink("a", tree + "/sub/alias");
  base::Error err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "dst/LICENSE"), "MIT\n");
  EXPECT_FALSE(fs::is_symlink(s / "dst/LICENSE"));
  EXPECT_EQ(fs::read_symlink(s / "dst/alias"), "a");
  EXPECT_EQ(ReadFile(s / "dst/.git/HEAD"), "ref: refs/heads/main\n");
}

// A subdirectory of an archive holding a sparse file (made by Debian's tar,
// in GNU and pax form) is copied with its holes: the fetch writes and
// allocates what the file holds, not the gigabyte it declares.
TEST(CopyTest, SparseFilesKeepTheirHoles) {
  Scratch s;
  constexpr int64_t kGiB = int64_t{1} << 30;
  Poke(s / "tree/sub/big", 0, "head");
  Poke(s / "tree/sub/big", kGiB / 2, "middle");
  Poke(s / "tree/sub/big", kGiB - 4, "tail");
  WriteFile(s / "tree/sub/plain", std::string(100000, 'p'));
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    std::string tar = s / (std::string("sub-") + format + ".tar");
    Sh("tar -C " + Quote(s / "tree") + " --sparse --format=" + format + " -cf " + Quote(tar) + " sub");
    ASSERT_LT(fs::file_size(tar), 1u << 20);
    std::string dst = s / (std::string("dst-") + format);
    Client c;
    c.Src = "file://" + tar + "//sub";
    c.Dst = dst;
    c.Mode = ModeDir;
    int64_t before = BytesWritten();
    base::Error err = c.Get();
    int64_t written = BytesWritten() - before;
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dst + "/big")), kGiB);
    EXPECT_LT(Allocated(dst + "/big"), 1 << 20);
    EXPECT_EQ(Peek(dst + "/big", 0, 4), "head");
    EXPECT_EQ(Peek(dst + "/big", kGiB / 2, 6), "middle");
    EXPECT_EQ(Peek(dst + "/big", kGiB - 4, 4), "tail");
    EXPECT_EQ(Peek(dst + "/big", 4096, 8), std::string(8, '\0'));
    EXPECT_EQ(ReadFile(dst + "/plain"), std::string(100000, 'p'));
    // Unpacking and the copy together: the archive's data twice, and a
    // few blocks around each piece of the sparse file.
    EXPECT_LT(written, 1 << 20) << written;
  }
}

// A subdirectory pattern that names one file brings that file into the
// destination, holes kept, the file's mode less the umask; a link there is
// refused when links are disabled.
TEST(CopyTest, APatternNamingOneFileBringsIt) {
  Scratch s;
  Poke(s / "tree/sub/sparse", 64 << 20, "end");
  ::chmod((s / "tree/sub/sparse").c_str(), 0666);
  fs::create_symlink("sparse", s / "tree/sub/link");
  Client c;
  c.Src = "file://" + s / "tree" + "//sub/spar*";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  c.Umask = 027;
  base::Error err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::file_size(s / "dst/sparse"), (64u << 20) + 3);
  EXPECT_LT(Allocated(s / "dst/sparse"), 1 << 20);
  EXPECT_EQ(Peek(s / "dst/sparse", 64 << 20, 3), "end");
  EXPECT_EQ(Perm(s / "dst/sparse"), 0640);
  c.Src = "file://" + s / "tree" + "//sub/link";
  c.DisableSymlinks = true;
  EXPECT_EQ(c.Get(), ErrSymlinkCopyDisabled);
  // Copied on its own, without a tree around it.
  fs::create_directories(s / "alone");
  ASSERT_FALSE(copyDir(base::Context(), s / "alone", s / "tree/sub/sparse", false, 0));
  EXPECT_EQ(Peek(s / "alone/sparse", 64 << 20, 3), "end");
}

// The blocks a copy allocates count against its byte limit, not the bytes
// of data it copies: one-byte pieces 4 KiB apart cost a block each. A file
// never costs more than its length, so small files cost what they did when
// they were unpacked.
TEST(CopyTest, TheByteLimitCountsAllocatedBlocks) {
  Scratch s;
  const std::string tree = s / "tree";
  Segments(tree + "/segments", 20000, 4096);  // 20,000 bytes of data, a block each
  WriteFile(tree + "/sub/keep", "k");
  fs::create_symlink("../segments", tree + "/sub/a");
  fs::create_symlink("../segments", tree + "/sub/b");
  const int64_t length = 19999 * int64_t{4096} + 1;
  fs::create_directories(s / "dst");
  base::Error err = copyDir(base::Context(), s / "dst", tree + "/sub", false, 0, tree, 150 << 20);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "subdirectory copy larger than limit: 157286400");
  EXPECT_TRUE(fs::is_empty(s / "dst"));
  err = copyDir(base::Context(), s / "dst", tree + "/sub", false, 0, tree, 2 * length + 1);  // a, b and keep
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Peek(s / "dst/b", 4096 * 19999, 1), "s");

  // Unpacking charges an entry no less: one-byte pieces 64 KiB apart (an
  // archive of 11 MB declaring 1.3 GB that allocates 82 MB) are refused
  // under a limit below what they allocate.
  Segments(s / "seg/segments", 20000, 64 << 10);
  Sh("tar -C " + Quote(s / "seg") + " --sparse --hole-detection=raw --format=posix -cf " + Quote(s / "segments.tar") +
     " segments");
  ASSERT_LT(fs::file_size(s / "segments.tar"), 16u << 20);
  Client seg;
  seg.Src = "file://" + s / "segments.tar";
  seg.Dst = s / "seg-dst";
  seg.Mode = ModeDir;
  seg.Decompressors = LimitedDecompressors(0, 50 << 20);
  EXPECT_EQ(seg.Get().Message(), "tar archive larger than limit: 52428800");

  // Through a fetch: an archive's subdirectory is copied under the archive's
  // byte limit, and many small files pass a limit that their blocks exceed.
  for (int i = 0; i < 2000; i++) WriteFile(s / ("small/sub/f" + std::to_string(i)), "x");
  Sh("tar -C " + Quote(s / "small") + " -cf " + Quote(s / "small.tar") + " sub");
  Client c;
  c.Src = "file://" + s / "small.tar" + "//sub";
  c.Dst = s / "small-dst";
  c.Mode = ModeDir;
  c.Decompressors = LimitedDecompressors(0, 64 << 10);
  err = c.Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s / "small-dst/f1999"), "x");
}

// Walks from dir down `depth` directories named "a"; the descriptor of the
// last one (-1 when the walk failed).
int WalkDown(const std::string& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; i++) {
    int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Makes dir/a/a/.../a (depth levels) and returns the deepest directory's descriptor.
int MakeDeep(const std::string& dir, int depth) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; i++) {
    ::mkdirat(fd, "a", 0755);
    int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// A tree nested deeper than a path can name (3,000 levels, 6,000 bytes of
// path) is copied with a few descriptors open; a copy that fails at the
// bottom of such a tree removes everything it made.
TEST(CopyTest, TreesDeeperThanAPathAreCopiedAndCleanedUp) {
  Scratch s;
  constexpr int kDepth = 3000;
  int deep = MakeDeep(s / "tree", kDepth);
  ASSERT_GE(deep, 0);
  int file = ::openat(deep, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(deep);
  Client c;
  c.Src = "file://" + s / "tree" + "//a";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  {
    ScopedFdLimit limit(64);
    base::Error err = c.Get();
    ASSERT_FALSE(err) << err.Message().substr(0, 300);
  }
  int got = WalkDown(s / "dst", kDepth - 1);
  ASSERT_GE(got, 0);
  char buf[8] = {};
  int f = ::openat(got, "f", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  EXPECT_EQ(::read(f, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "deep");
  ::close(f);
  ::close(got);

  // The bottom now holds a link out of the tree: the copy fails there and
  // takes back the 3,000 directories it made.
  deep = WalkDown(s / "tree", kDepth);
  ASSERT_EQ(::symlinkat((s / "secret").c_str(), deep, "out"), 0);
  ::close(deep);
  base::Error err = c.Get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/a/a/out points outside the fetched tree (" + s / "secret" + ")"), std::string::npos)
      << err.Message().substr(0, 200);
  EXPECT_TRUE(fs::is_empty(s / "dst"));
  ASSERT_FALSE(tempdirs::RemoveTree(s / "tree"));
}

// A racing process swaps a directory the copy walks, a directory a link
// leads through and a file for links to an outside directory, and back,
// while the subdirectory is fetched over and over: a round either fails or
// copies the tree's own files, and no outside byte ever lands.
TEST(CopyTest, SwapsWhileCopyingNeverBringOutsideFiles) {
  Scratch s;
  const std::string tree = s / "tree", outside = s / "outside";
  WriteFile(outside + "/file", "SECRET");
  WriteFile(outside + "/f", "SECRET");
  WriteFile(outside + "/x", "SECRET");
  WriteFile(tree + "/other/file", "inside");
  WriteFile(tree + "/sub/f", "inside");
  WriteFile(tree + "/sub/d/x", "inside");
  for (int i = 0; i < 20; i++) WriteFile(tree + "/sub/d/pad" + std::to_string(i), "inside");
  fs::create_symlink("../other/file", tree + "/sub/lic");

  std::atomic<bool> stop{false};
  // Each swap: the real entry moves aside, a link to the outside directory
  // (or file) takes its name, then the real one comes back.
  std::thread racer([&] {
    struct Swap {
      std::string at, hold, link_to;
    } swaps[] = {{tree + "/other", tree + "/hold-other", outside},
                 {tree + "/sub/d", tree + "/hold-d", outside},
                 {tree + "/sub/f", tree + "/hold-f", outside + "/f"}};
    while (!stop.load()) {
      for (const Swap& w : swaps) {
        if (::rename(w.at.c_str(), w.hold.c_str()) != 0) continue;
        ::symlink(w.link_to.c_str(), w.at.c_str());
        for (int spin = 0; spin < 200; spin++) std::atomic_signal_fence(std::memory_order_seq_cst);
        ::unlink(w.at.c_str());
        ::rename(w.hold.c_str(), w.at.c_str());
      }
    }
  });
  int copied = 0, failed = 0, leaked = 0;
  Client c;
  c.Src = "file://" + tree + "//sub";
  c.Dst = s / "dst";
  c.Mode = ModeDir;
  for (int round = 0; round < 400; round++) {
    base::Error err = c.Get();
    (err ? failed : copied)++;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(s / "dst", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink(ec)) {
        EXPECT_EQ(fs::read_symlink(it->path()).string().rfind("/", 0), std::string::npos) << it->path();
      } else if (it->is_regular_file(ec) && ReadFile(it->path().string()) != "inside") {
        leaked++;
        ADD_FAILURE() << "round " << round << ": " << it->path() << " holds " << ReadFile(it->path().string());
      }
    }
  }
  stop = true;
  racer.join();
  EXPECT_EQ(leaked, 0);
  std::printf("rounds copied: %d, refused: %d, outside files brought: %d\n", copied, failed, leaked);
}

}  // namespace
}  // namespace sourcefetch
