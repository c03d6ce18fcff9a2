// Run entry, shared by `__enter__` and `__aenter__`: parent and lineage, delegation on the
// parent, the pre-execution policy check with its blocked path, settings, run start, agent span,
// activation, governance spans, clocks, print capture and the start line.
#include "lifecycle/lifecycle.hpp"

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/log_calls.hpp"
#include "runtime/sends.hpp"

namespace tv::lifecycle {

namespace {

// Entry calls this first, ahead of `_activate_context_var`, so the value read is the context that
// was current when entry began. An ordinary error while importing or reading the variable counts
// as having no parent; any other exception passes through. Both handled paths set
// `_parent_ctx_ref`, which `delegate_on_parent` then reads.
void record_parent(py::handle self) {
    try {
        py::object var =
            import_from(TV_NAME("instrumentors._context_var"), TV_NAME("_current_context"));
        put(self, TV_NAME("_parent_ctx_ref"), call_method(var, TV_NAME("get")));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        put(self, TV_NAME("_parent_ctx_ref"), py::none());
    }
}

// The depth recorded is one more than the parent's own: a parent at 0 records this delegate at
// depth 1. Nothing is caught here, so an exception from `record_delegation` ends entry before the
// policy check.
void delegate_on_parent(py::handle self) {
    py::object parent = get(self, TV_NAME("_parent_ctx_ref"));
    if (parent.is_none()) return;
    py::object depth = get(parent, TV_NAME("_delegation_depth")) + py::int_(1);
    vcall(get(parent, TV_NAME("record_delegation")), {get(self, TV_NAME("agent_name")), depth},
          TV_KWNAMES("delegate", "depth"));
}

// Values pair with the keyword names by position, so both lists must change together. Empty inputs
// go to the check as None, whereas `start_run_kwargs` passes them on as they are.
SendKeywords policy_check_keywords(py::handle self) {
    py::object inputs = get(self, TV_NAME("inputs"));
    return SendKeywords(
        TV_KWNAMES("agent_name", "workflow_name", "inputs", "user_id", "user_group"),
        {get(self, TV_NAME("agent_name")), get(self, TV_NAME("workflow_name")),
         truthy(inputs) ? inputs : py::none(), get(self, TV_NAME("user_id")),
         get(self, TV_NAME("user_group"))});
}

void apply_redaction(py::handle self, py::handle policy) {
    if (!truthy(get(policy, TV_NAME("should_redact")))) return;
    py::object redacted = get(policy, TV_NAME("redacted_inputs"));
    if (!truthy(redacted)) return;
    get(self, TV_NAME("_setup_content_redaction"))(get(self, TV_NAME("inputs")), redacted);
    // Replaced only after `_setup_content_redaction` has had the original inputs. That step
    // compares both copies, as in "call Bob now" against "call [REDACTED:NAME] now", which pairs
    // "Bob" with the marker; given the redacted copy twice it would find equal texts and no pairs.
    put(self, TV_NAME("inputs"), redacted);
    put(self, TV_NAME("_content_redacted"), py::bool_(true));
}

// clock() * 1000: in plain arithmetic for a float reading, the same IEEE product the
// interpreter computes; any other reading multiplies as the interpreter multiplies it.
py::object milliseconds(py::handle clock) {
    PyObject* reading = PyObject_CallNoArgs(clock.ptr());
    if (!reading) throw py::error_already_set();
    auto now = py::reinterpret_steal<py::object>(reading);
    // The exact type test leaves out float subclasses, which may define their own multiplication.
    // A reading of 12.5 gives 12500.0, still a float, which lets `elapsed_ms_since` take its plain
    // arithmetic path.
    PyObject* ms = PyFloat_CheckExact(reading)
                       ? PyFloat_FromDouble(PyFloat_AS_DOUBLE(reading) * 1000.0)
                       : PyNumber_Multiply(reading, py::int_(1000).ptr());
    if (!ms) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ms);
}

// `elapsed_ms` subtracts the monotonic start, which clock adjustments do not disturb; the second
// value is the time of day. Both are read after `start_run` returns, so elapsed times leave out
// the policy check and the start request.
void start_clocks(py::handle self) {
    py::object time = glob(TV_NAME("time"));
    put(self, TV_NAME("_context_start_ms"), milliseconds(get(time, TV_NAME("monotonic"))));
    put(self, TV_NAME("_context_start_wall_ms"), milliseconds(get(time, TV_NAME("time"))));
}

// lineage[i] of the pair _detect_parent_context gave back.
py::object item(py::handle pair, Py_ssize_t i) {
    // A tuple that is too short also falls through to the subscript, so the caller gets the
    // interpreter's usual IndexError.
    if (PyTuple_CheckExact(pair.ptr()) && i < PyTuple_GET_SIZE(pair.ptr()))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), i));
    return pair[py::int_(i)];
}

void write_start_line(py::handle self) {
    py::object info = get(self, TV_NAME("_run_info"));
    py::object run_id = truthy(info) ? get(info, TV_NAME("run_id")) : py::str("?");
    module_log(kInfo,
               {TV_NAME("Agent execution started: %s.%s (run_id=%s)"),
                get(self, TV_NAME("agent_name")), get(self, TV_NAME("workflow_name")), run_id});
}

} // namespace

// One body serves both modes, with `mode` choosing the variant at each awaited call. `self` is a
// borrowed handle used across every suspension, so the arguments must outlive the task.
Task entry_body(Mode mode, Args a) {
    py::handle self = a[0];
    record_parent(self);
    py::object lineage = call_method(self, TV_NAME("_detect_parent_context"));
    py::object parent_workflow_id = item(lineage, 0);
    py::object root_workflow_id = item(lineage, 1);
    delegate_on_parent(self);
    // Set even when no policy is enforced, because `start_run_kwargs` reads it; the empty list
    // then becomes None in the request.
    put(self, TV_NAME("_pre_execution_evaluations"), py::list());

    if (truthy(get(self, TV_NAME("enforce_policy")))) {
        SendKeywords check = policy_check_keywords(self);
        py::object policy = co_await send_twin(mode, get(self, TV_NAME("client")),
                                               TV_TWIN("check_policy"), std::move(check));
        py::object evaluations = get(policy, TV_NAME("evaluations"));
        put(self, TV_NAME("_pre_execution_evaluations"),
            truthy(evaluations) ? evaluations : py::list());
        bool proceed = true;
        // A block stands unless a handler exists and its decision is approved; with no handler,
        // `proceed` stays false.
        if (truthy(get(policy, TV_NAME("blocked")))) {
            proceed = false;
            py::object handler = get(self, TV_NAME("_on_policy_block"));
            if (!handler.is_none()) {
                py::object approve = import_from(
                    TV_NAME("approval"), mode == Mode::Sync ? TV_NAME("handle_policy_block_sync")
                                                            : TV_NAME("handle_policy_block"));
                // The error is built but not thrown here: it carries the reason and the policy to
                // the approval step.
                py::object error =
                    glob(TV_NAME("PolicyViolationError"))(get(policy, TV_NAME("reason")), policy);
                // `approve` was already picked for this mode, so the same callable fills both
                // places.
                py::object decision =
                    co_await call_either(mode, approve, approve, py::make_tuple(handler, error));
                if (truthy(get(decision, TV_NAME("approved")))) {
                    put(self, TV_NAME("enforce_policy"), py::bool_(false));
                    proceed = true;
                }
            }
            // This call must raise, since only its exception stops a blocked entry: past this
            // branch, `proceed` guards nothing but the redaction.
            if (!proceed)
                co_await call_either(mode, get(self, TV_NAME("_record_blocked_and_raise")),
                                     get(self, TV_NAME("_record_blocked_and_raise_sync")),
                                     py::make_tuple(policy, parent_workflow_id, root_workflow_id));
        }
        // An approved block still honours the check's redaction: inputs the controlplane marked
        // as sensitive must not be sent or stored in the clear.
        if (proceed) apply_redaction(self, policy);
    }

    call_method(self, TV_NAME("_apply_audit_log_config"));
    call_method(self, TV_NAME("_apply_code_execution_config"));

    // Built after the policy step, so it picks up the redacted inputs and the stored evaluations.
    py::dict start_kwargs =
        call_method(self, TV_NAME("_start_run_kwargs"), {parent_workflow_id, root_workflow_id});
    py::object run_info = co_await call_twin_kw(mode, get(self, TV_NAME("client")),
                                                TV_TWIN("start_run"), std::move(start_kwargs));
    // Must precede `_post_start_run`, which takes the workflow and run ids from this attribute.
    put(self, TV_NAME("_run_info"), run_info);
    call_method(self, TV_NAME("_post_start_run"), {root_workflow_id});

    call_method(self, TV_NAME("_create_otel_span"));
    call_method(self, TV_NAME("_activate_context_var"));
    call_method(self, TV_NAME("_emit_governance_otel_spans"));
    start_clocks(self);
    if (truthy(get(self, TV_NAME("_log_capture_stdout"))))
        call_method(self, TV_NAME("_attach_stdout_capture"));
    if (truthy(get(self, TV_NAME("_log_inputs")))) write_start_line(self);
    co_return py::reinterpret_borrow<py::object>(self);
}

// The keys are the keyword names `start_run` is called with, so renaming one changes that call.
py::object start_run_kwargs(Args a) {
    py::handle self = a[0];
    py::object evaluations = get(self, TV_NAME("_pre_execution_evaluations"));
    return make_dict({
        {TV_NAME("agent_name"), get(self, TV_NAME("agent_name"))},
        {TV_NAME("workflow_name"), get(self, TV_NAME("workflow_name"))},
        {TV_NAME("inputs"), get(self, TV_NAME("inputs"))},
        {TV_NAME("metadata"), get(self, TV_NAME("metadata"))},
        {TV_NAME("user_id"), get(self, TV_NAME("user_id"))},
        {TV_NAME("user_group"), get(self, TV_NAME("user_group"))},
        {TV_NAME("session_id"), get(self, TV_NAME("session_id"))},
        {TV_NAME("parent_workflow_id"), a[1]},
        {TV_NAME("root_workflow_id"), a[2]},
        {TV_NAME("pre_execution_evaluations"), truthy(evaluations) ? evaluations : py::none()},
    });
}

py::object post_start_run(Args a) {
    py::handle self = a[0];
    py::handle root = a[1];
    py::object info = get(self, TV_NAME("_run_info"));
    const bool started = truthy(info);
    // A root from the lineage wins; otherwise the run is its own root. With root "" and workflow
    // id "wf-7" the result is "wf-7", and without run info it is "". The length macro requires
    // `root` to be a str, so None is not allowed.
    if (PyUnicode_GET_LENGTH(root.ptr()) > 0)
        put(self, TV_NAME("_root_workflow_id"), root);
    else
        put(self, TV_NAME("_root_workflow_id"),
            started ? get(info, TV_NAME("workflow_id")) : py::str(""));
    // An empty run id only warns, and entry carries on. Missing run info gives no warning here.
    if (started && !truthy(get(info, TV_NAME("run_id"))))
        module_logger().attr(TV_NAME("warning"))(
            "start_run returned empty run_id for agent=%s \u2014 the controlplane may be down or "
            "returned an error. Telemetry for this run will be dropped.",
            get(self, TV_NAME("agent_name")));
    return py::none();
}

} // namespace tv::lifecycle
