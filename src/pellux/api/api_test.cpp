/*
 * Checks each shared error's text, that it starts without causes, and that base::Is still finds it
 * after wrapping.
 */
#include "pellux/api/api.h"

#include <gtest/gtest.h>

namespace pellux::api {
namespace {

TEST(Errors, TextsAndIdentity) {
  struct {
    // A reference, so the checks run on the global objects themselves.
    const base::Error& err;
    std::string text;
  } cases[] = {
      {ErrLockHeld, "Lock already held"},
      {ErrLockNotHeld, "Lock not held"},
      {ErrLockInUse, "Lock in use"},
      {ErrLockConflict, "Existing key does not match lock use"},
      {ErrSemaphoreHeld, "Semaphore already held"},
      {ErrSemaphoreNotHeld, "Semaphore not held"},
      {ErrSemaphoreInUse, "Semaphore in use"},
      {ErrSemaphoreConflict, "Existing key does not match semaphore use"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(c.err.Causes().empty());
    EXPECT_TRUE(base::Is(base::Wrap("acquire: " + c.text, c.err), c.err));
  }
  // Counterpart to the loop: base::Is must also tell different errors apart.
  EXPECT_FALSE(base::Is(ErrLockHeld, ErrSemaphoreHeld));
}

}  // namespace
}  // namespace pellux::api
