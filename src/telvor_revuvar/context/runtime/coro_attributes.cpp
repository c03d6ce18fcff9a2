// What the interpreter's coroutine introspection reads of a native coroutine: its names, state
// (cr_running, cr_suspended), cr_frame, cr_code, cr_await and cr_origin, as `inspect`, asyncio's
// task repr and the never-awaited warning use them.
// Relies on: PyCodeObject's co_name, co_qualname and co_filename, read directly;
// _PyObject_LookupAttr; the warnings module's private `_warn_unawaited_coroutine` hook.
// Falls back to: the plain RuntimeWarning when that hook cannot run; for the code fields none:
// 3.11 only, refused at build time by the version check in py.hpp.
#include "runtime/coro_object.hpp"

#include <frameobject.h>

namespace tv::coro {

namespace {

CoroObject* as_coro(PyObject* self) {
    return reinterpret_cast<CoroObject*>(self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyCodeObject*>(as_coro(self)->code)->co_name);
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<PyCodeObject*>(as_coro(self)->code)->co_qualname);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == State::Running);
}

PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == State::Suspended);
}

PyObject* get_code(PyObject* self, void*) {
    return Py_NewRef(as_coro(self)->code);
}

// A frame of the operation's code object, the same one until the coroutine is done; made on
// first use, since hardly any coroutine is ever asked for it. `inspect.getcoroutinestate`
// reads a done coroutine from its frame being none.
PyObject* get_frame(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    if (c->state == State::Done) Py_RETURN_NONE;
    if (!c->frame) {
        PyFrameObject* f =
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->code),
                        module_namespace().ptr(), nullptr);
        if (!f) return nullptr;
        c->frame = reinterpret_cast<PyObject*>(f);
    }
    return Py_NewRef(c->frame);
}

// What the suspended coroutine waits on: the awaited object's iterator, or a native coroutine
// itself rather than the iterator that `await` drives it through.
PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    if (c->state != State::Suspended || !c->task.h) Py_RETURN_NONE;
    PyObject* a = c->task.h.promise().awaiting.ptr();
    if (!a) Py_RETURN_NONE;
    if (Py_IS_TYPE(a, &wrapper_type))
        a = reinterpret_cast<PyObject*>(reinterpret_cast<WrapperObject*>(a)->coro);
    return Py_NewRef(a);
}

PyObject* get_origin(PyObject* self, void*) {
    PyObject* origin = as_coro(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

} // namespace

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* creation_origin(int depth) {
    py::list sites;
    auto frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        auto code =
            py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.ptr());
        PyObject* site =
            Py_BuildValue("OiO", co->co_filename, PyFrame_GetLineNumber(f), co->co_name);
        if (!site || PyList_Append(sites.ptr(), site) < 0) {
            Py_XDECREF(site);
            throw py::error_already_set();
        }
        Py_DECREF(site);
        frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    PyObject* origin = PyList_AsTuple(sites.ptr());
    if (!origin) throw py::error_already_set();
    return origin;
}

// warnings._warn_unawaited_coroutine, or nullptr when the warnings module cannot give it (late
// in finalisation), with no error set then.
PyObject* unawaited_hook() {
    PyObject* name = TV_NAME("warnings").ptr();
    PyObject* warnings = PyImport_GetModule(name);
    if (!warnings && !PyErr_Occurred()) warnings = PyImport_Import(name);
    if (!warnings) {
        if (PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
        return nullptr;
    }
    PyObject* hook = nullptr;
    _PyObject_LookupAttr(warnings, TV_NAME("_warn_unawaited_coroutine").ptr(), &hook);
    Py_DECREF(warnings);
    return hook;
}

void warn_never_awaited(PyObject* self) noexcept {
    // As the interpreter does for its own coroutines: the warnings module's hook first, which
    // adds the creation site; the plain warning only when the hook could not run. A hook that
    // raised the warning as an error has warned.
    bool warned = false;
    if (PyObject* hook = unawaited_hook()) {
        PyObject* r = PyObject_CallOneArg(hook, self);
        Py_DECREF(hook);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         reinterpret_cast<PyCodeObject*>(as_coro(self)->code)->co_qualname) < 0)
        PyErr_WriteUnraisable(self);
}

} // namespace tv::coro
