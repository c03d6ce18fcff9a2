// Governance enforcement as the other subsystems call it from C++: the mid-execution trigger of
// the recorders, the conversation state, the verdict reader and the block error.
#pragma once

#include "runtime/py.hpp"

namespace tv::governance {

// The recorders' mid-execution trigger, run after their locked section and outside any guard of
// theirs: when `_mid_execution_governance` and `_run_info` are both true, calls
// `self._flush_and_check_governance()`. What the check raises reaches the recorder's caller.
void mid_execution_trigger(py::handle self);

// The trigger of the setters that test only `_mid_execution_governance` (the check itself
// returns at once when no run has started).
void mid_execution_trigger_if_enabled(py::handle self);

// `_build_conversation_state()`: the conversation state, or none when nothing is tracked. Takes
// no lock, sends nothing and catches nothing; several values are the context's live buffers.
py::object build_conversation_state(py::handle self);

// `_check_governance_response(response)`: records the verdict's evaluations and raises
// PolicyViolationError on a "block" verdict (setting the sticky block first).
void check_governance_response(py::handle self, py::handle response);

// Raises PolicyViolationError(reason), looked up in the module namespace.
[[noreturn]] void raise_policy_violation(py::handle reason);

} // namespace tv::governance
