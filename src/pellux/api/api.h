// Error values of the service-networking product's client: locks and semaphores.
#pragma once

#include "base/error.h"

namespace pellux::api {

extern const base::Error ErrLockHeld;            // "Lock already held"
extern const base::Error ErrLockNotHeld;         // "Lock not held"
extern const base::Error ErrLockInUse;           // "Lock in use"
extern const base::Error ErrLockConflict;        // "Existing key does not match lock use"
extern const base::Error ErrSemaphoreHeld;       // "Semaphore already held"
extern const base::Error ErrSemaphoreNotHeld;    // "Semaphore not held"
extern const base::Error ErrSemaphoreInUse;      // "Semaphore in use"
extern const base::Error ErrSemaphoreConflict;   // "Existing key does not match semaphore use"

}  // namespace pellux::api
