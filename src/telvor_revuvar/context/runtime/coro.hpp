// One C++20 coroutine body, run either awaited (as a Python coroutine whose awaits delegate to
// Python awaitables like `yield from`) or synchronously (every await is already complete).
//
//   Task flush_body(Mode mode, Args a) {
//       py::object r = co_await call_twin_kw(mode, client, TV_TWIN("record_steps"), kwargs);
//       co_return py::none();
//   }
//
// In Mode::Async `call_twin` calls `client.record_steps(**kwargs)` and awaits what it returns;
// in Mode::Sync it calls `client.record_steps_sync(**kwargs)`. Rules for bodies: take parameters
// by value (a reference would dangle across a suspension); never co_await inside a catch block
// (set a flag and await after it); never release the GIL across a co_await.
//
// Uses only the public C API; the coroutine type behind it (native_coroutine.cpp) reads 3.11
// internals.
#pragma once

#include <coroutine>
#include <utility>

#include "runtime/coro_frames.hpp"
#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv {

enum class Mode : unsigned char { Async, Sync };

struct Promise;

struct Task {
    using promise_type = Promise;
    using Handle = std::coroutine_handle<Promise>;

    Task() = default;
    explicit Task(Handle h) : h(h) {}
    Task(Task&& o) noexcept : h(o.h) { o.h = nullptr; }
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h = o.h;
            o.h = nullptr;
        }
        return *this;
    }
    ~Task() { reset(); }
    // Destroying a frame runs its locals' destructors: the GIL must be held.
    void reset() {
        if (h) h.destroy();
        h = nullptr;
    }

    Handle h = nullptr;
};

// A Python exception taken out of the thread state as PyErr_Fetch gives it, owned until it is put
// back as it was: an error is carried so from where it arose to where it is raised, with the error
// indicator clear meanwhile and without a C++ throw between.
class FetchedError {
  public:
    FetchedError() = default;
    [[gnu::always_inline]] FetchedError(FetchedError&& o) noexcept
        : type_(std::exchange(o.type_, nullptr)), value_(std::exchange(o.value_, nullptr)),
          traceback_(std::exchange(o.traceback_, nullptr)) {}
    [[gnu::always_inline]] FetchedError& operator=(FetchedError&& o) noexcept {
        std::swap(type_, o.type_);
        std::swap(value_, o.value_);
        std::swap(traceback_, o.traceback_);
        return *this;
    }
    // Without a type there is no error at all.
    [[gnu::always_inline]] ~FetchedError() {
        if (!type_) return;
        Py_DECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    explicit operator bool() const { return type_ != nullptr; }
    // Takes the thread's current error, in place of any held before.
    void fetch() noexcept {
        FetchedError held(std::move(*this)); // let go of once the new one is taken
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    // Makes it the thread's current error again; this holds none afterwards.
    void restore() noexcept {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
    }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// An owned reference whose release is inline wherever it is destroyed. A body's frame is past the
// inliner's growth limits, where a py::object's release becomes a call; the promise's members
// and a synchronous send's client are let go of in every run.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    [[gnu::always_inline]] ~Ref() { Py_XDECREF(p_); }

    PyObject* ptr() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Takes `owned` over and lets go of what was held.
    void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }
    PyObject* release() { return std::exchange(p_, nullptr); }
    py::object take() { return py::reinterpret_steal<py::object>(release()); }

  private:
    PyObject* p_ = nullptr;
};

struct Promise {
    // Frames come from the kept free lists: see coro_frames.hpp.
    static void* operator new(std::size_t size) { return coro_frames::allocate(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
        coro_frames::release(frame, size);
    }

    Ref result;
    FetchedError error; // the exception the body ended with, as a Python error

    // Delegation state while the body is suspended at an await of a Python awaitable.
    Ref awaiting;              // the inner iterator that sends and throws go to
    Ref yielded;               // what the inner iterator yielded, passed out by the driver
    Ref resume_value;          // what the inner iterator returned
    FetchedError resume_error; // what it raised

    Promise() = default;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    // Inline in the frame's destruction, as the ready await's parts are in the body.
    [[gnu::always_inline]] ~Promise() = default;

    Task get_return_object() { return Task(Task::Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result.reset(v.release().ptr()); }
    // Any C++ exception becomes the Python error it stands for at once, as at the interpreter
    // boundary.
    void unhandled_exception() noexcept;
};

// Awaiting a Python value: either already complete (sync mode, or an awaitable that finished on
// its first send) or delegated to until it returns. A ready value is the common case, in sync mode
// at every await: it is one owned pointer, and taking it out costs two tests.
class PyAwait {
  public:
    [[gnu::always_inline]] static PyAwait ready(py::object value) noexcept {
        return PyAwait(value.release().ptr());
    }
    static PyAwait delegate(py::object awaitable);

    PyAwait(PyAwait&& o) noexcept
        : value_(std::exchange(o.value_, nullptr)), iter_(std::exchange(o.iter_, nullptr)),
          parked_(o.parked_), error_(std::move(o.error_)) {}
    PyAwait(const PyAwait&) = delete;
    PyAwait& operator=(const PyAwait&) = delete;
    PyAwait& operator=(PyAwait&&) = delete;
    // Inline, as the rest of a ready await: a body's frame is past the inliner's growth limits.
    [[gnu::always_inline]] ~PyAwait() {
        Py_XDECREF(value_);
        Py_XDECREF(iter_);
    }

    [[gnu::always_inline]] bool await_ready() { return !iter_ || send_first(); }
    void await_suspend(Task::Handle h);
    [[gnu::always_inline]] py::object await_resume() {
        if (!parked_ && !error_)
            return py::reinterpret_steal<py::object>(std::exchange(value_, nullptr));
        return resume_other();
    }

  private:
    explicit PyAwait(PyObject* value) noexcept : value_(value) {}
    bool send_first();
    py::object resume_other();

    PyObject* value_;           // owned: the ready value, or what the iterator yielded
    PyObject* iter_ = nullptr;  // owned: the awaitable's iterator until it finishes
    Promise* parked_ = nullptr; // set while delegating: the promise gets what the iterator returns
    FetchedError error_;        // what the first send raised
};

// The two names of a client operation: the awaitable one and its `_sync` twin.
struct TwinNames {
    py::handle async_name;
    py::handle sync_name;
};
#define TV_TWIN(lit) (::tv::TwinNames{TV_NAME(lit), TV_NAME(lit "_sync")})

// In Mode::Async: `obj.<name>(*args, **kwargs)` awaited; in Mode::Sync: `obj.<name>_sync(...)`.
// Every argument is taken over and let go of before the call returns: an object that a body's
// frame held across a suspension would be hidden from the garbage collector, and a parameter of
// a call inside `co_await` lives on in the frame until the await ends. Pass locals with
// std::move for the same reason.
PyAwait call_twin(Mode mode, py::object obj, TwinNames names, py::tuple args = py::tuple(),
                  py::dict kwargs = py::dict());
inline PyAwait call_twin_kw(Mode mode, py::object obj, TwinNames names, py::dict kwargs) {
    return call_twin(mode, std::move(obj), names, py::tuple(), std::move(kwargs));
}
// The same choice between two given callables: `async_fn` awaited or `sync_fn` called.
PyAwait call_either(Mode mode, py::object async_fn, py::object sync_fn, py::tuple args,
                    py::dict kwargs = py::dict());

// Runs a body to its end synchronously: its result, or no object with the body's exception moved
// into `error`, for the caller to restore once its own locals are gone.
py::object run_sync(Task task, FetchedError& error);

// The native coroutine object for an awaited call: owns the bound arguments, runs nothing until
// the first send. `code` is the operation's code object, which gives its names.
py::object make_coroutine(const OpDecl& decl, py::handle code, py::tuple owned_args);

// The iterator that `await` delegates to for any awaitable, as the interpreter does it.
py::object awaitable_iter(py::handle awaitable);

void ready_coroutine_types();

} // namespace tv
