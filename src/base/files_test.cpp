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

// Every cap reads what it allows, the largest ones included: a cap of
// SIZE_MAX means no cap, not an empty text.
TEST_F(FilesTest, ReadRegularFileCapsAtEveryEdge) {
  const std::string big(200000, 'x');  // more than one read's buffer
  std::ofstream(Path("big")) << big;
  std::ofstream(Path("empty")) << "";
  struct Case {
    std::string name;
    size_t cap;
    bool cut;
    std::string want;  // the content, or the error's text
    bool ok;
  };
  const size_t n = big.size();
  std::vector<Case> cases = {
      {"big", SIZE_MAX, false, big, true},
      {"big", SIZE_MAX, true, big, true},
      {"big", SIZE_MAX - 1, false, big, true},
      {"big", n + 1, false, big, true},
      {"big", n, false, big, true},
      {"big", 65536, true, big.substr(0, 65536), true},
      {"big", n - 1, true, big.substr(0, n - 1), true},
      {"big", n - 1, false, "read " + Path("big") + ": larger than 199999 bytes", false},
      {"big", 0, false, "read " + Path("big") + ": larger than 0 bytes", false},
      {"big", 0, true, "", true},
      {"empty", SIZE_MAX, false, "", true},
      {"empty", 0, false, "", true},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(Path(c.name), c.cap, {.cut_at_limit = c.cut});
    ASSERT_EQ(r.ok(), c.ok) << c.name << " " << c.cap << " " << c.cut;
    EXPECT_TRUE(r.ok() ? *r == c.want : r.error().Message() == c.want)
        << c.name << " " << c.cap << " " << c.cut << ": " << (r.ok() ? std::to_string(r->size()) : r.error().Message());
  }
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
