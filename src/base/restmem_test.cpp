#include "base/restmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Resident kB of the mapping that starts at addr, from /proc/self/smaps.
long ResidentKB(const void* addr) {
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return -1;
  char line[4096];
  bool in = false;
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long a = 0, b = 0;
    char perms[8] = {0};
    if (std::sscanf(line, "%lx-%lx %7s", &a, &b, perms) == 3) {
      in = a == reinterpret_cast<unsigned long>(addr);
      continue;
    }
    if (in && std::sscanf(line, "Rss: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

TEST(ReleaseStartUpMemory, DropsCleanReadOnlyPagesAndKeepsWrittenOnes) {
  const long page = sysconf(_SC_PAGESIZE);
  char tmpl[] = "/tmp/restmem_test.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string path = tmpl;
  std::string bytes(static_cast<size_t>(page) * 8, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  // A clean read-only mapping, every page read.
  auto* clean = static_cast<const char*>(mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(clean, MAP_FAILED);
  long sum = 0;
  for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(page)) sum += clean[i];
  EXPECT_GT(sum, 0);
  EXPECT_GT(ResidentKB(clean), 0);

  // A read-only mapping of the same file that holds a page of its own (as
  // relocated constants or a breakpoint would).
  auto* written = static_cast<char*>(mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_NE(written, MAP_FAILED);
  for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(page)) sum += written[i];
  written[0] = '!';
  ASSERT_EQ(mprotect(written, bytes.size(), PROT_READ), 0);
  const long written_before = ResidentKB(written);

  // Another file's mapping is not touched.
  EXPECT_EQ(base::ReleaseReadOnlyMappings("/nonexistent/file"), 0u);
  EXPECT_GT(ResidentKB(clean), 0);

  const size_t released = base::ReleaseReadOnlyMappings(path);
  EXPECT_EQ(released, bytes.size());
  EXPECT_EQ(ResidentKB(clean), 0);
  EXPECT_EQ(ResidentKB(written), written_before);
  EXPECT_EQ(written[0], '!');
  // The dropped pages come back with the file's bytes.
  EXPECT_EQ(std::string(clean, bytes.size()), bytes);

  munmap(const_cast<char*>(clean), bytes.size());
  munmap(written, bytes.size());
  close(fd);
  unlink(path.c_str());
}

TEST(ReleaseStartUpMemory, TheProgramRunsOnAfterwards) {
  const auto released = base::ReleaseStartUpMemory();
  // The test program's own code and constants were resident (it is running).
  EXPECT_GT(released.code_bytes, 0u);
  // Code and constants come back on use.
  std::string s = std::to_string(12345) + "-" + std::string(3, 'x');
  EXPECT_EQ(s, "12345-xxx");
  const auto again = base::ReleaseStartUpMemory();
  (void)again;
  EXPECT_EQ(std::to_string(7), "7");
}

}  // namespace
