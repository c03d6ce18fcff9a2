// The interpreter's mapping and sequence protocol in the forms the tracing operations use: any
// mapping type a caller passes behaves as it would in plain Python code.
#pragma once

#include <string>
#include <utility>

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::tracing {

// mapping.get(key), through the mapping's own `get`, without a default.
inline py::object get_plain(py::handle mapping, py::handle key) {
    return get(mapping, TV_NAME("get"))(key);
}

// key in container
inline bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// mapping[key]
inline py::object item(py::handle mapping, py::handle key) {
    PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `a, b = pair`, with the interpreter's unpacking errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
    if (!items) throw py::error_already_set();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n > 2) throw_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2)
        throw_error(PyExc_ValueError,
                    "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 1))};
}

} // namespace tv::tracing
