// Counts the heap of a test or benchmark program: the live bytes, their
// peak, all bytes ever taken and the blocks taken, each block at the size the C library gives
// it. Including this header replaces the program's global operator new and
// delete: include it in exactly one source file of the program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testinit::heap {

inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};
inline std::atomic<int64_t> taken{0};
inline std::atomic<int64_t> blocks{0};

inline void* Take(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  taken.fetch_add(size, std::memory_order_relaxed);
  blocks.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void Give(void* p) {
  if (!p) return;
  live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// The peak of the live bytes above what was live before, while fn runs.
template <class F>
int64_t PeakDuring(F&& fn) {
  const int64_t before = live.load();
  peak.store(before);
  fn();
  return peak.load() - before;
}

// The bytes taken while fn runs (whatever was given back).
template <class F>
int64_t TakenDuring(F&& fn) {
  const int64_t before = taken.load();
  fn();
  return taken.load() - before;
}

// The blocks taken while fn runs (whatever was given back).
template <class F>
int64_t BlocksDuring(F&& fn) {
  const int64_t before = blocks.load();
  fn();
  return blocks.load() - before;
}

}  // namespace testinit::heap

void* operator new(size_t n) { return testinit::heap::Take(n); }
void* operator new[](size_t n) { return testinit::heap::Take(n); }
void operator delete(void* p) noexcept { testinit::heap::Give(p); }
void operator delete[](void* p) noexcept { testinit::heap::Give(p); }
void operator delete(void* p, size_t) noexcept { testinit::heap::Give(p); }
void operator delete[](void* p, size_t) noexcept { testinit::heap::Give(p); }
