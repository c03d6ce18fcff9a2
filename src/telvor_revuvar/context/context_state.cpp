// Small helpers over a run context's state, shared by every subsystem.
#include "context_state.hpp"

namespace tv {

LockHold::LockHold(py::handle ctx) : lock_(get(ctx, TV_NAME("_lock"))) {
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), TV_NAME("acquire").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

LockHold::~LockHold() {
    // Runs while C++ unwinds too; the Python error of that unwinding is held by its carrier, so
    // the error indicator is clear here and a failure of release can only be reported.
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), TV_NAME("release").ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

py::object advance_position(py::handle ctx) {
    py::object next = get(ctx, TV_NAME("_step_counter")) + py::int_(1);
    put(ctx, TV_NAME("_step_counter"), next);
    return next;
}

py::object elapsed_ms_of(py::handle ctx) {
    return get(ctx, TV_NAME("_elapsed_ms"))();
}

} // namespace tv
