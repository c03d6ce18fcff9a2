// The conversation with the human: user messages, agent responses and human-in-the-loop turns,
// each an "io" step and span record.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::human_io {

py::object record_user_message(Args a);
py::object record_agent_response(Args a);

py::object record_human_interaction(Args a);
py::object terminal_input(Args a);
py::object human_turn(Args a);

// HumanTurn.
py::object human_turn_init(Args a);
py::object human_turn_set_response(Args a);
py::object human_turn_enter(Args a);
py::object human_turn_exit(Args a);

// Whole milliseconds since `start` (monotonic seconds) on the module's `time`, rounded with
// the `round` of import time.
py::object elapsed_ms_since(py::handle start);

} // namespace tv::human_io
