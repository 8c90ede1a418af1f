// Handing memory that only start-up needed back to the system.
#pragma once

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

}  // namespace base
