// Shortened texts for previews, span payloads and log lines.
#pragma once

#include "py.hpp"

namespace tv {

// The first `n` characters (code points) of `text`; a shorter text comes back whole. A value
// that is not text (what an overridden hook may return) is sliced as the interpreter would, and
// fails as it would.
inline py::object first_chars(py::handle text, Py_ssize_t n) {
    PyObject* s;
    if (PyUnicode_Check(text.ptr())) {
        s = PyUnicode_Substring(text.ptr(), 0, n);
    } else {
        PyObject* end = PyLong_FromSsize_t(n);
        if (!end) throw py::error_already_set();
        PyObject* slice = PySlice_New(nullptr, end, nullptr);
        Py_DECREF(end);
        if (!slice) throw py::error_already_set();
        s = PyObject_GetItem(text.ptr(), slice);
        Py_DECREF(slice);
    }
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Whether a text is "": the length of text, the truth value of anything else.
inline bool is_empty_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) == 0;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 0;
}

// `prefix + text`, for the step and span names of typed events.
inline py::str joined(py::handle prefix, py::handle text) {
    PyObject* s = PyUnicode_Concat(prefix.ptr(), text.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

} // namespace tv
