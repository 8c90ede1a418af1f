/*
 * Defines the lock and semaphore errors as shared objects, one per condition. Callers can
 * recognize them with base::Is, even after wrapping, so they need not compare message texts.
 */
#include "pellux/api/api.h"

namespace pellux::api {

const base::Error ErrLockHeld = base::New("Lock already held");
const base::Error ErrLockNotHeld = base::New("Lock not held");
const base::Error ErrLockInUse = base::New("Lock in use");
const base::Error ErrLockConflict = base::New("Existing key does not match lock use");
const base::Error ErrSemaphoreHeld = base::New("Semaphore already held");
const base::Error ErrSemaphoreNotHeld = base::New("Semaphore not held");
const base::Error ErrSemaphoreInUse = base::New("Semaphore in use");
const base::Error ErrSemaphoreConflict = base::New("Existing key does not match semaphore use");

}  // namespace pellux::api
