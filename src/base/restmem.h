// Handing memory that only start-up needed back to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The allocator's free memory, given back once the process is idle. Check is
// called every quarter second or so (kIdleCheckInterval). The process is idle
// while the allocator's counts hold still from one check to the next (in use
// and free each moved by less than 1 MiB) and it used less than a twentieth
// of a processor meanwhile; once it has been idle for half a second (two
// quiet checks in a row), and the allocator holds at least 4 MiB free, the
// allocator hands its free pages back to the system: half a second to three
// quarters after a load's last work. Pauses shorter than half a second
// within a load never give back.
// Memory that stays in use (the buffers of connections callers keep) does
// not hold that back. Memory is given back once per idle spell, at most
// every 5 s; a steady load moves the counts or keeps the processor busy, so
// it never returns memory it is about to take again.
class IdleMemoryReturner {
 public:
  static constexpr std::chrono::milliseconds kIdleCheckInterval{250};
  struct Counts {
    size_t in_use = 0;  // bytes in allocated blocks
    size_t free = 0;    // bytes the allocator holds in free blocks
  };
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // Whether the process was idle between two checks: the counts then and
  // now, and the processor time it used meanwhile, over the time between.
  static bool Idle(Counts before, Counts now, Duration cpu, Duration between);
  // The choice, from the counts now and how long the process has been idle.
  static bool Due(Counts now, Duration idle_for);
  // The allocator's counts, summed over its arenas.
  static Counts Current();
  // One check at t, with the counts and the processor time the process has
  // used so far: true when the free memory is to go back now.
  bool Step(Counts now, Duration cpu_total, TimePoint t);
  // Returns the free memory when due; true when it did.
  bool Check();

 private:
  bool checked_ = false;
  Counts last_{};
  Duration last_cpu_{};
  TimePoint last_at_{}, idle_since_{}, last_return_{};
  bool returned_ = false;  // given back in this idle spell
};

// Caps the allocator's arenas at n, unless the operator chose (MALLOC_ARENA_MAX
// or an arena_max in GLIBC_TUNABLES). Threads beyond n share arenas: the free
// memory each arena keeps after a load is not multiplied by every thread
// that took part. Call before threads start.
void CapAllocatorArenas(int n);

// The pages of the calling thread's stack below its current frame, touched
// by calls that have returned (a TLS handshake's, say), go back to the
// system; they come back, zeroed, when the stack grows into them again. A
// thread that will wait long (a connection's, between calls) keeps only the
// stack it is using. Returns the bytes of stack given back (resident or
// not). Cheap enough for a thread going idle, not for every call.
size_t ReleaseUnusedStack();

// Each thread keeps a small cache of the blocks it freed (up to seven of each
// size to 1032 bytes), outside the allocator's counts of free memory: nothing
// gives it back while the thread lives. A connection that a caller keeps
// open keeps its threads, and their caches grow with every load it carries
// (about 18 KB per thread after a few rounds, a fifth of the memory 128 kept
// connections hold). Blocks up to 256 bytes, the many small ones of a call,
// stay cached; larger ones go back to the allocator, free and countable.
//
// The choice is the C library's, read once as the program starts
// (glibc.malloc.tcache_max in GLIBC_TUNABLES): the program starts itself
// again with it, once, unless the operator's GLIBC_TUNABLES names a
// thread-cache setting of its own (any glibc.malloc.tcache_ entry), or the
// program was started through the dynamic loader (ld.so program ...), which
// starting again would not repeat. The program started again keeps the
// name it was started under (ps, pkill, the journal), and its environment
// is the one it was started with, GLIBC_TUNABLES aside.
// Call first thing in main, before any thread starts. Returns when nothing
// was to be done, or when starting again failed (the program then runs on
// with the C library's defaults).
void LimitThreadCaches(char** argv);

// Whether the program runs as the file the process was started from (and
// not through the dynamic loader): the mapping of this code is a mapping of
// /proc/self/exe.
bool RunsAsItsOwnFile();

// The GLIBC_TUNABLES to start with, from the current one (null when unset):
// none when it already names a thread-cache setting, or when the program
// runs with raised rights (setuid, setgid or file capabilities): the C
// library may then ignore such settings, or drop them from the environment,
// and a program started again would gain nothing, or not find the setting
// it was started with and start again without end.
std::optional<std::string> ThreadCacheTunables(const char* current, bool raised_rights);
inline constexpr size_t kThreadCacheMaxBytes = 256;

}  // namespace base
