// Run context lifecycle: construction, entry, exit status, exit and parent summary.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::lifecycle {

py::object init(Args a);
py::object get_parent_ctx(Args a);
// `_elapsed_ms`; its declaration is shared, for the state helpers call its body through it.
inline constexpr Param elapsed_ms_params[] = {{"self"}};
py::object elapsed_ms(Args a);
// The whole milliseconds since `start`, a context's `_context_start_ms`, as `_elapsed_ms`
// counts them.
py::object elapsed_ms_since(py::handle start);
// `ctx._elapsed_ms()`, run in place while it is the module's own.
py::object elapsed_ms_of(py::handle ctx);
py::object run_id(Args a);
py::object set_result(Args a);
py::object generate_session_id(Args a);

Task entry_body(Mode mode, Args a);
py::object start_run_kwargs(Args a);
py::object post_start_run(Args a);
py::object determine_exit_status(Args a);
Task exit_body(Mode mode, Args a);
py::object inject_summary_into_parent(Args a);

// Whether a true exception type is PolicyViolationError or a subclass (the module global, looked
// up at the call).
bool exits_by_policy_block(py::handle exc_type);

} // namespace tv::lifecycle
