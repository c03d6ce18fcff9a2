// Derived scores: numeric score records that a recorder makes from its own arguments through
// `record_score`, called on the instance after `_lock` is released.
#pragma once

#include "py.hpp"

namespace tv::signals {

// `self.record_score(name, value)`, or with `comment=` when `comment` is given.
void record_derived_score(py::handle self, py::handle name, py::handle value,
                          py::handle comment = py::handle());

// The host's `sum(values) / len(values)`, rounded to 4 places with the `round` of import time.
py::object rounded_mean(py::handle values);

// The host's `round(value, 4)`.
py::object round4(py::handle value);

// "<before><count><after>", as the comments of means read.
py::str count_comment(const char* before, Py_ssize_t count, const char* after);

} // namespace tv::signals
