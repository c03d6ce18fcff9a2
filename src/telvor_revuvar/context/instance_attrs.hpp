// Reading an attribute of a plain Python object (a dataclass such as the started run's RunInfo)
// without the generic attribute lookup, when the answer is certainly the same.
#pragma once

#include "py.hpp"

namespace tv {

// `obj.<name>` as a borrowed reference, or nullptr when the public lookup must answer. It
// answers only for an instance of a class that uses the generic lookup and keeps instance
// attributes in the interpreter's inline values, whose class (bases included) holds no descriptor
// of that name, and which holds the name among its inline values; `name` is an interned text.
PyObject* inline_instance_attr(PyObject* obj, PyObject* name);

} // namespace tv
