// Reading an attribute of a plain Python object (a dataclass such as the started run's RunInfo)
// without the generic attribute lookup, when the answer is certainly the same.
#pragma once

#include "py.hpp"

namespace tv {

// Where 3.11 keeps an instance's attributes when its class gives it a managed dict, in the words
// before the object: the inline values (null once the dict is made), and the dict itself.
inline PyObject* inline_values_of(PyObject* obj) {
    return reinterpret_cast<PyObject**>(obj)[-4];
}
inline PyObject** managed_dict_slot(PyObject* obj) {
    return reinterpret_cast<PyObject**>(obj) - 3;
}

// `obj.<name>` as a borrowed reference, or nullptr when the public lookup must answer. It
// answers only for an instance of a class that uses the generic lookup and keeps instance
// attributes in the interpreter's inline values, whose class (bases included) holds no descriptor
// of that name, and which holds the name among its inline values; `name` is an interned text.
PyObject* inline_instance_attr(PyObject* obj, PyObject* name);

} // namespace tv
