// Handing memory that only start-up needed back to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct ReleasedMemory {
  bool heap_trimmed = false;  // the allocator gave pages back
  size_t code_bytes = 0;      // resident bytes of the program's read-only mappings dropped
};

// Called once a long-running program has started. The allocator returns the
// free pages of its heaps, and the program's own read-only mappings (code,
// constants) lose their resident pages: code that ran only while starting
// (table building, configuration, the first TLS handshake) no longer counts
// towards the process's memory, and what runs again is read back from the
// page cache on first use, as at start. A mapping holding pages of its own
// (relocated data, a debugger's breakpoints), resident or swapped out, is
// left as it is, so nothing the program wrote is ever dropped. Safe to call
// from any thread, at any time.
ReleasedMemory ReleaseStartUpMemory();

// The mapping part of it for any file: drops the resident pages of the
// process's private read-only mappings of path that hold no page of their
// own. Returns the resident bytes dropped.
size_t ReleaseReadOnlyMappings(const std::string& path);

// The choice behind it, made from the text of /proc/<pid>/smaps: the private
// read-only mappings of path, page-aligned, with resident pages, and whose
// every page is still the file's: Anonymous and Swap both given and 0 kB. A
// mapping lacking either line is kept.
struct ReleasableMapping {
  unsigned long start = 0, end = 0;
  size_t resident_bytes = 0;
};
std::vector<ReleasableMapping> ReleasableMappings(std::string_view smaps, const std::string& path, size_t page_size);

// The allocator's free memory, given back once a load has passed. Check is
// called every second or so: when the bytes in use have fallen to half
// their peak since the last return or less (the load that took them has
// ended), and the free bytes the allocator holds are as many again and at
// least 4 MiB, the allocator hands its free pages back to the system, at
// most every 5 s.
class IdleMemoryReturner {
 public:
  struct Counts {
    size_t in_use = 0;  // bytes in allocated blocks
    size_t free = 0;    // bytes the allocator holds in free blocks
  };
  // The choice, from the counts now and the peak in use since the last return.
  static bool Due(Counts now, size_t peak_in_use);
  // The allocator's counts, summed over its arenas.
  static Counts Current();
  // Returns the free memory when due; true when it did.
  bool Check();

 private:
  size_t peak_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// Caps the allocator's arenas at n, unless the operator chose (MALLOC_ARENA_MAX
// or an arena_max in GLIBC_TUNABLES). Threads beyond n share arenas: the free
// memory each arena keeps after a load is not multiplied by every thread
// that took part. Call before threads start.
void CapAllocatorArenas(int n);

}  // namespace base
