// Derived scores through the instance's `record_score`, and the mean and rounding they use.
#include "signals/derived_scores.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "runtime/context_state.hpp"
#include "runtime/rounding.hpp"

namespace tv::signals {

void record_derived_score(py::handle self, py::handle name, py::handle value, py::handle comment) {
    // Found as `self.record_score` would be found (an instance's or a subclass's own is called),
    // without making a bound method or a keyword dict.
    if (comment)
        call_method(self, TV_NAME("record_score"), {name, value, comment}, TV_KWNAMES("comment"));
    else
        call_method(self, TV_NAME("record_score"), {name, value});
}

py::object round4(py::handle value) {
    return round_digits(value, 4);
}

py::object float_mean(double sum, Py_ssize_t count) {
    // `sum / len` of a float sum: the division in doubles that float division makes. No numbers
    // sum to the integer 0, whose division by 0 raises.
    if (count == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    return round_digits(sum / static_cast<double>(count), 4);
}

py::object rounded_mean(py::handle values) {
    // A list of exact floats adds as the interpreter's `sum` adds them: one double, left to right,
    // from the integer start 0, which becomes 0.0 at the first float (so a first score of -0.0
    // gives 0.0 here as there).
    PyObject* list = values.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    double sum = 0.0;
    Py_ssize_t i = 0;
    for (; i < n && PyFloat_CheckExact(PyList_GET_ITEM(list, i)); ++i)
        sum += PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i));
    if (n > 0 && i == n) return float_mean(sum, n);
    // Mixed numbers and anything else: the interpreter's own sum, as a Python caller's would add.
    py::object total = vcall(import_builtins().sum, {values});
    py::int_ count(n);
    PyObject* mean = PyNumber_TrueDivide(total.ptr(), count.ptr());
    if (!mean) throw py::error_already_set();
    return round4(py::reinterpret_steal<py::object>(mean));
}

py::str count_comment(std::string_view before, Py_ssize_t count, std::string_view after) {
    char text[128];
    if (before.size() + after.size() + 24 > sizeof text)
        throw std::length_error("comment too long");
    char* end = text;
    std::memcpy(end, before.data(), before.size());
    end += before.size();
    end = std::to_chars(end, text + sizeof text - after.size(), count).ptr;
    std::memcpy(end, after.data(), after.size());
    end += after.size();
    PyObject* s = PyUnicode_DecodeASCII(text, end - text, nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

} // namespace tv::signals
