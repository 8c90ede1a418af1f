#include "base/restmem.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// One mapping as /proc/<pid>/smaps shows it; fields with a value below 0 are
// left out (as an older kernel would).
struct SmapsEntry {
  std::string range = "7f0000000000-7f0000004000";
  std::string perms = "r--p";
  std::string file = "/opt/gw/tresk-secrets-gateway";
  long rss = 16, anonymous = 0, swap = 0, private_dirty = 0;

  std::string Text() const {
    std::string t = range + " " + perms + " 00001000 fe:00 247134                     " + file + "\n";
    auto field = [&t](const char* name, long kb) {
      if (kb >= 0) t += std::string(name) + "       " + std::to_string(kb) + " kB\n";
    };
    t += "Size:                 16 kB\nKernelPageSize:        4 kB\n";
    field("Rss:", rss);
    t += "Pss:                  16 kB\nShared_Clean:          0 kB\nShared_Dirty:          0 kB\n";
    t += "Private_Clean:        16 kB\n";
    field("Private_Dirty:", private_dirty);
    field("Anonymous:", anonymous);
    t += "AnonHugePages:         0 kB\n";
    field("Swap:", swap);
    t += "SwapPss:               0 kB\nLocked:                0 kB\nVmFlags: rd mr mw me\n";
    return t;
  }
};

// Only a private read-only mapping of the program whose every page is still
// the file's is released: a page of its own, resident or swapped out, or a
// size the kernel did not report, keeps the whole mapping.
TEST(ReleaseStartUpMemory, ReleasesOnlyMappingsWithoutPagesOfTheirOwn) {
  const std::string prog = "/opt/gw/tresk-secrets-gateway";
  auto with = [](auto change) {
    SmapsEntry e;
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    SmapsEntry entry;
    bool released;
  };
  const std::vector<Case> cases = {
      {"clean constants", SmapsEntry{}, true},
      {"clean code", with([](SmapsEntry& e) { e.perms = "r-xp"; }), true},
      {"relocated page swapped out", with([](SmapsEntry& e) { e.swap = 4; }), false},
      {"relocated page resident", with([](SmapsEntry& e) { e.anonymous = 4, e.private_dirty = 4; }), false},
      {"file pages dirty in the page cache", with([](SmapsEntry& e) { e.private_dirty = 16; }), true},
      {"anonymous page", with([](SmapsEntry& e) { e.anonymous = 4; }), false},
      {"no Swap line", with([](SmapsEntry& e) { e.swap = -1; }), false},
      {"no Anonymous line", with([](SmapsEntry& e) { e.anonymous = -1; }), false},
      {"nothing resident", with([](SmapsEntry& e) { e.rss = 0; }), false},
      {"writable", with([](SmapsEntry& e) { e.perms = "rw-p"; }), false},
      {"shared", with([](SmapsEntry& e) { e.perms = "r--s"; }), false},
      {"another file", with([](SmapsEntry& e) { e.file = "/usr/lib/x86_64-linux-gnu/libc.so.6"; }), false},
      {"the program, deleted", with([](SmapsEntry& e) { e.file += " (deleted)"; }), false},
      {"not page-aligned", with([](SmapsEntry& e) { e.range = "7f0000000800-7f0000004000"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping between two others, the program's clean code among them.
    SmapsEntry before, after;
    before.range = "7f0000010000-7f0000020000";
    after.range = "7f0000030000-7f0000031000";
    after.swap = 8;
    const std::string text = before.Text() + c.entry.Text() + after.Text();
    auto got = base::ReleasableMappings(text, prog, 4096);
    std::vector<unsigned long> starts;
    for (const auto& m : got) starts.push_back(m.start);
    std::vector<unsigned long> want = {0x7f0000010000};
    if (c.released) want.push_back(0x7f0000000000);
    EXPECT_EQ(starts, want);
    if (c.released) {
      EXPECT_EQ(got.back().resident_bytes, 16u * 1024);
    }
  }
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


TEST(IdleMemoryReturner, ReturnsWhenTheLoadHasPassed) {
  using C = base::IdleMemoryReturner::Counts;
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* what;
    C now;
    size_t peak;
    bool due;
  };
  const Case cases[] = {
      {"the load has passed", {4 * MiB, 60 * MiB}, 25 * MiB, true},
      {"the load goes on", {25 * MiB, 40 * MiB}, 25 * MiB, false},
      {"in use above half the peak", {13 * MiB, 50 * MiB}, 25 * MiB, false},
      {"little free", {1 * MiB, 3 * MiB}, 25 * MiB, false},
      {"less free than in use", {10 * MiB, 8 * MiB}, 25 * MiB, false},
      {"no load yet", {4 * MiB, 5 * MiB}, 4 * MiB, false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::IdleMemoryReturner::Due(c.now, c.peak), c.due) << c.what;
}

long StatusRSSKiB() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Threads that allocate 64 MiB in small blocks, which are then freed but
// a few (scattered, as a load leaves them): the allocator keeps the memory
// in the threads' arenas, the check gives it back.
TEST(IdleMemoryReturner, GivesTheFreeMemoryOfEveryArenaBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own counts";
#endif
  base::IdleMemoryReturner r;
  EXPECT_FALSE(r.Check()) << "no load has passed";
  std::vector<std::vector<char*>> blocks(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&blocks, t] {
      for (int i = 0; i < 2048; ++i) {
        auto* b = static_cast<char*>(std::malloc(4096));
        std::memset(b, 1, 4096);
        blocks[t].push_back(b);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_FALSE(r.Check()) << "the load goes on";
  std::vector<char*> kept;
  for (auto& v : blocks) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i % 256 == 255) {
        kept.push_back(v[i]);
      } else {
        std::free(v[i]);
      }
    }
  }
  const long before = StatusRSSKiB();
  EXPECT_GE(base::IdleMemoryReturner::Current().free, size_t{48} << 20) << "the allocator keeps what was freed";
  EXPECT_TRUE(r.Check());
  const long after = StatusRSSKiB();
  EXPECT_LT(after, before - 32 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_FALSE(r.Check()) << "once given back, nothing is due";
  for (char* b : kept) std::free(b);
}

}  // namespace
