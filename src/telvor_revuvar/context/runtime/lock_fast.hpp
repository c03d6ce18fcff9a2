// Taking and giving back a context's `_lock` without the method call, when it is exactly the
// interpreter's own lock type and free.
// Relies on: the private layout of `_thread.lock` (see lock_fast.cpp).
// Falls back to: the lock's acquire() and release() calls.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// Takes `lock` at once when it is exactly a `_thread.lock` that is free; false leaves it to the
// caller's `acquire()` call (another type, a held lock that must be waited for, or a layout
// that did not pass the probe).
bool try_acquire_fast(PyObject* lock);

// Gives back a lock taken by try_acquire_fast, as its own release() would while it is held.
// False when code run meanwhile has already released it: the caller's `release()` call then
// reports that, and the thread lock is not given back a second time.
bool release_fast(PyObject* lock);

// Whether the lock layout passed its check, and whether its handle passed as a semaphore.
bool lock_fast_known();
bool lock_fast_semaphore();

} // namespace tv
