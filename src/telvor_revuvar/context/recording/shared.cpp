// The pieces every execution recorder shares.
#include "recording/recorders.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::recording {

// Counts code points, not bytes: "é" gives 1.
py::object char_count(py::handle text) {
    return py::int_(PyUnicode_GET_LENGTH(text.ptr()));
}

// Every false value becomes None, 0 and "" included.
py::object or_none(py::handle value) {
    return truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

// An empty list is replaced too, so the result is then not the caller's own list.
py::object list_or_new(py::handle list_or_none) {
    if (truthy(list_or_none)) return py::reinterpret_borrow<py::object>(list_or_none);
    return py::list();
}

} // namespace tv::recording
