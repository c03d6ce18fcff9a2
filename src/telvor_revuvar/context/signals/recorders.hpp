// Governance signals: the bodies of the signal, communication and grounding recorders.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::signals {

// Signals kept in their own buffers, read by the conversation state.
py::object record_data_access(Args a);
py::object record_network_request(Args a);
py::object record_scope_impact(Args a);
py::object record_bias_flag(Args a);
py::object set_privacy_context(Args a);
py::object record_intermediate_output(Args a);
py::object set_output_text(Args a);
py::object set_memory_state(Args a);
py::object record_memory_write(Args a);

// Outbound communications.
py::object record_communication(Args a);

// Grounding data and retrieved documents, with their derived scores.
py::object record_grounding(Args a);
py::object record_retrieval_result(Args a);

} // namespace tv::signals
