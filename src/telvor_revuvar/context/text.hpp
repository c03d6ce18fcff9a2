// Shortened texts for previews, span payloads and log lines.
#pragma once

#include "py.hpp"

namespace tv {

// The first `n` characters (code points) of `text`; a shorter text comes back whole.
inline py::str first_chars(py::handle text, Py_ssize_t n) {
    PyObject* s = PyUnicode_Substring(text.ptr(), 0, n);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// `prefix + text`, for the step and span names of typed events.
inline py::str joined(py::handle prefix, py::handle text) {
    PyObject* s = PyUnicode_Concat(prefix.ptr(), text.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

} // namespace tv
