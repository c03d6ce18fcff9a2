// Derived scores through the instance's `record_score`, and the mean and rounding they use.
#include "signals/derived_scores.hpp"

#include <string>

#include "context_state.hpp"

namespace tv::signals {

void record_derived_score(py::handle self, py::handle name, py::handle value, py::handle comment) {
    py::object record_score = get(self, TV_NAME("record_score"));
    if (comment)
        vcall(record_score, {name, value, comment}, TV_KWNAMES("comment"));
    else
        vcall(record_score, {name, value});
}

py::object round4(py::handle value) {
    py::int_ digits(4);
    return vcall(import_builtins().round, {value, digits});
}

py::object rounded_mean(py::handle values) {
    // The interpreter's own sum, so mixed numbers add exactly as a Python caller's would.
    py::object sum = vcall(get(import_module(TV_NAME("builtins")), TV_NAME("sum")), {values});
    PyObject* mean = PyNumber_TrueDivide(sum.ptr(), py::int_(py::len(values)).ptr());
    if (!mean) throw py::error_already_set();
    return round4(py::reinterpret_steal<py::object>(mean));
}

py::str count_comment(const char* before, Py_ssize_t count, const char* after) {
    return py::str(before + std::to_string(count) + after);
}

} // namespace tv::signals
