// Texts made in place: shortened ones for previews, span payloads and log lines, joined ones,
// and the decimal text of an integer.
// Uses only the public C API, including the str accessors outside the limited API
// (PyUnicode_KIND, PyUnicode_DATA, a new str filled in place).
#pragma once

#include <charconv>
#include <cstring>
#include <initializer_list>

#include "runtime/py.hpp"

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

// The texts (exact or subclass instances of str) one after another, made in one allocation: what
// an f-string or a chain of `+` on texts gives.
inline py::str concat(std::initializer_list<py::handle> texts) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (py::handle t : texts) {
        if (!PyUnicode_Check(t.ptr())) {
            // The interpreter's own concatenation, which refuses what is not text as `+` does.
            py::object s = py::reinterpret_borrow<py::object>(TV_NAME(""));
            for (py::handle piece : texts) {
                PyObject* next = PyUnicode_Concat(s.ptr(), piece.ptr());
                if (!next) throw py::error_already_set();
                s = py::reinterpret_steal<py::object>(next);
            }
            return py::reinterpret_steal<py::str>(s.release());
        }
        if (PyUnicode_READY(t.ptr()) < 0) throw py::error_already_set();
        length += PyUnicode_GET_LENGTH(t.ptr());
        const Py_UCS4 w = PyUnicode_MAX_CHAR_VALUE(t.ptr());
        if (w > widest) widest = w;
    }
    auto out = py::reinterpret_steal<py::str>(PyUnicode_New(length, widest));
    if (!out) throw py::error_already_set();
    const int kind = PyUnicode_KIND(out.ptr());
    char* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    Py_ssize_t at = 0;
    for (py::handle t : texts) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        if (PyUnicode_KIND(t.ptr()) == kind) {
            // The same width: the characters are the same bytes.
            std::memcpy(data + at * kind, PyUnicode_DATA(t.ptr()),
                        static_cast<std::size_t>(n * kind));
        } else if (PyUnicode_CopyCharacters(out.ptr(), at, t.ptr(), 0, n) < 0) {
            throw py::error_already_set();
        }
        at += n;
    }
    return out;
}

// The decimal digits of `n`, as str() writes an integer.
inline py::str decimal_text(long long n) {
    char digits[24];
    const auto [end, failed] = std::to_chars(digits, digits + sizeof digits, n);
    (void)failed; // 24 characters hold every 64-bit value
    PyObject* s = PyUnicode_FromStringAndSize(digits, end - digits);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// str(number) for an exact integer, without the general conversion while it fits in 64 bits.
inline py::object int_text(py::handle number) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (!overflow && !(n == -1 && PyErr_Occurred())) return decimal_text(n);
    PyErr_Clear();
    PyObject* s = PyObject_Str(number.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// `prefix + text`, for the step and span names of typed events.
inline py::str joined(py::handle prefix, py::handle text) {
    return concat({prefix, text});
}

} // namespace tv
