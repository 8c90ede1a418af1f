#include "tempdirs/tempdirs.h"

#include <gtest/gtest.h>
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
