// The layout of the native coroutine object and its await iterator, shared by the driver
// (native_coroutine.cpp) and the interpreter's coroutine introspection (coro_attributes.cpp).
// Uses only the public C API: these are the module's own layouts.
#pragma once

#include "runtime/coro.hpp"

namespace tv::coro {

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD Task task;
    PyObject* args;   // the bound arguments, which the body borrows
    PyObject* code;   // the operation's code object: names, cr_code and the frame's code
    PyObject* frame;  // cr_frame, made on first use; none once done
    PyObject* origin; // cr_origin: none unless origin tracking was on at creation
    PyObject* weakreflist;
    State state;
};

struct WrapperObject {
    PyObject_HEAD CoroObject* coro;
};

extern PyTypeObject wrapper_type;

// __name__, __qualname__ and the cr_* attributes.
extern PyGetSetDef coro_getset[];

// The creation site as the interpreter records it for `async def` coroutines: a tuple of
// (filename, line number, function name) of the calling Python frames, innermost first, at most
// `depth` of them (this thread's origin tracking depth, read by the caller). Throws on failure.
PyObject* creation_origin(int depth);

// The interpreter's "never awaited" warning, through warnings._warn_unawaited_coroutine, so it
// shows the creation site when there is one. Never raises.
void warn_never_awaited(PyObject* self) noexcept;

} // namespace tv::coro
