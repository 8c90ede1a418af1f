#include "base/restmem.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

struct Mapping {
  unsigned long start = 0, end = 0;
  long rss_kb = 0, anonymous_kb = -1;
};

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The private read-only mappings of path, with their resident and anonymous
// (written, copied) sizes.
std::vector<Mapping> ReadOnlyMappings(const std::string& path) {
  std::vector<Mapping> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return out;
  char* line = nullptr;
  size_t cap = 0;
  Mapping* cur = nullptr;
  while (getline(&line, &cap, f) > 0) {
    unsigned long a = 0, b = 0;
    char perms[8] = {0};
    int path_at = 0;
    // A mapping's first line: "start-end perms offset dev inode path".
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path_at) >= 3 && path_at > 0 &&
        std::strlen(perms) == 4) {
      std::string file(line + path_at);
      while (!file.empty() && (file.back() == '\n' || file.back() == ' ')) file.pop_back();
      Mapping m;
      m.start = a;
      m.end = b;
      cur = nullptr;
      if (file == path && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p') {
        out.push_back(m);
        cur = &out.back();
      }
      continue;
    }
    if (cur == nullptr) continue;
    long kb = 0;
    if (std::sscanf(line, "Rss: %ld kB", &kb) == 1) cur->rss_kb = kb;
    else if (std::sscanf(line, "Anonymous: %ld kB", &kb) == 1) cur->anonymous_kb = kb;
  }
  std::free(line);
  std::fclose(f);
  return out;
}

}  // namespace

size_t ReleaseReadOnlyMappings(const std::string& path) {
  size_t out = 0;
  if (path.empty()) return out;
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  for (const Mapping& m : ReadOnlyMappings(path)) {
    // Only mappings whose every page is still the file's: dropping them loses
    // nothing, the next access maps the same bytes again.
    if (m.anonymous_kb != 0 || m.rss_kb <= 0) continue;
    if (m.start % page != 0 || m.end % page != 0 || m.end <= m.start) continue;
    if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0)
      out += static_cast<size_t>(m.rss_kb) * 1024;
  }
  return out;
}

ReleasedMemory ReleaseStartUpMemory() {
  ReleasedMemory out;
  out.heap_trimmed = malloc_trim(0) == 1;
  out.code_bytes = ReleaseReadOnlyMappings(ExecutablePath());
  return out;
}

}  // namespace base
