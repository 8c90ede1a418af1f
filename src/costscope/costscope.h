// What one piece of work costs, measured where it is spent: the memory it
// allocates and the time it takes, against limits that its caller sets.
//
// A Scope is opened on a thread for the life of the object. While it is open,
// the program's allocation functions (operator new and delete in all their
// forms, replaced in costscope.cpp, and GMP's and MPFR's, installed through
// mp_set_memory_functions) add and subtract the real size of each block
// (malloc_usable_size) to the scope's count:
//  - an operator new that would take the count past the limit throws
//    MemoryLimitExceeded (a std::bad_alloc) before it allocates; its nothrow
//    forms return null;
//  - C code (GMP, MPFR) cannot be unwound by an exception: its blocks are
//    always given, and an overrun is seen by the next operator new or
//    Check() on the thread.
// Check() also looks at the clock and throws TimeLimitExceeded once the
// scope's deadline has passed; code that loops over work calls it on each
// round. The clock is the thread's processor time: what bounds the work of
// the scope whatever else the machine is doing. Reading it is a system call,
// so Check() reads it every kChecksPerClockRead calls.
//
// Outside a scope the allocation functions cost one thread-local test. Each
// thread has its own scopes; a block allocated in one thread's scope and
// freed on another thread is subtracted there (the configuration decoder,
// the one user, runs on one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <new>

namespace costscope {

// How many calls of Check() read the clock once.
inline constexpr int kChecksPerClockRead = 32;

// Thrown by operator new, or by Check(), once a scope's memory limit is
// passed.
class MemoryLimitExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory limit of the scope exceeded"; }
};

// Thrown by Check() once a scope's deadline has passed.
class TimeLimitExceeded : public std::exception {
 public:
  const char* what() const noexcept override { return "time limit of the scope exceeded"; }
};

// No limit.
inline constexpr uint64_t kUnlimited = UINT64_MAX;

class Scope {
 public:
  // Opens a scope that may hold memoryLimit bytes at once and may take
  // timeLimit of the thread's processor time. A scope opened inside another
  // is held to what the outer one has left of both; when it closes, what it
  // still holds is counted to the outer one.
  explicit Scope(uint64_t memoryLimit = kUnlimited,
                 std::chrono::nanoseconds timeLimit = std::chrono::nanoseconds::max());
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Bytes allocated in this scope (and the scopes it enclosed) and not yet
  // freed; frees of blocks older than the scope count too, so this may be
  // negative.
  int64_t Used() const { return used_; }
  // The most Used() has been.
  int64_t Peak() const { return peak_; }
  // How many blocks were allocated.
  uint64_t Allocations() const { return allocations_; }
  uint64_t Limit() const { return limit_; }
  // Whether the limit was passed (an allocation refused, or C code's blocks
  // given past it).
  bool MemoryPassed() const { return passed_; }
  // Whether the deadline has passed (reads the clock).
  bool TimePassed() const;

  // The allocator's side; not for callers.
  struct Internal;

 private:
  friend struct Internal;
  int64_t used_ = 0;
  int64_t peak_ = 0;
  uint64_t allocations_ = 0;
  uint64_t limit_;
  bool passed_ = false;
  int checksToClockRead_ = kChecksPerClockRead;
  int64_t deadline_;  // thread processor time, in nanoseconds
  Scope* outer_;
  int64_t outerUsedAtOpen_ = 0;
};

// Whether a scope is open on this thread.
bool Open();

// Throws MemoryLimitExceeded when the innermost scope of this thread has
// passed its memory limit, TimeLimitExceeded when its deadline has passed;
// nothing without a scope.
void Check();

// For tests of what code does when it meets its limits at any point of its
// work. While one is open on a thread, the allocations made in that
// thread's scopes (operator new's in all forms and GMP's, in the order they
// are asked for, from 1) and its calls of Check() are numbered:
//  - allocation number failAllocation passes the memory limit of its scope
//    as it is asked for: operator new refuses it as it refuses one past the
//    limit (so that every later one in the scope is refused too), and a
//    block of C code is given and marks the scope;
//  - at check number failCheck the scope's deadline has just passed: that
//    check throws TimeLimitExceeded, and so does the scope's next clock
//    reading.
// 0 fails nothing, so that a first run counts how many there are and a
// test can then fail each one in turn. Allocations and checks outside any
// scope are neither numbered nor failed.
class FailureInjection {
 public:
  explicit FailureInjection(uint64_t failAllocation = 0, uint64_t failCheck = 0);
  ~FailureInjection();
  FailureInjection(const FailureInjection&) = delete;
  FailureInjection& operator=(const FailureInjection&) = delete;

  // How many allocations and checks were numbered so far.
  uint64_t Allocations() const { return allocations_; }
  uint64_t Checks() const { return checks_; }

 private:
  friend struct Scope::Internal;
  uint64_t failAllocation_;
  uint64_t failCheck_;
  uint64_t allocations_ = 0;
  uint64_t checks_ = 0;
  FailureInjection* outer_;
};

}  // namespace costscope
