// The one builder of step records, beside the one builder of span records: every producer of an
// element of `_steps` goes through it, so the keys always stand in the same order.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// Appends to the context's `_steps` the step record "step_name", "output", "position". Call with
// `_lock` held.
void append_step_record(py::handle ctx, py::handle step_name, py::handle output,
                        py::handle position);

} // namespace tv
