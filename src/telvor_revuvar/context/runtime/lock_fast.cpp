// Taking and giving back a context's `_lock` without the method call.
//
// `lock.acquire()` goes through the keyword parser of the lock type, which costs more than the
// lock itself. The 3.11 lock object is a header, the thread lock handle, the weak reference list
// and a "locked" flag that `release()` checks.
//
// Relies on: that layout, private to Modules/_threadmodule.c and promised to no extension, read
// and written directly; and, where it passes, on the handle being a POSIX semaphore (as Linux
// builds make it). A probe at first use checks the layout against a real lock (its size, the
// flag after a real acquire and release, the handle taken through the public thread API), and
// the semaphore the same way.
// Falls back to: the method call for a lock of any other type, a held lock, or a failed probe;
// PyThread_acquire_lock and PyThread_release_lock when the handle is not a semaphore.
#include "runtime/lock_fast.hpp"

#include <pythread.h>
#include <semaphore.h>

namespace tv {

namespace {

struct LockMirror {
    PyObject_HEAD PyThread_type_lock handle;
    PyObject* weakrefs;
    char locked;
};

struct LockType {
    PyTypeObject* type = nullptr; // nullptr: no fast path
    // The thread lock handle is a POSIX semaphore (as the interpreter builds it on Linux), so
    // a free lock is taken with sem_trywait itself, without the timeout arithmetic of
    // PyThread_acquire_lock.
    bool semaphore = false;
};

// Whether the handle behaves as a semaphore of value 1 when free and 0 when held, taken and
// given back both ways: through the public thread API and through the semaphore calls.
bool handle_is_semaphore(PyThread_type_lock handle) {
    auto* sem = static_cast<sem_t*>(handle);
    int value = -1;
    if (sem_getvalue(sem, &value) != 0 || value != 1) return false;
    if (!PyThread_acquire_lock(handle, NOWAIT_LOCK)) return false;
    const bool held_reads_zero = sem_getvalue(sem, &value) == 0 && value == 0;
    const bool held_refuses = sem_trywait(sem) != 0;
    PyThread_release_lock(handle);
    if (!held_reads_zero || !held_refuses) return false;
    if (sem_trywait(sem) != 0) return false;
    const bool taken_refuses = !PyThread_acquire_lock(handle, NOWAIT_LOCK);
    sem_post(sem);
    return taken_refuses && sem_getvalue(sem, &value) == 0 && value == 1;
}

bool call(PyObject* lock, const char* method) {
    PyObject* r = PyObject_CallMethod(lock, method, nullptr);
    Py_XDECREF(r);
    return r != nullptr;
}

LockType probe() {
    LockType none;
    PyObject* thread = PyImport_ImportModule("_thread");
    PyObject* lock = thread ? PyObject_CallMethod(thread, "allocate_lock", nullptr) : nullptr;
    Py_XDECREF(thread);
    if (!lock) {
        PyErr_Clear();
        return none;
    }
    PyTypeObject* type = Py_TYPE(lock);
    auto* m = reinterpret_cast<LockMirror*>(lock);
    bool ok = type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(LockMirror)) &&
              type->tp_weaklistoffset == offsetof(LockMirror, weakrefs) && m->handle &&
              m->locked == 0;
    // Held through the method: the flag is set and the handle cannot be taken.
    ok = ok && call(lock, "acquire") && m->locked == 1 &&
         !PyThread_acquire_lock(m->handle, NOWAIT_LOCK);
    ok = ok && call(lock, "release") && m->locked == 0;
    // Free again: the handle can be taken and given back.
    if (ok && PyThread_acquire_lock(m->handle, NOWAIT_LOCK))
        PyThread_release_lock(m->handle);
    else
        ok = false;
    PyErr_Clear();
    LockType known;
    if (ok) {
        Py_INCREF(type); // kept for the process lifetime
        known.type = type;
        known.semaphore = handle_is_semaphore(m->handle);
    }
    Py_DECREF(lock);
    return ok ? known : none;
}

const LockType& lock_type() {
    static const LockType known = probe();
    return known;
}

} // namespace

bool lock_fast_known() {
    return lock_type().type != nullptr;
}

bool lock_fast_semaphore() {
    return lock_type().semaphore;
}

bool try_acquire_fast(PyObject* lock) {
    const LockType& t = lock_type();
    if (!t.type || Py_TYPE(lock) != t.type) return false;
    auto* m = reinterpret_cast<LockMirror*>(lock);
    // A held lock (or an interrupted try) is left to the method, which knows how to wait.
    const bool taken = t.semaphore ? sem_trywait(static_cast<sem_t*>(m->handle)) == 0
                                   : PyThread_acquire_lock(m->handle, NOWAIT_LOCK) != 0;
    if (!taken) return false;
    m->locked = 1;
    return true;
}

bool release_fast(PyObject* lock) {
    auto* m = reinterpret_cast<LockMirror*>(lock);
    // Released through its method meanwhile (and maybe taken again by another thread since):
    // giving the handle back now would free a lock this holder no longer has.
    if (!m->locked) return false;
    m->locked = 0;
    if (lock_type().semaphore)
        sem_post(static_cast<sem_t*>(m->handle));
    else
        PyThread_release_lock(m->handle);
    return true;
}

} // namespace tv
