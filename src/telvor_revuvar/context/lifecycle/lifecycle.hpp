// Run context lifecycle: construction, lineage, entry, exit status, exit and parent summary.
#pragma once

#include "coro.hpp"
#include "decl.hpp"
#include "py.hpp"

namespace tv::lifecycle {

py::object init(Args a);
py::object get_parent_ctx(Args a);
py::object elapsed_ms(Args a);
py::object run_id(Args a);
py::object set_result(Args a);
py::object generate_session_id(Args a);

} // namespace tv::lifecycle
