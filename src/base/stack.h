// The stack the calling thread has left, for walks that recurse once per
// level of what they read or write (the codec's decoder and encoder): such a
// walk stops at the depth its thread's stack holds instead of overflowing
// it, on a thread of any stack size.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace base {

// Whether this code is built with a sanitizer that makes frames larger
// (AddressSanitizer, ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedFrames = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedFrames = true;
#else
inline constexpr bool kSanitizedFrames = false;
#endif
#else
inline constexpr bool kSanitizedFrames = false;
#endif

// The calling thread's stack: its lowest address and its size (0 and 0 when
// they cannot be found). Looked up once per thread.
struct ThreadStack {
  uintptr_t low = 0;
  size_t size = 0;
};
inline ThreadStack CurrentThreadStack() {
  thread_local ThreadStack stack = [] {
    ThreadStack s;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        s.low = reinterpret_cast<uintptr_t>(addr);
        s.size = size;
      }
      pthread_attr_destroy(&attr);
    }
    return s;
  }();
  return stack;
}

// How many more levels a walk that takes per_level bytes of stack a level
// can go from the caller's frame, keeping free below its deepest level what
// the last level's own work (an error, an allocation, an exception thrown
// and caught) may take: a quarter of the stack, at least 16 KiB and at most
// 256 KiB. SIZE_MAX when the thread's stack is unknown.
[[gnu::noinline]] inline size_t StackLevels(size_t per_level) {
  const ThreadStack stack = CurrentThreadStack();
  if (stack.size == 0) return SIZE_MAX;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const size_t reserve = std::clamp<size_t>(stack.size / 4, size_t{16} << 10, size_t{256} << 10);
  if (sp <= stack.low + reserve) return 0;
  return (sp - stack.low - reserve) / per_level;
}

}  // namespace base
