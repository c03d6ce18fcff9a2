// The operations of governance enforcement, as declared data.
#include "governance/bodies.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::governance;

// Shared by the properties and by the methods that take nothing but the object, so an entry added
// here would change all of their signatures.
constexpr Param self_only[] = {{"self"}};

// Only the turn and message counts are required. The other metrics fall back to zero or empty text
// when the caller leaves them out.
constexpr Param update_conversation_state_params[] = {
    {"self"},
    {"user_turns", "int", required, KW},
    {"message_count", "int", required, KW},
    {"assistant_turns", "int", int_default(0), KW},
    {"tool_results", "int", int_default(0), KW},
    {"tokens_in_context", "int", int_default(0), KW},
    {"context_utilization_pct", "float", float_default(0.0), KW},
    {"system_prompt_hash", "str", str_default(""), KW},
};
// Has no KW mark, as the flush passes the response by position. With "Any" declared, an empty or
// none response is left to the body, which treats it as no verdict.
constexpr Param response_params[] = {{"self"}, {"response", "Any"}};
// The body reads the tool name as a[1], so the entry has to stay second.
constexpr Param tool_name_params[] = {{"self"}, {"tool_name", "str"}};
// No type is enforced: the workflow ids are tested where the start-run keywords are made.
constexpr Param blocked_params[] = {
    {"self"},
    {"policy", "PolicyCheckResult"},
    {"parent_workflow_id"},
    {"root_workflow_id"},
};
// The bodies read arguments by index, so this order is part of the contract: duration_ms is a[5]
// and priority a[7]. Declaring "float" matters as well, since the body reads the duration without
// a type check. The empty defaults of category and reason differ in effect: an empty reason is
// left out of the record, an empty category is stored.
constexpr Param policy_check_params[] = {
    {"self"},
    {"policy_name", "str", required, KW},
    {"action", "str", required, KW},
    {"category", "str", str_default(""), KW},
    {"reason", "str", str_default(""), KW},
    {"duration_ms", "float", float_default(0.0), KW},
    {"phase", "str", str_default("pre_execution"), KW},
    {"priority", "int", int_default(100), KW},
};
// The none default of timeout_minutes lets the body tell "not given" from a timeout of 0. An
// approvers value of none is recorded as an empty list, and an empty reason is left out.
constexpr Param approval_request_params[] = {
    {"self"},
    {"action_type", "str", required, KW},
    {"approvers", "list[str] | None", none_default, KW},
    {"timeout_minutes", "float | None", none_default, KW},
    {"reason", "str", str_default(""), KW},
    {"metadata", "dict | None", none_default, KW},
};
// decision is a plain "str", so values other than approved, denied and timeout are accepted and
// get a derived event name. elapsed_seconds uses none for "not given", because 0.0 is a value the
// event still carries.
constexpr Param approval_response_params[] = {
    {"self"},
    {"action_type", "str", required, KW},
    {"decision", "str", required, KW},
    {"approver", "str", str_default(""), KW},
    {"elapsed_seconds", "float | None", none_default, KW},
    {"metadata", "dict | None", none_default, KW},
};

// Used by both the coroutine and the plain method of the blocked-run operation. Those two rows,
// like the check_policy pair, name one shared body in the slot after the nullptr, whereas rows
// with a plain body fill the earlier slot and stop there.
constexpr const char* kBlockedDoc =
    "Record a run refused by the pre-execution policy check as a blocked run on the "
    "controlplane, then raise PolicyViolationError.";

// The two integer properties declare "int | None": a stored none is handed back as none.
constexpr OpDecl ops[] = {
    {"TelvorContext", "update_conversation_state", Kind::Method, update_conversation_state_params,
     "None", "Update running conversation metrics (called by auto-instrumentors).",
     update_conversation_state},
    {"TelvorContext", "conversation_turns", Kind::Property, self_only, "int | None",
     "Number of user turns in the current conversation.", conversation_turns},
    {"TelvorContext", "context_utilization", Kind::Property, self_only, "float",
     "Context window utilization as percentage (0-100).", context_utilization},
    {"TelvorContext", "message_count", Kind::Property, self_only, "int | None",
     "Total messages currently in the LLM context.", message_count},
    {"TelvorContext", "_build_conversation_state", Kind::Method, self_only, "dict | None",
     "Build conversation state dict for controlplane policy evaluation.\n\n"
     "Returns None if no trackable state has been recorded.",
     build_conversation_state_op},
    {"TelvorContext", "_flush_and_check_governance", Kind::Method, self_only, "None",
     "Flush buffered data and check governance response.", flush_and_check_governance},
    {"TelvorContext", "_check_governance_response", Kind::Method, response_params, "None",
     "Check governance field in server response. Record evaluations. Raise if blocked.",
     check_governance_response_op},
    {"TelvorContext", "check_tool_before_execution", Kind::Method, tool_name_params, "None",
     "Check governance BEFORE a tool executes.", check_tool_before_execution},
    {"TelvorContext", "_record_blocked_and_raise", Kind::Coroutine, blocked_params, "None",
     kBlockedDoc, nullptr, record_blocked_and_raise},
    {"TelvorContext", "_record_blocked_and_raise_sync", Kind::Method, blocked_params, "None",
     kBlockedDoc, nullptr, record_blocked_and_raise},
    {"TelvorContext", "check_policy", Kind::Coroutine, self_only, "PolicyCheckResult",
     "Manually check policy (useful for mid-execution checks).", nullptr, check_policy},
    {"TelvorContext", "check_policy_sync", Kind::Method, self_only, "PolicyCheckResult",
     "Manually check policy (useful for mid-execution checks).", nullptr, check_policy},
    {"TelvorContext", "_apply_audit_log_config", Kind::Method, self_only, "None",
     "Set the audit-log settings from the audit policies of the pre-execution evaluations.",
     apply_audit_log_config},
    {"TelvorContext", "_apply_code_execution_config", Kind::Method, self_only, "None",
     "Require human review of code executions when a code-execution policy asks for it.",
     apply_code_execution_config},
    {"TelvorContext", "record_policy_check", Kind::Method, policy_check_params, "None",
     "Buffer a policy evaluation result as a governance span", record_policy_check},
    {"TelvorContext", "record_approval_request", Kind::Method, approval_request_params, "None",
     "Record that a human approval was requested after a policy block.", record_approval_request},
    {"TelvorContext", "record_approval_response", Kind::Method, approval_response_params, "None",
     "Record the outcome of a human approval: approved, denied or timed out.",
     record_approval_response},
};

} // namespace

// The returned span only points at the table. It stays valid after the return because a constexpr
// array at namespace scope has static storage. The function stands outside the unnamed namespace
// so that other source files can link to it, while the table itself stays private to this one.
std::span<const OpDecl> governance_ops() {
    return ops;
}

} // namespace tv
