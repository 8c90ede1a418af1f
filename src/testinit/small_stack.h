// Runs a test's body on a thread of a given stack size, as a component that
// makes its own threads (or a platform with small default stacks) would run
// the code under test.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace testinit {

inline void RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  const int err = pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(th, nullptr);
}

}  // namespace testinit
