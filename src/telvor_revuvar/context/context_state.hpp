// Small helpers over a run context's state, shared by every subsystem.
#pragma once

#include <initializer_list>
#include <utility>

#include "py.hpp"

namespace tv {

inline py::object get(py::handle obj, py::handle name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline void put(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The interpreter's truth test; an exception from it propagates.
inline bool truthy(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Equality of values (==), as the interpreter tests it.
inline bool equals(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

inline bool equals(py::handle a, const char* text) {
    if (PyUnicode_Check(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return equals(a, py::str(text));
}

// `mapping.get(key, default)` through the mapping's own `get`.
inline py::object get_item(py::handle mapping, py::handle key, py::handle dflt) {
    return get(mapping, TV_NAME("get"))(key, dflt);
}

// A new dict with the given entries, in this order.
inline py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict d;
    for (const auto& [k, v] : items)
        if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    return d;
}

// Holds a context's `_lock` (a threading.Lock, not reentrant) for one scope.
class LockHold {
  public:
    explicit LockHold(py::handle ctx);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    py::object lock_;
};

// Adds 1 to `_step_counter` and returns the new value: the position of the next record.
py::object advance_position(py::handle ctx);

// `ctx._elapsed_ms()`.
py::object elapsed_ms_of(py::handle ctx);

} // namespace tv
