// The run context class's instance layout and its making.
// Uses only the public C API.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// A run context keeps its attributes in a dict at a fixed place in the instance, as a class
// whose base holds the dict does, rather than in the interpreter's managed dict: a context holds
// more attributes than inline values can, and the interpreter specialises a method call on an
// instance only when its dict sits at such a place. So `ctx.record_step(...)` from Python binds
// its method without the generic lookup, on the class and on every subclass.
struct ContextLayout {
    PyObject_HEAD PyObject* dict;
    PyObject* weaklist;
};

// The dict slot of an instance of the run context class or of a subclass.
inline PyObject** context_dict_slot(PyObject* obj) {
    return &reinterpret_cast<ContextLayout*>(obj)->dict;
}

// An ordinary class of that layout whose only base is `object`, named `name` in `module_name`,
// with `doc` and then each entry of `members` set on it in order, as a class statement would set
// them (a special method such as `__init__` takes its slot).
py::object make_context_class(const char* name, const char* doc, py::str module_name,
                              py::dict members);

} // namespace tv
