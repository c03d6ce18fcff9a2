// The bodies of the governance operations, as the operation table binds them.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::governance {

// Conversation metrics and the conversation state.
py::object update_conversation_state(Args a);
py::object conversation_turns(Args a);
py::object context_utilization(Args a);
py::object message_count(Args a);
py::object build_conversation_state_op(Args a);

// Mid-execution check, verdicts and the tool pre-check.
py::object flush_and_check_governance(Args a);
py::object check_governance_response_op(Args a);
py::object check_tool_before_execution(Args a);

// Blocked runs and the explicit policy check (coroutine bodies with their synchronous twins).
Task record_blocked_and_raise(Mode mode, Args a);
Task check_policy(Mode mode, Args a);

// Audit-log and code-execution settings.
py::object apply_audit_log_config(Args a);
py::object apply_code_execution_config(Args a);

// Governance span records and approvals.
py::object record_policy_check(Args a);
py::object record_approval_request(Args a);
py::object record_approval_response(Args a);

} // namespace tv::governance
