#include "base/restmem.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Resident kB of the mapping that holds addr, from /proc/self/smaps.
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
      in = a <= reinterpret_cast<unsigned long>(addr) && reinterpret_cast<unsigned long>(addr) < b;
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


// The rule, check by check (a second apart, or a quarter second as the
// gateway checks): memory goes back after half a second of idleness
// (counts still, little processor time used), whatever stays in use, and
// once per load.
TEST(IdleMemoryReturner, ReturnsOnceTheProcessIsIdle) {
  using R = base::IdleMemoryReturner;
  using C = R::Counts;
  using namespace std::chrono_literals;
  constexpr size_t MiB = 1u << 20;
  struct Check {
    C now;
    std::chrono::milliseconds cpu;  // processor time used since the check before
    bool due;
  };
  struct Case {
    const char* what;
    std::vector<Check> checks;
    std::chrono::milliseconds apart = 1000ms;
  };
  const C peak{40 * MiB, 2 * MiB}, held{40 * MiB, 30 * MiB};
  const Case cases[] = {
      {"a load passed, its peak still in use (callers keep their connections)",
       {{peak, 900ms, false}, {held, 800ms, false}, {held, 2ms, true}, {held, 1ms, false}, {held, 0ms, false}}},
      {"a load passed, most of its memory freed",
       {{peak, 900ms, false}, {{4 * MiB, 38 * MiB}, 500ms, false}, {{4 * MiB, 38 * MiB}, 3ms, true}}},
      {"counts moving by a little and a few pings",
       {{held, 0ms, false}, {{40 * MiB + 300000, 30 * MiB - 200000}, 10ms, true}}},
      {"the first check has nothing to compare with", {{held, 0ms, false}}},
      {"little free", {{{4 * MiB, 3 * MiB}, 0ms, false}, {{4 * MiB, 3 * MiB}, 0ms, false}}},
      {"a steady load: counts moving",
       {{held, 900ms, false},
        {{42 * MiB, 28 * MiB}, 900ms, false},
        {{39 * MiB, 31 * MiB}, 900ms, false},
        {{41 * MiB, 29 * MiB}, 900ms, false}}},
      {"a steady load: counts still, the processor busy",
       {{held, 900ms, false}, {held, 900ms, false}, {held, 60ms, false}, {held, 900ms, false}}},
      {"kept connections: loads that hardly move the counts, a return after each",
       {{held, 0ms, false},
        {held, 0ms, true},
        {held, 900ms, false},
        {{40 * MiB + 500000, 30 * MiB - 500000}, 900ms, false},
        {held, 900ms, false},
        {held, 900ms, false},
        {held, 0ms, true},
        {held, 0ms, false}}},
      {"the next load's memory goes back after it, not within 5 s of the last",
       {{held, 0ms, false},
        {held, 0ms, true},
        {peak, 900ms, false},
        {held, 900ms, false},
        {held, 0ms, false},
        {held, 0ms, false},
        {held, 0ms, true},
        {held, 0ms, false}}},
      {"checks a quarter second apart: back at the second quiet check after the load",
       {{peak, 200ms, false}, {held, 200ms, false}, {held, 5ms, false}, {held, 5ms, true}, {held, 0ms, false}},
       250ms},
      {"checks a quarter second apart: the load's last work trailing off holds it back",
       {{peak, 200ms, false},
        {held, 200ms, false},
        {held, 60ms, false},
        {held, 20ms, false},
        {held, 2ms, false},
        {held, 2ms, true}},
       250ms},
      {"checks a quarter second apart: a load with pauses of a quarter second never returns",
       {{held, 200ms, false},
        {held, 200ms, false},
        {held, 2ms, false},
        {held, 200ms, false},
        {held, 200ms, false},
        {held, 0ms, false},
        {held, 200ms, false},
        {held, 1ms, false},
        {held, 200ms, false}},
       250ms},
      {"checks a quarter second apart: a steady load never returns",
       {{held, 200ms, false},
        {held, 200ms, false},
        {{40 * MiB + 300000, 30 * MiB}, 100ms, false},
        {held, 30ms, false},
        {held, 150ms, false}},
       250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R r;
    auto t = std::chrono::steady_clock::time_point(100s);
    R::Duration cpu{};
    for (size_t i = 0; i < c.checks.size(); ++i) {
      cpu += c.checks[i].cpu;
      t += c.apart;
      EXPECT_EQ(r.Step(c.checks[i].now, cpu, t), c.checks[i].due) << "check " << i;
    }
  }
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

// Threads that allocate 64 MiB in small blocks, of which they free all but
// a share (scattered, as a load leaves them): the allocator keeps the freed
// memory in the threads' arenas, and the check gives it back once the
// process has been idle for a second.
// Blocks of 4 KiB, per_thread on each of 8 threads (each thread's blocks
// come from an arena of its own, or one that an ended thread left).
std::vector<char*> Allocate(int per_thread) {
  std::vector<std::vector<char*>> blocks(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&blocks, t, per_thread] {
      for (int i = 0; i < per_thread; ++i) {
        auto* b = static_cast<char*>(std::malloc(4096));
        std::memset(b, 1, 4096);
        blocks[t].push_back(b);
      }
    });
  }
  for (auto& th : ts) th.join();
  std::vector<char*> out;
  for (auto& v : blocks) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Frees all blocks but every keep_every-th, which go to kept.
void FreeAllBut(const std::vector<char*>& blocks, size_t keep_every, std::vector<char*>* kept) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % keep_every == keep_every - 1) {
      kept->push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
}

// Checks a second apart until one gives memory back (at most n).
bool CheckUntilReturned(base::IdleMemoryReturner& r, int n) {
  for (int i = 0; i < n; ++i) {
    if (r.Check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  }
  return false;
}

TEST(IdleMemoryReturner, GivesTheFreeMemoryOfEveryArenaBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own counts";
#endif
  base::IdleMemoryReturner r;
  EXPECT_FALSE(r.Check()) << "nothing to compare with yet";
  std::vector<char*> kept;
  FreeAllBut(Allocate(2048), 256, &kept);
  const long before = StatusRSSKiB();
  EXPECT_GE(base::IdleMemoryReturner::Current().free, size_t{48} << 20) << "the allocator keeps what was freed";
  EXPECT_FALSE(r.Check()) << "the counts just moved";
  ASSERT_TRUE(CheckUntilReturned(r, 5));
  const long after = StatusRSSKiB();
  EXPECT_LT(after, before - 32 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_FALSE(r.Check()) << "once given back, nothing is due";
  for (char* b : kept) std::free(b);
}

// A load whose memory mostly stays in use (the buffers of connections that
// callers keep open): the peak is held, and the memory freed beside it goes
// back all the same.
TEST(IdleMemoryReturner, GivesFreeMemoryBackWhileThePeakIsHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own counts";
#endif
  base::IdleMemoryReturner r;
  // 64 MiB that stay in use, and 32 MiB beside them that a load takes and
  // frees but a few blocks, scattered: the memory in use never falls to
  // half its peak.
  std::vector<char*> in_use = Allocate(2048);
  EXPECT_FALSE(r.Check());
  std::vector<char*> load = Allocate(1024);
  EXPECT_FALSE(r.Check()) << "the load goes on";
  std::vector<char*> more;
  FreeAllBut(load, 64, &more);
  const auto counts = base::IdleMemoryReturner::Current();
  EXPECT_GE(counts.in_use, size_t{64} << 20);
  EXPECT_GE(counts.free, size_t{28} << 20);
  const long before = StatusRSSKiB();
  ASSERT_TRUE(CheckUntilReturned(r, 5)) << "in use " << counts.in_use << ", free " << counts.free;
  const long after = StatusRSSKiB();
  EXPECT_LT(after, before - 16 * 1024) << before << " KiB before, " << after << " KiB after";
  for (char* b : in_use) std::free(b);
  for (char* b : more) std::free(b);
}

TEST(ThreadCaches, TheOperatorsOwnSettingStands) {
  struct Case {
    const char* current;
    bool raised_rights;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, false, "glibc.malloc.tcache_max=256"},
      {"", false, "glibc.malloc.tcache_max=256"},
      {"glibc.malloc.arena_max=2", false, "glibc.malloc.arena_max=2:glibc.malloc.tcache_max=256"},
      {"glibc.malloc.tcache_max=1032", false, std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", false, std::nullopt},
      {"glibc.malloc.tcache_unsorted_limit=4", false, std::nullopt},
      // The C library would drop the setting: never started again.
      {nullptr, true, std::nullopt},
      {"glibc.malloc.arena_max=2", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::ThreadCacheTunables(c.current, c.raised_rights), c.want)
        << (c.current ? c.current : "(unset)") << (c.raised_rights ? ", raised rights" : "");
  }
}

// How much the allocator's free memory grows when seven blocks of 512 bytes
// are freed: all of it when they go back to the allocator, none when the
// thread's cache keeps them.
size_t FreeGrowthOfSevenBlocks() {
  void* blocks[7];
  for (void*& b : blocks) {
    b = std::malloc(512);
    std::memset(b, 1, 512);
  }
  const size_t before = mallinfo2().fordblks;
  for (void* b : blocks) std::free(b);
  const size_t after = mallinfo2().fordblks;
  return after > before ? after - before : 0;
}

void ReportThreadCaches(bool again) {
  const char* t = std::getenv("GLIBC_TUNABLES");
  char name[17] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  std::printf("\nfreed=%zu tunables=%s again=%s name=%s env=%s\n", FreeGrowthOfSevenBlocks(), t != nullptr ? t : "(unset)",
              again ? "yes" : "no", name, std::getenv("TRESK_STARTED_AGAIN_AS") != nullptr ? "marked" : "clean");
  std::fflush(stdout);
}

// A process that StartedWith (below) started reports before the tests run,
// and ends: started again by LimitThreadCaches, or started through the
// dynamic loader (where it calls LimitThreadCaches itself).
[[maybe_unused]] const bool kThreadCachesChild = [] {
  const char* mode = std::getenv("TRESK_THREAD_CACHES_CHILD");
  if (mode == nullptr) return false;
  const bool loader = std::string_view(mode) == "loader";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  base::LimitThreadCaches(loader ? argv : nullptr);
  ReportThreadCaches(!loader);
  _exit(0);
}();

// The dynamic loader named by this program (its PT_INTERP).
std::string Interpreter() {
  std::string out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(data) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;  // the program itself comes first
      },
      &out);
  return out;
}

// The program as started by LimitThreadCaches, with GLIBC_TUNABLES as given
// (or started through the dynamic loader): what ReportThreadCaches printed.
std::string StartedWith(const char* tunables, bool through_loader = false) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const std::string loader = Interpreter();
  char path[4096] = {0};
  const ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string program_file(path, len > 0 ? static_cast<size_t>(len) : 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (tunables != nullptr) setenv("GLIBC_TUNABLES", tunables, 1);
    else unsetenv("GLIBC_TUNABLES");
    prctl(PR_SET_NAME, "cache-child", 0, 0, 0);
    std::string self = "/proc/self/exe";
    if (through_loader) {
      setenv("TRESK_THREAD_CACHES_CHILD", "loader", 1);
      std::string ld = loader, program = program_file;
      char* argv[] = {ld.data(), program.data(), nullptr};
      execv(ld.c_str(), argv);
      _exit(3);
    }
    setenv("TRESK_THREAD_CACHES_CHILD", "again", 1);
    char* argv[] = {self.data(), nullptr};
    base::LimitThreadCaches(argv);
    // Not started again: this process reports as it is.
    ReportThreadCaches(false);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.find("\nfreed=");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return "failed: " + text;
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(ThreadCaches, LargerBlocksGoBackToTheAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own counts";
#endif
  const std::string freed = "freed=" + std::to_string(7 * 528);
  // Started again with the limit, once, under its own name, with nothing of
  // ours left in its environment: the blocks are free memory the allocator
  // counts (and gives back once the process is idle).
  EXPECT_EQ(StartedWith(nullptr), freed + " tunables=glibc.malloc.tcache_max=256 again=yes name=cache-child env=clean");
  EXPECT_EQ(StartedWith("glibc.malloc.arena_max=3"),
            freed + " tunables=glibc.malloc.arena_max=3:glibc.malloc.tcache_max=256 again=yes name=cache-child env=clean");
  // The operator's own setting: not started again, and the thread's cache
  // keeps the blocks, as the C library does by default.
  EXPECT_EQ(StartedWith("glibc.malloc.tcache_count=7"),
            "freed=0 tunables=glibc.malloc.tcache_count=7 again=no name=cache-child env=clean");
  // Through the dynamic loader, which starting again would leave out: the
  // program runs on as it is.
  const std::string through = StartedWith(nullptr, /*through_loader=*/true);
  const size_t at = through.find(" tunables=");
  ASSERT_NE(at, std::string::npos) << through;
  // (The kernel names the process after the loader, as ever.)
  EXPECT_EQ(through.substr(at, through.find(" name=") - at), " tunables=(unset) again=no") << through;
  EXPECT_EQ(through.substr(through.rfind(' ')), " env=clean") << through;
}

// Touches about depth KiB of stack, a KiB a level; returns a sum of what it
// wrote, so that no level is optimized away.
__attribute__((noinline)) unsigned DeepStack(int depth) {
  volatile unsigned char frame[1024];
  for (size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<unsigned char>(depth + i);
  unsigned sum = depth > 1 ? DeepStack(depth - 1) : 0;
  // (Read after the call: the frame lives through it.)
  return sum * 31 + frame[0] + frame[512];
}

// Resident KiB of the calling thread's stack.
long StackResidentKB() { return ResidentKB(__builtin_frame_address(0)); }

TEST(ReleaseUnusedStack, KeepsOnlyTheStackInUse) {
  std::thread([] {
    const unsigned want = DeepStack(256);
    const long deep = StackResidentKB();
    EXPECT_GE(deep, 256) << "256 KiB of stack were touched";
    EXPECT_GE(base::ReleaseUnusedStack(), size_t{256} << 10);
    const long after = StackResidentKB();
    EXPECT_LE(after, 32) << deep << " KiB before";
    // The stack grows again as before, its pages zeroed.
    EXPECT_EQ(DeepStack(256), want);
    EXPECT_GE(StackResidentKB(), 256);
    base::ReleaseUnusedStack();
    EXPECT_EQ(DeepStack(16), DeepStack(16));
  }).join();
}

}  // namespace
