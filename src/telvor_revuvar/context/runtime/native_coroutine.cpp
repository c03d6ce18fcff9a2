// The native coroutine type and its driver: the Python coroutine protocol (send, throw, close,
// __await__) over one C++20 coroutine frame, delegating each await to a Python awaitable.
// Relies on: _PyErr_FormatFromCause, _PyGen_FetchStopIterationValue,
// _PyGen_SetStopIterationValue and _PyObject_LookupAttr; PyGenObject.gi_code and PyCodeObject's
// co_flags and co_qualname, read directly; the thread state's coroutine_origin_tracking_depth.
// Falls back to: none; 3.11 only, refused at build time by the version check in py.hpp.
#include "runtime/coro.hpp"

#include <new>

#include "runtime/coro_object.hpp"
#include "runtime/errors.hpp"
#include "runtime/stack_guard.hpp"
#include "runtime/static_type.hpp"

namespace tv {

// ---- awaiting Python values -------------------------------------------------------------------

py::object awaitable_iter(py::handle awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
    if (PyGen_CheckExact(o)) {
        auto* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
        if (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE)
            return py::reinterpret_borrow<py::object>(o);
    }
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject* res = am->am_await(o);
        if (!res) throw py::error_already_set();
        if (PyCoro_CheckExact(res)) {
            Py_DECREF(res);
            throw_type_error("__await__() returned a coroutine");
        }
        if (!PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(res)->tp_name);
            Py_DECREF(res);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(res);
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(o)->tp_name);
    throw py::error_already_set();
}

PyAwait PyAwait::delegate(py::object awaitable) {
    PyAwait a(nullptr);
    a.iter_ = awaitable_iter(awaitable).release().ptr();
    return a;
}

// The first send goes in at once: an awaitable that finishes without yielding costs no suspension.
// An error it raises is taken out of the thread state here and raised again by await_resume.
bool PyAwait::send_first() {
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(iter_, Py_None, &out);
    if (r == PYGEN_NEXT) {
        value_ = out;
        return false;
    }
    if (r == PYGEN_RETURN)
        value_ = out;
    else
        error_.fetch();
    Py_CLEAR(iter_);
    return true;
}

void PyAwait::await_suspend(Task::Handle h) {
    Promise& p = h.promise();
    p.awaiting.reset(std::exchange(iter_, nullptr));
    p.yielded.reset(std::exchange(value_, nullptr));
    parked_ = &p;
}

py::object PyAwait::resume_other() {
    if (parked_) {
        Promise& p = *parked_;
        p.awaiting.reset();
        if (p.resume_error) {
            p.resume_error.restore();
            throw py::error_already_set();
        }
        return p.resume_value.take();
    }
    // The first send's error, raised as the iterator raised it.
    error_.restore();
    throw py::error_already_set();
}

PyAwait call_either(Mode mode, py::object async_fn, py::object sync_fn, py::tuple args,
                    py::dict kwargs) {
    // Held here, not in the caller's frame, and released when this returns.
    py::object fn = mode == Mode::Sync ? std::move(sync_fn) : std::move(async_fn);
    async_fn = py::object();
    sync_fn = py::object();
    py::tuple call_args = std::move(args);
    py::dict call_kwargs = std::move(kwargs);
    PyObject* r = PyObject_Call(fn.ptr(), call_args.ptr(), call_kwargs.ptr());
    if (!r) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(r);
    if (mode == Mode::Sync) return PyAwait::ready(std::move(result));
    return PyAwait::delegate(std::move(result));
}

PyAwait call_twin(Mode mode, py::object obj, TwinNames names, py::tuple args, py::dict kwargs) {
    py::object owner = std::move(obj);
    py::object fn = owner.attr(mode == Mode::Sync ? names.sync_name : names.async_name);
    owner = py::object();
    return call_either(mode, fn, fn, std::move(args), std::move(kwargs));
}

void Promise::unhandled_exception() noexcept {
    restore_current_exception();
    error.fetch();
}

py::object run_sync(Task task, FetchedError& error) {
    task.h.resume();
    if (!task.h.done()) throw std::logic_error("a synchronous run of a coroutine body suspended");
    Promise& p = task.h.promise();
    if (p.error) {
        error = std::move(p.error);
        return py::object();
    }
    return p.result.take();
}

// ---- the coroutine object ---------------------------------------------------------------------

using coro::CoroObject;
using coro::State;
using coro::wrapper_type;
using coro::WrapperObject;

namespace {

extern PyTypeObject coro_type;

void set_error_from(FetchedError& err) noexcept {
    err.restore();
    // A StopIteration leaving the body would end the awaiting frame silently.
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        _PyErr_FormatFromCause(PyExc_RuntimeError, "coroutine raised StopIteration");
}

// A finished coroutine lets go of its frame and its arguments at once, as the interpreter's own
// coroutines drop their locals, so keeping the object does not keep the context alive.
void release_frame(CoroObject* c) {
    c->state = State::Done;
    c->task.reset();
    Py_CLEAR(c->args);
    Py_CLEAR(c->frame);
}

// Runs the body on from its suspension point; the promise already holds what it resumes with.
PySendResult resume_body(CoroObject* c, PyObject** out) {
    c->state = State::Running;
    c->task.h.resume();
    Promise& p = c->task.h.promise();
    if (c->task.h.done()) {
        FetchedError err = std::move(p.error);
        py::object result = p.result.take();
        release_frame(c);
        if (err) {
            set_error_from(err);
            return PYGEN_ERROR;
        }
        *out = result ? result.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    c->state = State::Suspended;
    *out = p.yielded.release();
    return PYGEN_NEXT;
}

// One level of the recursion budget and a C stack check for each nested send or throw: awaits
// between native coroutines nest C frames.
class RecursionGuard {
  public:
    RecursionGuard()
        : ok_(check_stack(" in a native coroutine") == 0 &&
              Py_EnterRecursiveCall(" in a native coroutine") == 0) {}
    ~RecursionGuard() {
        if (ok_) Py_LeaveRecursiveCall();
    }
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// Whether the coroutine is running now, in which case nothing may enter it; the interpreter's
// own error is set.
bool refused_while_running(const CoroObject* c) noexcept {
    if (c->state != State::Running) return false;
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
}

// Whether the coroutine can take a send or a throw now: neither running nor finished. The
// interpreter's own error is set when it cannot.
bool can_resume(const CoroObject* c) noexcept {
    if (refused_while_running(c)) return false;
    if (c->state == State::Done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// Passes on what the awaited object answered a send or a throw with: a value it yields goes out
// to the awaiting frame, while a value it returns, or the error it raised (the one set now),
// resumes the body.
PySendResult pass_on_inner_result(CoroObject* c, PySendResult r, PyObject* res,
                                  PyObject** out) noexcept {
    if (r == PYGEN_NEXT) {
        c->state = State::Suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    Promise& p = c->task.h.promise();
    if (r == PYGEN_RETURN)
        p.resume_value.reset(res);
    else
        p.resume_error.fetch();
    return resume_body(c, out);
}

PySendResult coro_send_impl(CoroObject* c, PyObject* arg, PyObject** out) noexcept {
    *out = nullptr;
    if (!can_resume(c)) return PYGEN_ERROR;
    if (c->state == State::Created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    RecursionGuard guard;
    if (!guard.ok()) {
        // As the interpreter's own coroutine that meets the limit at its start: it was awaited and
        // failed, and is not later reported as never awaited. A suspended one stays suspended, so
        // closing it still runs its cleanup.
        if (c->state == State::Created) release_frame(c);
        return PYGEN_ERROR;
    }
    if (c->state == State::Created) return resume_body(c, out);
    auto inner = py::reinterpret_borrow<py::object>(c->task.h.promise().awaiting.ptr());
    c->state = State::Running;
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(inner.ptr(), arg, &res);
    return pass_on_inner_result(c, r, res, out);
}

PySendResult coro_throw_impl(CoroObject* c, PyObject* exc, PyObject** out) noexcept {
    *out = nullptr;
    if (!can_resume(c)) return PYGEN_ERROR;
    if (c->state == State::Created) {
        // Thrown into before it ran: the body never runs and the exception comes straight back.
        release_frame(c);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    RecursionGuard guard;
    if (!guard.ok()) return PYGEN_ERROR;
    auto inner = py::reinterpret_borrow<py::object>(c->task.h.promise().awaiting.ptr());
    c->state = State::Running;
    try {
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // close() reaches the inner awaitable first; an error from it replaces GeneratorExit.
            PyObject* close = nullptr;
            if (_PyObject_LookupAttr(inner.ptr(), TV_NAME("close").ptr(), &close) < 0)
                throw py::error_already_set();
            bool failed = false;
            if (close) {
                PyObject* r = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (r)
                    Py_DECREF(r);
                else
                    failed = true;
            }
            if (!failed) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return pass_on_inner_result(c, PYGEN_ERROR, nullptr, out);
        }
        PyObject* thrower = nullptr;
        if (_PyObject_LookupAttr(inner.ptr(), TV_NAME("throw").ptr(), &thrower) < 0)
            throw py::error_already_set();
        if (!thrower) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return pass_on_inner_result(c, PYGEN_ERROR, nullptr, out);
        }
        PyObject* res = PyObject_CallOneArg(thrower, exc);
        Py_DECREF(thrower);
        if (res) return pass_on_inner_result(c, PYGEN_NEXT, res, out);
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            return pass_on_inner_result(c, PYGEN_ERROR, nullptr, out);
        PyObject* value = nullptr;
        if (_PyGen_FetchStopIterationValue(&value) < 0) throw py::error_already_set();
        return pass_on_inner_result(c, PYGEN_RETURN, value, out);
    } catch (...) {
        c->state = State::Suspended;
        restore_current_exception();
        return PYGEN_ERROR;
    }
}

// The exception instance for throw(type[, value[, traceback]]) or throw(instance).
PyObject* normalise_thrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)))
            exc = Py_NewRef(value);
        else if (!value || value == Py_None)
            exc = PyObject_CallNoArgs(type);
        else if (PyTuple_Check(value))
            exc = PyObject_Call(type, value, nullptr);
        else
            exc = PyObject_CallOneArg(type, value);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         type, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// send()/__next__ results at the Python edge: a return becomes StopIteration(value), built
// explicitly so a tuple value is not unpacked into the exception's arguments.
PyObject* finish_as_method(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            _PyGen_SetStopIterationValue(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject* coro_close_impl(CoroObject* c) {
    if (refused_while_running(c)) return nullptr;
    if (c->state != State::Suspended) {
        release_frame(c);
        Py_RETURN_NONE;
    }
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = coro_throw_impl(c, ge, &out);
    Py_DECREF(ge);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_throw_method(CoroObject* c, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc =
        normalise_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = coro_throw_impl(c, exc, &out);
    Py_DECREF(exc);
    return finish_as_method(r, out);
}

// -- coroutine slots --

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_send_impl(reinterpret_cast<CoroObject*>(self), arg, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), arg, &out);
    return finish_as_method(r, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw_method(reinterpret_cast<CoroObject*>(self), args, nargs);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    return coro_close_impl(reinterpret_cast<CoroObject*>(self));
}

PyObject* coro_await(PyObject* self) {
    // One awaiter at a time: a second would send into the same inner awaitable.
    if (reinterpret_cast<CoroObject*>(self)->state == State::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    auto* w = PyObject_GC_New(WrapperObject, &wrapper_type);
    if (!w) return nullptr;
    w->coro = reinterpret_cast<CoroObject*>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(c->args);
    Py_VISIT(c->frame);
    if (c->task.h) {
        Promise& p = c->task.h.promise();
        Py_VISIT(p.awaiting.ptr());
        Py_VISIT(p.yielded.ptr());
        Py_VISIT(p.resume_value.ptr());
    }
    return 0;
}

int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    release_frame(c); // the frame borrows the arguments: it goes first
    return 0;
}

void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (c->state == State::Created) {
        release_frame(c);
        coro::warn_never_awaited(self);
    } else if (c->state == State::Suspended) {
        PyObject* r = coro_close_impl(c);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, tb);
}

// Everything of a dealloc but the trashcan.
void coro_release(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    // The finalizer runs Python code (a warning, or close() into the body): tracked meanwhile, as
    // the interpreter's own coroutines are, so a resurrected object stays known to the collector.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    PyObject_GC_UnTrack(self);
    c->task.~Task();
    Py_XDECREF(c->args);
    Py_XDECREF(c->code);
    Py_XDECREF(c->frame);
    Py_XDECREF(c->origin);
    PyObject_GC_Del(self);
}

void coro_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // A suspended chain of awaits is a chain of deallocations, each frame releasing the next
    // coroutine: the interpreter's trashcan cuts it into runs of bounded depth.
    // clang-format off
    Py_TRASHCAN_BEGIN(self, coro_dealloc)
        coro_release(self);
    Py_TRASHCAN_END
    // clang-format on
}

PyObject* coro_repr(PyObject* self) {
    auto* code = reinterpret_cast<PyCodeObject*>(reinterpret_cast<CoroObject*>(self)->code);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", code->co_qualname, self);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject coro_type = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "telvor_revuvar.context.native_coroutine";
    t.tp_basicsize = sizeof(CoroObject);
    t.tp_dealloc = coro_dealloc;
    t.tp_as_async = &coro_async;
    t.tp_repr = coro_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
    t.tp_methods = coro_methods;
    t.tp_getset = coro::coro_getset;
    t.tp_finalize = coro_finalize;
    return t;
}();

// -- the iterator that `await` drives --

CoroObject* wrapped(PyObject* self) {
    return reinterpret_cast<WrapperObject*>(self)->coro;
}

PyObject* wrapper_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = coro_send_impl(wrapped(self), Py_None, &out);
    return finish_as_method(r, out);
}
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_send_impl(wrapped(self), arg, out);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_send_impl(wrapped(self), arg, &out);
    return finish_as_method(r, out);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw_method(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
    return coro_close_impl(wrapped(self));
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(wrapped(self)));
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_XDECREF(reinterpret_cast<PyObject*>(wrapped(self)));
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)),
     METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

} // namespace

PyTypeObject coro::wrapper_type = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "telvor_revuvar.context.native_coroutine_wrapper";
    t.tp_basicsize = sizeof(WrapperObject);
    t.tp_dealloc = wrapper_dealloc;
    t.tp_as_async = &wrapper_async;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = wrapper_traverse;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = wrapper_iternext;
    t.tp_methods = wrapper_methods;
    return t;
}();

void ready_coroutine_types() {
    if (PyType_Ready(&coro_type) < 0 || PyType_Ready(&wrapper_type) < 0)
        throw py::error_already_set();
}

py::object make_coroutine(const OpDecl& decl, py::handle code, py::tuple owned_args) {
    auto* c = PyObject_GC_New(CoroObject, &coro_type);
    if (!c) throw py::error_already_set();
    new (&c->task) Task();
    c->args = owned_args.release().ptr();
    c->code = Py_NewRef(code.ptr());
    c->frame = nullptr;
    c->origin = nullptr;
    c->weakreflist = nullptr;
    // Done until the frame exists: an object given up half-made must not warn "never awaited".
    c->state = State::Done;
    auto guard = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
    // Origin tracking is a debugging aid (asyncio's debug mode): off, it costs this one test.
    if (int depth = PyThreadState_Get()->coroutine_origin_tracking_depth; depth > 0)
        c->origin = coro::creation_origin(depth);
    auto* items = &PyTuple_GET_ITEM(c->args, 0);
    c->task =
        decl.coro(Mode::Async, Args{items, static_cast<std::size_t>(PyTuple_GET_SIZE(c->args))});
    c->state = State::Created;
    PyObject_GC_Track(c);
    return guard;
}

} // namespace tv
