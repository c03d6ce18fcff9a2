// Taking and giving back a context's `_lock` without the method call.
//
// `lock.acquire()` goes through the keyword parser of the lock type, which costs more than the
// lock itself. The 3.11 lock object is a header, the thread lock handle, the weak reference list
// and a "locked" flag that `release()` checks. That layout is private but the same in every 3.11
// patch release; a probe at first use checks it against a real lock (its size, the flag after a
// real acquire and release, and the handle by taking it through the public thread API) before
// the fast path is used, and a lock of any other type takes the method call.
#include "lock_fast.hpp"

#include <pythread.h>

namespace tv {

namespace {

struct LockMirror {
    PyObject_HEAD PyThread_type_lock handle;
    PyObject* weakrefs;
    char locked;
};

struct LockType {
    PyTypeObject* type = nullptr; // nullptr: no fast path
};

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
    }
    Py_DECREF(lock);
    return ok ? known : none;
}

const LockType& lock_type() {
    static const LockType known = probe();
    return known;
}

} // namespace

bool try_acquire_fast(PyObject* lock) {
    const LockType& t = lock_type();
    if (!t.type || Py_TYPE(lock) != t.type) return false;
    auto* m = reinterpret_cast<LockMirror*>(lock);
    if (!PyThread_acquire_lock(m->handle, NOWAIT_LOCK)) return false;
    m->locked = 1;
    return true;
}

bool release_fast(PyObject* lock) {
    auto* m = reinterpret_cast<LockMirror*>(lock);
    // Released through its method meanwhile (and maybe taken again by another thread since):
    // giving the handle back now would free a lock this holder no longer has.
    if (!m->locked) return false;
    m->locked = 0;
    PyThread_release_lock(m->handle);
    return true;
}

} // namespace tv
