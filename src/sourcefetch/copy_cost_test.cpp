// What the subdirectory copy of a deep tree costs in memory: every heap
// block of this test program is counted (testinit/counted_heap.h), and the
// peak of the live bytes while a fetch copies a chain of directories is
// measured at two depths. Each level adds its name and what the walk keeps
// of it, so twice the depth may cost about twice the memory; a walk that
// keeps each level's whole path costs four times as much (a tree 3,000
// levels deep with 40-character names took 294 MB so).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sourcefetch/sourcefetch.h"
#include "sourcefetch/testutil.h"
#include "tempdirs/tempdirs.h"
#include "testinit/counted_heap.h"

namespace sourcefetch {
namespace {

using namespace sourcefetch::testing;

const std::string kName(40, 'd');

// Makes dir/kName/kName/... (depth levels) with a file at the bottom.
void MakeChain(const std::string& dir, int depth) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(::mkdirat(fd, kName.c_str(), 0755), 0);
    int next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(fd);
}

// The peak of the heap while a fetch copies a chain depth levels deep.
int64_t CopyPeak(const Scratch& s, int depth) {
  const std::string tree = s / ("tree-" + std::to_string(depth));
  MakeChain(tree, depth + 1);
  Client c;
  c.Src = "file://" + tree + "//" + kName;
  c.Dst = s / ("dst-" + std::to_string(depth));
  c.Mode = ModeDir;
  base::Error err;
  const int64_t peak = testinit::heap::PeakDuring([&] { err = c.Get(); });
  EXPECT_FALSE(err) << err.Message().substr(0, 300);
  EXPECT_FALSE(tempdirs::RemoveTree(c.Dst));
  EXPECT_FALSE(tempdirs::RemoveTree(tree));
  return peak;
}

TEST(CopyCost, DeepTreesTakeMemoryInLineWithTheirDepth) {
  Scratch s;
  ScopedFdLimit limit(64);
  // Warm up what the first fetch of the program sets up once.
  (void)CopyPeak(s, 10);
  const int64_t at1000 = CopyPeak(s, 1000);
  const int64_t at2000 = CopyPeak(s, 2000);
  RecordProperty("peak_bytes_1000", std::to_string(at1000));
  RecordProperty("peak_bytes_2000", std::to_string(at2000));
  std::printf("peak heap of the copy: %lld bytes at 1000 levels, %lld at 2000 (ratio %.2f)\n",
              static_cast<long long>(at1000), static_cast<long long>(at2000),
              static_cast<double>(at2000) / static_cast<double>(at1000));
  // Linear growth doubles the peak; a square one quadruples it.
  EXPECT_LT(at2000, at1000 * 3) << at1000 << " bytes at 1000 levels, " << at2000 << " at 2000";
}

}  // namespace
}  // namespace sourcefetch
