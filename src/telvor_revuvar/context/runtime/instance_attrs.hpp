// Reading an attribute of a plain Python object (a dataclass such as the started run's RunInfo)
// without the generic attribute lookup, when the answer is certainly the same.
// Relies on: the 3.11 inline values and shared keys of instances (see instance_attrs.cpp).
// Falls back to: nullptr, on which the caller takes the generic lookup (PyObject_GetAttr, or
// PyObject_VectorcallMethod for a method call).
#pragma once

#include "runtime/py.hpp"

namespace tv {

// `obj.<name>` as a borrowed reference, or nullptr when the public lookup must answer. It
// answers only for an instance of a class that uses the generic lookup and keeps instance
// attributes in the interpreter's inline values, whose class (bases included) holds no descriptor
// of that name, and which holds the name among its inline values; `name` is an interned text.
PyObject* inline_instance_attr(PyObject* obj, PyObject* name);

// Whether what a class holds under a name (nullptr: nothing) leaves an instance's own value in
// front, as the generic lookup decides, for as long as the class is unchanged: nothing, or a value
// of an immutable type that is no data descriptor. An immutable type never changes, so neither
// does that answer; a value of any other type might become a data descriptor.
bool class_value_yields(PyObject* class_attr);

// What `obj.<name>(...)` calls with `obj` in front, as a borrowed reference: the method its class
// holds under that name, when the class uses the generic lookup, the name is a method there (a
// function or a method descriptor) and the instance keeps no value of its own under it in its
// inline values. nullptr when the public lookup must answer. The class's answer is cached against
// the class, as the interpreter caches a specialised method call: found this way, a call
// from the module leaves the interpreter's shared cache of class lookups alone, where the
// tracing layer's own lookups would otherwise evict and be evicted by it.
PyObject* class_method_of(PyObject* obj, PyObject* name);

bool inline_values_known(); // whether the inline values passed their check (both answer nullptr)

} // namespace tv
