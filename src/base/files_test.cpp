#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_;
};

// Whatever the path names, the read ends at once: a FIFO without a writer,
// a device that never ends, a directory and a symbolic link are refused by
// what they are, a large file by its size, each error naming the path.
TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotAFile) {
  std::ofstream(Path("small")) << "abcd";
  std::ofstream(Path("large")) << "abcdefgh";
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("small").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    ReadFileOptions opts;
    std::string want;  // the content, or the error's text
    bool ok;
  };
  std::vector<Case> cases = {
      {Path("small"), {}, "abcd", true},
      {Path("link"), {}, "abcd", true},
      {Path("large"), {.cut_at_limit = true}, "abcd", true},
      {Path("large"), {}, "read " + Path("large") + ": larger than 4 bytes", false},
      {Path("missing"), {}, "open " + Path("missing") + ": No such file or directory", false},
      {Path("fifo"), {}, "open " + Path("fifo") + ": not a regular file", false},
      {"/dev/zero", {.cut_at_limit = true}, "open /dev/zero: not a regular file", false},
      {Path("dir"), {}, "read " + Path("dir") + ": Is a directory", false},
      {Path("link"), {.no_follow = true}, "open " + Path("link") + ": is a symbolic link", false},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path, 4, c.opts);
    ASSERT_EQ(r.ok(), c.ok) << c.path << ": " << (r.ok() ? *r : r.error().Message());
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want) << c.path;
  }
  EXPECT_TRUE(Is(ReadRegularFile(Path("missing"), 4).error(), ErrNotExist));
  EXPECT_FALSE(Is(ReadRegularFile(Path("fifo"), 4).error(), ErrNotExist));
}

TEST_F(FilesTest, MkdirAll) {
  EXPECT_FALSE(MkdirAll(Path("a/b/c/"), 0755));
  struct stat st;
  ASSERT_EQ(stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(Path("a/b"), 0755));  // already there
  std::ofstream(Path("file")) << "x";
  EXPECT_EQ(MkdirAll(Path("file/sub"), 0755).Message(), "mkdir " + Path("file") + ": Not a directory");
}

}  // namespace
}  // namespace base
