// Derived scores: numeric score records that a recorder makes from its own arguments through
// `record_score`, called on the instance after `_lock` is released.
#pragma once

#include <string_view>

#include "runtime/py.hpp"

namespace tv::signals {

// `self.record_score(name, value)`, or with `comment=` when `comment` is given.
void record_derived_score(py::handle self, py::handle name, py::handle value,
                          py::handle comment = py::handle());

// `round(sum(values) / len(values), 4)` of a non-empty exact list, with the `sum` and `round` of
// import time.
py::object rounded_mean(py::handle values);

// `round(sum / count, 4)` of a float sum of `count` numbers.
py::object float_mean(double sum, Py_ssize_t count);

// `round(value, 4)` with the `round` of import time.
py::object round4(py::handle value);

// "<before><count><after>", as the comments of means read.
py::str count_comment(std::string_view before, Py_ssize_t count, std::string_view after);

} // namespace tv::signals
