// Common ground of every source file: pybind11's object API, interned names and module globals.
// Uses only the public C API itself (namespace.cpp, which implements it, says what that relies
// on), and refuses a build for any CPython but 3.11, whose internals other files read.
#pragma once

#include <patchlevel.h>

// The module reads the 3.11 interpreter's own structures (thread state, dict and instance
// layouts); other versions lay them out differently, and a build for them would be wrong.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "telvor_revuvar.context builds for CPython 3.11 only: these are another version's headers"
#endif

#include <pybind11/pybind11.h>

#include "runtime/made_at_import.hpp"

namespace py = pybind11;

namespace tv {

// Interned text kept for the interpreter's lifetime; attribute and dictionary lookups with it
// compare by pointer first.
PyObject* intern_forever(const char* text);

// The module namespace. Operations look globals up here when they run, so a test that replaces
// `time` or `uuid` on the module changes the next call.
py::dict module_namespace();
void set_module_namespace(py::dict ns);

// The value of a module global; NameError when the module has no such global.
py::object glob(py::handle name);

// `from .<module> import <name>` relative to the package, as the module's own code would run it
// at the moment of the call (sys.modules answers after the first time).
py::object import_from(py::handle module, py::handle name);

// `import <name>` at the moment of the call: sys.modules answers once the module is loaded.
py::object import_module(py::handle name);

// The module `sys.modules` holds under an absolute name once it is fully imported; null when it
// holds none, None, or a module still being imported (the import machinery answers those).
py::object loaded_module(py::handle name);

// The builtins that operations call are the ones that stood at import; `print` is the one the
// print capture tells apart from a print that another party installed later.
struct ImportBuiltins {
    py::handle input;
    py::handle round;
    py::handle sum;
    py::handle print;
};
const ImportBuiltins& import_builtins();
void snapshot_import_builtins();

// `time.monotonic()` of the module global `time` as a double, read from the clock itself while
// that is the interpreter's own `time.monotonic` (seen at import): the value it would return.
// False, with nothing read, when `time` or its `monotonic` is anything else; the caller then
// calls it.
bool own_monotonic_seconds(double& seconds);
bool own_monotonic_known(); // whether the time.monotonic seen at import was the interpreter's own

} // namespace tv
