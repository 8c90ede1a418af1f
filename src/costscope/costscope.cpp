#include "costscope/costscope.h"

#include <gmp.h>
#include <malloc.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace costscope {
namespace {

// What a block takes beside what malloc_usable_size reports: the C
// library's word in front of it.
constexpr int64_t kBlockHeader = sizeof(size_t);

// The size a block takes in memory.
int64_t blockBytes(void* p) { return static_cast<int64_t>(malloc_usable_size(p)) + kBlockHeader; }

// The innermost open scope of this thread: the one test every allocation
// makes.
constinit thread_local Scope* tlsScope = nullptr;

// The failure injection open on this thread (tests only), or null.
constinit thread_local FailureInjection* tlsInjection = nullptr;

}  // namespace

struct Scope::Internal {
  // Numbers one allocation in s for an open failure injection, and marks s
  // as passed when it is the one to fail.
  static void numberAllocation(Scope* s) {
    FailureInjection* f = tlsInjection;
    if (f && ++f->allocations_ == f->failAllocation_) s->passed_ = true;
  }

  static void add(Scope* s, int64_t bytes) {
    s->used_ += bytes;
    if (s->used_ > s->peak_) s->peak_ = s->used_;
  }

  // Whether n more bytes may be allocated in s. Past the limit the answer is
  // no, except while an exception unwinds the stack: a destructor that
  // allocates then must not throw, so its block is given and the scope stays
  // marked as passed.
  static bool mayTake(Scope* s, size_t n) {
    numberAllocation(s);
    const bool over = s->passed_ || static_cast<uint64_t>(s->used_ < 0 ? 0 : s->used_) + n > s->limit_ ||
                      n > s->limit_;
    if (!over) return true;
    s->passed_ = true;
    return std::uncaught_exceptions() > 0;
  }

  static void counted(Scope* s, void* p) {
    s->allocations_++;
    add(s, blockBytes(p));
  }

  // C code's blocks are always given; one past the limit marks the scope,
  // and the next check in C++ code throws.
  static void countedC(Scope* s, void* p, int64_t before) {
    numberAllocation(s);
    if (before == 0) s->allocations_++;
    add(s, blockBytes(p) - before);
    if (s->used_ > 0 && static_cast<uint64_t>(s->used_) > s->limit_) s->passed_ = true;
  }

  static void freed(Scope* s, void* p) { add(s, -blockBytes(p)); }

  static void check(Scope* s) {
    if (s->passed_) throw MemoryLimitExceeded();
    if (FailureInjection* f = tlsInjection; f && ++f->checks_ == f->failCheck_) {
      s->deadline_ = 0;
      s->checksToClockRead_ = 1;
      throw TimeLimitExceeded();
    }
    if (--s->checksToClockRead_ > 0) return;
    s->checksToClockRead_ = kChecksPerClockRead;
    if (s->TimePassed()) throw TimeLimitExceeded();
  }
};

namespace {

using In = Scope::Internal;

void* plainAlloc(size_t n) {
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* plainAlignedAlloc(size_t n, size_t align) {
  if (align < sizeof(void*)) align = sizeof(void*);
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, align, n) == 0) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

[[gnu::noinline]] void* scopedAlloc(Scope* s, size_t n, size_t align) {
  if (!In::mayTake(s, n)) throw MemoryLimitExceeded();
  void* p = align ? plainAlignedAlloc(n, align) : plainAlloc(n);
  In::counted(s, p);
  return p;
}

[[gnu::noinline]] void* scopedAllocNothrow(Scope* s, size_t n, size_t align) noexcept {
  if (!In::mayTake(s, n)) return nullptr;
  void* p = nullptr;
  try {
    p = align ? plainAlignedAlloc(n, align) : plainAlloc(n);
  } catch (...) {
    return nullptr;
  }
  In::counted(s, p);
  return p;
}

inline void* allocate(size_t n, size_t align) {
  if (n == 0) n = 1;
  if (Scope* s = tlsScope) [[unlikely]]
    return scopedAlloc(s, n, align);
  return align ? plainAlignedAlloc(n, align) : plainAlloc(n);
}

inline void* allocateNothrow(size_t n, size_t align) noexcept {
  if (n == 0) n = 1;
  if (Scope* s = tlsScope) [[unlikely]]
    return scopedAllocNothrow(s, n, align);
  try {
    return align ? plainAlignedAlloc(n, align) : plainAlloc(n);
  } catch (...) {
    return nullptr;
  }
}

inline void release(void* p) noexcept {
  if (!p) return;
  if (Scope* s = tlsScope) [[unlikely]]
    In::freed(s, p);
  std::free(p);
}

// GMP's and MPFR's allocation functions. GMP does not let them fail: like
// GMP's own, they end the process when the C library has no memory left.
[[noreturn]] void gmpOutOfMemory(size_t n) {
  std::fprintf(stderr, "GNU MP: Cannot allocate memory (size=%zu)\n", n);
  std::abort();
}

void* gmpAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) gmpOutOfMemory(n);
  if (Scope* s = tlsScope) [[unlikely]]
    In::countedC(s, p, 0);
  return p;
}

void* gmpRealloc(void* old, size_t, size_t n) {
  Scope* s = tlsScope;
  const int64_t before = s && old ? blockBytes(old) : 0;
  void* p = std::realloc(old, n ? n : 1);
  if (!p) gmpOutOfMemory(n);
  if (s) [[unlikely]]
    In::countedC(s, p, before);
  return p;
}

void gmpFree(void* p, size_t) { release(p); }

// Installed before main, so that every number is allocated and freed by the
// same functions (both these and GMP's defaults take their blocks from the
// C library's malloc, so a block made before is freed here just as well).
struct InstallGmpFunctions {
  InstallGmpFunctions() { mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree); }
} installGmpFunctions;

// The thread's processor time so far, in nanoseconds.
int64_t threadTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t deadlineAfter(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::max()) return INT64_MAX;
  const int64_t now = threadTime();
  if (d.count() >= INT64_MAX - now) return INT64_MAX;
  return now + d.count();
}

}  // namespace

Scope::Scope(uint64_t memoryLimit, std::chrono::nanoseconds timeLimit)
    : limit_(memoryLimit), deadline_(deadlineAfter(timeLimit)), outer_(tlsScope) {
  if (outer_) {
    outerUsedAtOpen_ = outer_->used_;
    const uint64_t outerLeft =
        outer_->used_ <= 0 ? outer_->limit_
        : static_cast<uint64_t>(outer_->used_) >= outer_->limit_ ? 0
                                                                 : outer_->limit_ - static_cast<uint64_t>(outer_->used_);
    if (outerLeft < limit_) limit_ = outerLeft;
    if (outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
  }
  tlsScope = this;
}

Scope::~Scope() {
  tlsScope = outer_;
  if (!outer_) return;
  if (outerUsedAtOpen_ + peak_ > outer_->peak_) outer_->peak_ = outerUsedAtOpen_ + peak_;
  In::add(outer_, used_);
  outer_->allocations_ += allocations_;
  if (outer_->used_ > 0 && static_cast<uint64_t>(outer_->used_) > outer_->limit_) outer_->passed_ = true;
}

FailureInjection::FailureInjection(uint64_t failAllocation, uint64_t failCheck)
    : failAllocation_(failAllocation), failCheck_(failCheck), outer_(tlsInjection) {
  tlsInjection = this;
}

FailureInjection::~FailureInjection() { tlsInjection = outer_; }

bool Scope::TimePassed() const { return deadline_ != INT64_MAX && threadTime() >= deadline_; }

bool Open() { return tlsScope != nullptr; }

void Check() {
  Scope* s = tlsScope;
  if (!s) return;
  In::check(s);
}

}  // namespace costscope

// The program's allocation functions: the C library's malloc and free, with
// the count of the thread's open scope kept beside them. Every form is
// replaced, so that each block is freed by the function family that made it
// (the sanitizers see malloc and free on both sides).
void* operator new(size_t n) { return costscope::allocate(n, 0); }
void* operator new[](size_t n) { return costscope::allocate(n, 0); }
void* operator new(size_t n, std::align_val_t al) { return costscope::allocate(n, static_cast<size_t>(al)); }
void* operator new[](size_t n, std::align_val_t al) { return costscope::allocate(n, static_cast<size_t>(al)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return costscope::allocateNothrow(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return costscope::allocateNothrow(n, 0); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return costscope::allocateNothrow(n, static_cast<size_t>(al));
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return costscope::allocateNothrow(n, static_cast<size_t>(al));
}
void operator delete(void* p) noexcept { costscope::release(p); }
void operator delete[](void* p) noexcept { costscope::release(p); }
void operator delete(void* p, size_t) noexcept { costscope::release(p); }
void operator delete[](void* p, size_t) noexcept { costscope::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { costscope::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { costscope::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { costscope::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { costscope::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { costscope::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { costscope::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { costscope::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { costscope::release(p); }
