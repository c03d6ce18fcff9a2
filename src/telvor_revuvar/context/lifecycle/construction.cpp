// Construction of a run context: the caller's arguments, what a child inherits from the active
// parent, the policy-block handler, and the whole initial state in its fixed order.
#include "lifecycle/lifecycle.hpp"

#include "context_state.hpp"
#include "errors.hpp"

namespace tv::lifecycle {

namespace {

void set(py::handle self, py::handle name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object mapping_or_new(py::handle value) {
    if (PyObject_IsTrue(value.ptr()) == 1) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::dict();
}

bool truthy(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// The text argument when non-empty, else the parent's own value (also ""), else "".
py::object inherited_text(py::handle given, py::handle parent, bool has_parent, py::handle name) {
    if (PyUnicode_GET_LENGTH(given.ptr()) > 0) return py::reinterpret_borrow<py::object>(given);
    if (has_parent) return parent.attr(name);
    return py::str("");
}

py::object default_policy_block_handler() {
    try {
        return import_from(TV_NAME("_init"), TV_NAME("get_default_on_policy_block"))();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

} // namespace

// Arguments: self, agent_name, workflow_name, inputs, metadata, client, enforce_policy,
// session_id, user_id, user_group, mid_execution_governance, auto_grounding, on_policy_block.
py::object init(Args a) {
    py::handle self = a[0];
    set(self, TV_NAME("agent_name"), a[1]);
    set(self, TV_NAME("workflow_name"), a[2]);
    set(self, TV_NAME("inputs"), mapping_or_new(a[3]));
    set(self, TV_NAME("metadata"), mapping_or_new(a[4]));
    set(self, TV_NAME("enforce_policy"), a[6]);
    set(self, TV_NAME("_mid_execution_governance"), a[10]);
    set(self, TV_NAME("_auto_grounding"), a[11]);

    py::object parent = self.attr(TV_NAME("_get_parent_ctx"))();
    const bool has_parent = truthy(parent);

    py::object client;
    if (truthy(a[5]))
        client = py::reinterpret_borrow<py::object>(a[5]);
    else if (has_parent && truthy(py::object(parent.attr(TV_NAME("client")))))
        client = parent.attr(TV_NAME("client"));
    else
        client = glob(TV_NAME("TelvorRevuvarClient"))();
    set(self, TV_NAME("client"), client);

    set(self, TV_NAME("session_id"),
        inherited_text(a[7], parent, has_parent, TV_NAME("session_id")));
    set(self, TV_NAME("user_id"), inherited_text(a[8], parent, has_parent, TV_NAME("user_id")));
    set(self, TV_NAME("user_group"),
        inherited_text(a[9], parent, has_parent, TV_NAME("user_group")));

    py::object handler;
    if (a[12] != Py_None) {
        handler = py::reinterpret_borrow<py::object>(a[12]);
    } else {
        py::object inherited = py::none();
        if (has_parent) {
            // As getattr(parent, "_on_policy_block", None): only a missing attribute means none.
            PyObject* value = nullptr;
            if (_PyObject_LookupAttr(parent.ptr(), TV_NAME("_on_policy_block").ptr(), &value) < 0)
                throw py::error_already_set();
            if (value) inherited = py::reinterpret_steal<py::object>(value);
        }
        handler = truthy(inherited) ? inherited : default_policy_block_handler();
    }
    set(self, TV_NAME("_on_policy_block"), handler);

    py::object none = py::none(), zero = py::int_(0), fzero = py::float_(0.0), empty = py::str("");
    py::object yes = py::bool_(true), no = py::bool_(false);
    py::object logging = glob(TV_NAME("logging"));

    set(self, TV_NAME("_run_info"), none);
    set(self, TV_NAME("_llm_calls"), py::list());
    set(self, TV_NAME("_steps"), py::list());
    set(self, TV_NAME("_spans"), py::list());
    set(self, TV_NAME("_otel_spans"), py::list());
    set(self, TV_NAME("_governance_spans"), py::list());
    set(self, TV_NAME("_result"), py::dict());
    set(self, TV_NAME("_step_counter"), zero);
    set(self, TV_NAME("_span"), none);
    set(self, TV_NAME("_otel_token"), none);
    set(self, TV_NAME("_otel_trace_id"), empty);
    set(self, TV_NAME("_otel_span_id"), empty);
    set(self, TV_NAME("_context_start_ms"), fzero);
    set(self, TV_NAME("_context_start_wall_ms"), fzero);
    set(self, TV_NAME("_current_step_position"), none);
    set(self, TV_NAME("_tags"), py::dict());
    set(self, TV_NAME("_metadata_kv"), py::dict());
    set(self, TV_NAME("_scores"), py::list());
    set(self, TV_NAME("_governance_blocked"), no);
    set(self, TV_NAME("_governance_reason"), empty);
    set(self, TV_NAME("_content_redacted"), no);
    set(self, TV_NAME("_content_redact_fn"), none);
    set(self, TV_NAME("_context_token"), none);
    set(self, TV_NAME("_root_workflow_id"), empty);
    set(self, TV_NAME("_parent_ctx_ref"), none);
    set(self, TV_NAME("_total_tokens_in"), zero);
    set(self, TV_NAME("_total_tokens_out"), zero);
    set(self, TV_NAME("_total_cost"), fzero);
    set(self, TV_NAME("_total_llm_calls"), zero);
    set(self, TV_NAME("_auto_recorded_counts"), py::dict());
    set(self, TV_NAME("_detected_integrations"), py::dict());
    set(self, TV_NAME("_lock"), glob(TV_NAME("threading")).attr(TV_NAME("Lock"))());
    set(self, TV_NAME("_conversation_user_turns"), zero);
    set(self, TV_NAME("_conversation_message_count"), zero);
    set(self, TV_NAME("_conversation_assistant_turns"), zero);
    set(self, TV_NAME("_conversation_tool_results"), zero);
    set(self, TV_NAME("_context_tokens_used"), zero);
    set(self, TV_NAME("_context_utilization_pct"), fzero);
    set(self, TV_NAME("_system_prompt_hash"), empty);
    set(self, TV_NAME("_last_user_msg_hash"), empty);
    set(self, TV_NAME("_last_agent_resp_hash"), empty);
    set(self, TV_NAME("_log_min_level"), logging.attr(TV_NAME("INFO")));
    set(self, TV_NAME("_log_max_entries"), py::int_(500));
    set(self, TV_NAME("_log_capture_stdout"), no);
    set(self, TV_NAME("_log_inputs"), yes);
    set(self, TV_NAME("_log_outputs"), yes);
    set(self, TV_NAME("_log_steps"), yes);
    set(self, TV_NAME("_log_tool_calls"), yes);
    set(self, TV_NAME("_log_entry_count"), zero);
    set(self, TV_NAME("_stdout_capture"), none);
    set(self, TV_NAME("_tools_used_set"), py::set());
    set(self, TV_NAME("_code_executions"), py::list());
    set(self, TV_NAME("_code_review_required"), no);
    set(self, TV_NAME("_communications"), py::list());
    set(self, TV_NAME("_data_accesses"), py::list());
    set(self, TV_NAME("_network_requests"), py::list());
    py::dict scope;
    scope["records_modified"] = zero;
    scope["records_deleted"] = zero;
    scope["files_changed"] = zero;
    scope["transaction_total"] = fzero;
    scope["api_writes"] = zero;
    set(self, TV_NAME("_scope_impacts"), scope);
    set(self, TV_NAME("_grounding_data"), py::list());
    set(self, TV_NAME("_retrieval_results"), py::list());
    set(self, TV_NAME("_decisions_buffer"), py::list());
    set(self, TV_NAME("_reasoning_depth"), zero);
    set(self, TV_NAME("_bias_flags"), py::list());
    set(self, TV_NAME("_delegations"), py::list());
    set(self, TV_NAME("_delegation_depth"), zero);
    set(self, TV_NAME("_concurrent_delegates"), zero);
    set(self, TV_NAME("_is_delegate"), no);
    set(self, TV_NAME("_parent_agent"), empty);
    set(self, TV_NAME("_privacy_context"), py::dict());
    set(self, TV_NAME("_intermediate_outputs"), py::list());
    set(self, TV_NAME("_output_text"), empty);
    set(self, TV_NAME("_memory_state"), py::dict());
    set(self, TV_NAME("_memory_writes"), py::list());
    return py::none();
}

py::object get_parent_ctx(Args) {
    try {
        return import_from(TV_NAME("instrumentors._context_var"), TV_NAME("_current_context"))
            .attr(TV_NAME("get"))();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

namespace {

// int(now * 1000 - start) through the interpreter's own operators.
py::object whole_ms(py::handle now, py::handle start) {
    py::object ms = py::reinterpret_borrow<py::object>(now) * py::int_(1000) - start;
    PyObject* whole = PyNumber_Long(ms.ptr());
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
}

} // namespace

py::object elapsed_ms(Args a) {
    py::object start = get(a[0], TV_NAME("_context_start_ms"));
    PyObject* clock = nullptr;
    if (PyFloat_CheckExact(start.ptr())) {
        // The common case in plain arithmetic: the same IEEE operations as the generic path.
        if (PyFloat_AS_DOUBLE(start.ptr()) == 0.0) return py::int_(0);
        py::object monotonic = get(glob(TV_NAME("time")), TV_NAME("monotonic"));
        clock = PyObject_CallNoArgs(monotonic.ptr());
        if (!clock) throw py::error_already_set();
        auto now = py::reinterpret_steal<py::object>(clock);
        if (PyFloat_CheckExact(clock)) {
            const double ms = PyFloat_AS_DOUBLE(clock) * 1000.0 - PyFloat_AS_DOUBLE(start.ptr());
            PyObject* whole = PyLong_FromDouble(ms);
            if (!whole) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(whole);
        }
        return whole_ms(now, start);
    }
    int is_zero = PyObject_RichCompareBool(start.ptr(), py::float_(0.0).ptr(), Py_EQ);
    if (is_zero < 0) throw py::error_already_set();
    if (is_zero) return py::int_(0);
    py::object now = get(glob(TV_NAME("time")), TV_NAME("monotonic"))();
    return whole_ms(now, start);
}

py::object run_id(Args a) {
    py::object info = py::handle(a[0]).attr(TV_NAME("_run_info"));
    if (truthy(info)) return info.attr(TV_NAME("run_id"));
    return py::str("");
}

py::object set_result(Args a) {
    set(a[0], TV_NAME("_result"), a[1]);
    return py::none();
}

py::object generate_session_id(Args) {
    py::object hex = glob(TV_NAME("uuid")).attr(TV_NAME("uuid4"))().attr(TV_NAME("hex"));
    py::object head = hex[py::slice(0, 16, 1)];
    return py::str("sess_") + head;
}

} // namespace tv::lifecycle
