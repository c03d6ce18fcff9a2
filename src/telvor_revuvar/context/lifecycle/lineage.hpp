// Active context and lineage: the run context as the package's active context, and the lineage
// pair a new run takes from it.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::lineage {

py::object detect_parent_context(Args a);
py::object activate_context_var(Args a);
py::object clear_context_var(Args a);

} // namespace tv::lineage
