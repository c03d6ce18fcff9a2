// The native function type of the module's operations: a vectorcall callable that binds to an
// instance like a Python function and shows its declared signature to introspection.
// Uses only the public C API.
#pragma once

#include "runtime/binder.hpp"
#include "runtime/py.hpp"

namespace tv {

void ready_function_type();

// A new function object for one declared operation. `module_name` goes to `__module__`.
py::object make_function(const OpDecl& decl, py::str module_name);

} // namespace tv
