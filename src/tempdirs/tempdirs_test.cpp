#include "tempdirs/tempdirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tempdirs {
namespace {

namespace fs = std::filesystem;

TEST(Dir, PrivateDirectoryAndAPathThatDoesNotExist) {
  auto parent = fs::temp_directory_path() / ("tempdirs-test-" + std::to_string(getpid()));
  fs::create_directories(parent);
  auto a = Dir(parent.string(), "getter");
  auto b = Dir(parent.string(), "getter");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  fs::path dir = a->closer->Path();
  EXPECT_EQ(fs::path(a->path), dir / "temp");
  EXPECT_NE(a->closer->Path(), b->closer->Path());
  EXPECT_EQ(dir.parent_path(), parent);
  EXPECT_EQ(dir.filename().string().rfind("getter", 0), 0u);
  EXPECT_FALSE(fs::exists(a->path));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Close removes everything under the directory, but not what a link inside points at.
  fs::create_directories(dir / "temp" / "sub");
  std::ofstream(dir / "temp" / "sub" / "f") << "x";
  fs::path outside = parent / "keep";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir / "link");
  ASSERT_FALSE(a->closer->Close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(a->closer->Close());

  // A closer that goes out of scope removes its directory too.
  fs::path bdir = b->closer->Path();
  b->closer.reset();
  EXPECT_FALSE(fs::exists(bdir));
  fs::remove_all(parent);
}

// Lowers the soft limit of open descriptors for the scope.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedFdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// Builds under dir a chain of depth directories named "a" with a file at the
// bottom and, halfway down, a link to outside; paths that deep are longer
// than the system takes, so the chain is walked from descriptors.
void DeepChain(const fs::path& dir, int depth, const fs::path& outside) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(mkdirat(fd, "a", 0755), 0) << i;
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0) << i;
    close(fd);
    fd = next;
    if (i == depth / 2) {
      ASSERT_EQ(symlinkat(outside.c_str(), fd, "link"), 0);
    }
  }
  int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);
}

// A tree far deeper than the descriptor limit is removed with all under it,
// by the closer and by RemoveTree, and what a link in it points at stays.
TEST(Dir, DeepTreesAreRemovedWithinTheDescriptorLimit) {
  auto parent = fs::temp_directory_path() / ("tempdirs-deep-" + std::to_string(getpid()));
  fs::create_directories(parent);
  fs::path outside = parent / "keep";
  std::ofstream(outside) << "keep";
  auto t = Dir(parent.string(), "getter");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  fs::path dir = t->closer->Path();
  DeepChain(dir, 20000, outside);
  fs::path other = parent / "other";
  fs::create_directories(other / "wide");
  for (int i = 0; i < 100; i++) std::ofstream(other / "wide" / std::to_string(i)) << i;
  DeepChain(other, 1500, outside);
  {
    ScopedFdLimit limit(64);
    base::Error err = t->closer->Close();
    EXPECT_FALSE(err) << err.Message();
    err = RemoveTree(other.string());
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(outside));

  // A single file, a link (not what it points at) and a missing path.
  fs::create_symlink(outside, parent / "l");
  EXPECT_FALSE(RemoveTree((parent / "l").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "l")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(RemoveTree((parent / "missing").string()));
  EXPECT_FALSE(RemoveTree(outside.string()));
  EXPECT_FALSE(fs::exists(outside));
  fs::remove_all(parent);
}

TEST(Dir, SystemTemporaryDirectoryWhenParentIsEmpty) {
  auto t = Dir("", "getter");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const char* env = std::getenv("TMPDIR");
  fs::path want = env && *env ? fs::path(env) : fs::path("/tmp");
  EXPECT_EQ(fs::path(t->closer->Path()).parent_path(), want);
}

TEST(Dir, Failures) {
  auto missing = Dir("/nonexistent-tempdirs-parent", "getter");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "mkdirtemp /nonexistent-tempdirs-parent/getter*: No such file or directory");
  auto sep = Dir("", "a/b");
  ASSERT_FALSE(sep.ok());
  EXPECT_EQ(sep.error().Message(), "mkdirtemp a/b: pattern contains path separator");
}

}  // namespace
}  // namespace tempdirs
