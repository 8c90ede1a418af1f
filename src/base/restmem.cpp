#include "base/restmem.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The whole of a /proc file (their sizes are not known in advance).
std::string ReadProcFile(const char* name) {
  std::string out;
  FILE* f = std::fopen(name, "re");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A private read-only mapping of the file, with the sizes that tell whether
// it holds a page of its own: -1 for a line the kernel did not give.
struct Mapping {
  unsigned long start = 0, end = 0;
  long rss_kb = -1, anonymous_kb = -1, swap_kb = -1;

  // Every page of it is the file's: none was ever written. A written page of
  // a private mapping is the process's own copy, counted under Anonymous
  // while resident and under Swap once swapped out. (Private_Dirty tells
  // nothing more: it also counts pages of the file itself that are dirty in
  // the page cache, as a program just written is.)
  bool OnlyFilePages() const { return anonymous_kb == 0 && swap_kb == 0; }
};

bool Field(std::string_view line, std::string_view name, long* kb) {
  if (line.substr(0, name.size()) != name) return false;
  std::string rest(line.substr(name.size()));
  return std::sscanf(rest.c_str(), " %ld kB", kb) == 1;
}

}  // namespace

std::vector<ReleasableMapping> ReleasableMappings(std::string_view smaps, const std::string& path, size_t page_size) {
  std::vector<Mapping> found;
  Mapping* cur = nullptr;
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    // A mapping's first line: "start-end perms offset dev inode path".
    unsigned long a = 0, b = 0;
    char perms[8] = {0};
    int path_at = 0;
    std::string text(line);
    if (std::sscanf(text.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path_at) >= 3 && path_at > 0 &&
        std::strlen(perms) == 4) {
      std::string file = text.substr(static_cast<size_t>(path_at));
      while (!file.empty() && file.back() == ' ') file.pop_back();
      cur = nullptr;
      if (file == path && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p') {
        found.push_back(Mapping{a, b});
        cur = &found.back();
      }
      continue;
    }
    if (cur == nullptr) continue;
    long kb = 0;
    if (Field(line, "Rss:", &kb)) cur->rss_kb = kb;
    else if (Field(line, "Anonymous:", &kb)) cur->anonymous_kb = kb;
    else if (Field(line, "Swap:", &kb)) cur->swap_kb = kb;
  }
  std::vector<ReleasableMapping> out;
  for (const Mapping& m : found) {
    if (!m.OnlyFilePages() || m.rss_kb <= 0) continue;
    if (page_size == 0 || m.start % page_size != 0 || m.end % page_size != 0 || m.end <= m.start) continue;
    out.push_back({m.start, m.end, static_cast<size_t>(m.rss_kb) * 1024});
  }
  return out;
}

size_t ReleaseReadOnlyMappings(const std::string& path) {
  size_t out = 0;
  if (path.empty()) return out;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const ReleasableMapping& m : ReleasableMappings(ReadProcFile("/proc/self/smaps"), path, page)) {
    if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) out += m.resident_bytes;
  }
  return out;
}

ReleasedMemory ReleaseStartUpMemory() {
  ReleasedMemory out;
  out.heap_trimmed = malloc_trim(0) == 1;
  out.code_bytes = ReleaseReadOnlyMappings(ExecutablePath());
  return out;
}

namespace {
constexpr size_t kMinFreeToReturn = 4u << 20;
constexpr size_t kStillBytes = 1u << 20;  // counts moving less than this hold still
constexpr int kIdleCPUShare = 20;         // idle: below 1/20 of a processor
constexpr auto kIdleBeforeReturn = 2 * IdleMemoryReturner::kIdleCheckInterval;  // two quiet checks in a row
constexpr auto kMinReturnInterval = std::chrono::seconds(5);

size_t Moved(size_t a, size_t b) { return a > b ? a - b : b - a; }

std::chrono::steady_clock::duration ProcessCPU() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec));
}
}  // namespace

bool IdleMemoryReturner::Idle(Counts before, Counts now, Duration cpu, Duration between) {
  return Moved(before.in_use, now.in_use) < kStillBytes && Moved(before.free, now.free) < kStillBytes &&
         cpu * kIdleCPUShare < between;
}

bool IdleMemoryReturner::Due(Counts now, Duration idle_for) {
  return now.free >= kMinFreeToReturn && idle_for >= kIdleBeforeReturn;
}

IdleMemoryReturner::Counts IdleMemoryReturner::Current() {
  struct mallinfo2 mi = mallinfo2();
  return Counts{mi.uordblks + mi.hblkhd, mi.fordblks};
}

bool IdleMemoryReturner::Step(Counts now, Duration cpu_total, TimePoint t) {
  if (!checked_) {
    // Nothing to compare with yet: idle from here at the earliest.
    checked_ = true;
    idle_since_ = t;
  } else if (!Idle(last_, now, cpu_total - last_cpu_, t - last_at_)) {
    // A load: what it leaves free may go back once it has passed.
    idle_since_ = t;
    returned_ = false;
  }
  last_ = now;
  last_cpu_ = cpu_total;
  last_at_ = t;
  if (returned_ || !Due(now, t - idle_since_)) return false;
  if (last_return_ != TimePoint{} && t - last_return_ < kMinReturnInterval) return false;
  returned_ = true;
  last_return_ = t;
  return true;
}

bool IdleMemoryReturner::Check() {
  if (!Step(Current(), ProcessCPU(), std::chrono::steady_clock::now())) return false;
  malloc_trim(0);
  // What giving back changed (the top of a heap) is no load's doing.
  last_ = Current();
  last_cpu_ = ProcessCPU();
  return true;
}

size_t ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || base == nullptr) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The stack grows down from base + size. Everything below this frame,
  // less a page for this call's own locals and the call that gives it back
  // (and a signal handler's first frames), is unused. (The frame's address,
  // not a local's: a sanitizer may keep locals elsewhere.)
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto lo = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  if (sp < lo + 2 * page || sp > reinterpret_cast<uintptr_t>(base) + size) return 0;
  const uintptr_t hi = (sp - page) & ~(page - 1);
  if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) != 0) return 0;
  return hi - lo;
}

std::optional<std::string> ThreadCacheTunables(const char* current, bool raised_rights) {
  if (raised_rights) return std::nullopt;
  const std::string setting = "glibc.malloc.tcache_max=" + std::to_string(kThreadCacheMaxBytes);
  if (current == nullptr || *current == '\0') return setting;
  if (std::strstr(current, "glibc.malloc.tcache_") != nullptr) return std::nullopt;
  return std::string(current) + ":" + setting;
}

namespace {
// Set in the environment of the program started again, to the name it was
// started under; taken out again at once.
constexpr char kStartedAgain[] = "TRESK_STARTED_AGAIN_AS";
}  // namespace

bool RunsAsItsOwnFile() {
  struct stat exe{};
  if (::stat("/proc/self/exe", &exe) != 0) return false;
  const auto here = reinterpret_cast<uintptr_t>(&RunsAsItsOwnFile);
  const std::string maps = ReadProcFile("/proc/self/maps");
  std::string_view rest = maps;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // "start-end perms offset major:minor inode path"
    unsigned long a = 0, b = 0, inode = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu", &a, &b, &major, &minor, &inode) != 5) continue;
    if (here < a || here >= b) continue;
    return inode == exe.st_ino && major == ::major(exe.st_dev) && minor == ::minor(exe.st_dev);
  }
  return false;
}

void LimitThreadCaches(char** argv) {
  if (const char* name = std::getenv(kStartedAgain)) {
    // Started again by the code below: under the name it was started with
    // (the kernel names a program after the file it was started from,
    // /proc/self/exe here), and with nothing of ours left in the
    // environment.
    const std::string was(name);
    ::unsetenv(kStartedAgain);
    if (!was.empty()) ::prctl(PR_SET_NAME, was.c_str(), 0, 0, 0);
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  auto tunables = ThreadCacheTunables(current, getauxval(AT_SECURE) != 0);
  if (!tunables || !RunsAsItsOwnFile()) return;
  char name[17] = {0};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  const std::optional<std::string> before = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), /*overwrite=*/1) != 0) return;
  if (::setenv(kStartedAgain, name, /*overwrite=*/1) == 0) {
    // The same program, arguments and environment; the same process.
    ::execv("/proc/self/exe", argv);
  }
  // Not started again (no /proc, say): the C library's defaults stand, and
  // nothing this program starts inherits a setting it did not run with.
  ::unsetenv(kStartedAgain);
  if (before) ::setenv("GLIBC_TUNABLES", before->c_str(), /*overwrite=*/1);
  else ::unsetenv("GLIBC_TUNABLES");
}

void CapAllocatorArenas(int n) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "arena_max") != nullptr) return;
  mallopt(M_ARENA_MAX, n);
}

}  // namespace base
