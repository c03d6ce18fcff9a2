// The mid-execution governance check: sends what is buffered with the conversation state, reads
// the verdicts, and keeps a run blocked once a verdict blocked it. Also the tool pre-check.
#include "governance/bodies.hpp"
#include "governance/governance.hpp"
#include "runtime/buffers.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::governance {

namespace {

// Matches subclasses too, and looks the class up in the module at each call, as
// raise_policy_violation does.
bool is_policy_violation(const py::error_already_set& e) {
    return e.matches(glob(TV_NAME("PolicyViolationError")));
}

// A copy of a buffer, taken under `_lock`: a new list of the same record objects.
py::list snapshot(py::handle self, py::handle buffer_name) {
    // The lock ends with this function, so the client call that follows runs without it and other
    // threads can go on appending records.
    LockHold lock(self);
    return buffer_snapshot(get(self, buffer_name));
}

// Removes from the buffer, in place and under `_lock`, the very records that were sent; records
// appended while the send was under way stay.
void remove_sent(py::handle self, py::handle buffer_name, const py::list& sent) {
    LockHold lock(self);
    buffer_remove(get(self, buffer_name), sent);
}

// client.<op>(run_id=..., <records_keyword>=records, conversation_state=state)
py::object send(py::handle self, py::handle op, py::handle records_keyword, py::handle records,
                py::handle state) {
    py::object method = get(get(self, TV_NAME("client")), op);
    py::dict kwargs = make_dict({{TV_NAME("run_id"), run_id_of(self)},
                                 {records_keyword, records},
                                 {TV_NAME("conversation_state"), state}});
    return call_kw(method, kwargs);
}

// Makes at most two requests: buffered calls first, then buffered steps. With 2 calls and 3 steps
// buffered, both go out, each with the same state; with both buffers empty, a single placeholder
// step carries the state, unless the state is None.
void send_and_check(py::handle self) {
    py::object state = call_method(self, TV_NAME("_build_conversation_state"));

    bool sent_llm_calls = false;
    py::list calls = snapshot(self, TV_NAME("_llm_calls"));
    if (PyList_GET_SIZE(calls.ptr()) > 0) {
        // If the send raises, the removal below is not reached, so the records stay buffered for
        // the next flush.
        py::object response =
            send(self, TV_NAME("record_llm_calls_sync"), TV_NAME("calls"), calls, state);
        // Removal comes before the verdict is read because the check raises on a block; the other
        // way round, records already delivered would stay in the buffer.
        remove_sent(self, TV_NAME("_llm_calls"), calls);
        sent_llm_calls = true;
        call_method(self, TV_NAME("_check_governance_response"), {response});
    }

    // Reached only if the calls' response did not block; after a block the steps stay buffered,
    // unsent.
    py::list steps = snapshot(self, TV_NAME("_steps"));
    if (PyList_GET_SIZE(steps.ptr()) > 0) {
        py::object response =
            send(self, TV_NAME("record_steps_sync"), TV_NAME("steps"), steps, state);
        remove_sent(self, TV_NAME("_steps"), steps);
        call_method(self, TV_NAME("_check_governance_response"), {response});
        return;
    }

    // The steps buffer was empty here. If calls went out, they already carried the state, so
    // nothing more is needed.
    if (!sent_llm_calls && !state.is_none()) {
        // Carries the conversation state alone; it never enters `_steps`.
        py::list synthetic;
        synthetic.append(make_dict({{TV_NAME("step_name"), TV_NAME("__governance_check")},
                                    {TV_NAME("output"), py::dict()},
                                    {TV_NAME("position"), get(self, TV_NAME("_step_counter"))}}));
        py::object response =
            send(self, TV_NAME("record_steps_sync"), TV_NAME("steps"), synthetic, state);
        call_method(self, TV_NAME("_check_governance_response"), {response});
    }
}

constexpr const char* kFlushFailed = "Mid-execution governance flush failed: ";

} // namespace

[[noreturn]] void raise_policy_violation(py::handle reason) {
    py::object error = glob(TV_NAME("PolicyViolationError"))(reason);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Raises for a blocked run, and otherwise lets the run continue even when the check itself fails
// with an ordinary error, which is logged as a warning.
py::object flush_and_check_governance(Args a) {
    py::handle self = a[0];
    // Tested before `_run_info` and before any send: once blocked, each later flush raises again
    // with the stored reason and contacts no client.
    if (truthy(get(self, TV_NAME("_governance_blocked"))))
        raise_policy_violation(get(self, TV_NAME("_governance_reason")));
    if (!truthy(get(self, TV_NAME("_run_info")))) return py::none();
    try {
        send_and_check(self);
    } catch (py::error_already_set& e) {
        // A block verdict arrives here as a Python error as well, so it must be let through or the
        // warning would swallow it.
        if (!is_ordinary(e) || is_policy_violation(e)) throw;
        log_failure_warning(kFlushFailed, e.value());
    } catch (std::bad_alloc&) {
        // Has to stand before the std::exception handler, which would otherwise catch it as its
        // base class.
        throw;
    } catch (std::exception& e) {
        log_failure_warning(kFlushFailed, exception_object(e));
    }
    return py::none();
}

void check_governance_response(py::handle self, py::handle response) {
    // No response (a client that answers nothing) carries no verdict: nothing to record.
    if (!truthy(response)) return;
    py::object verdict = get_item(response, TV_NAME("governance"), py::dict());

    // Looked up outside the guarded part, so a failed lookup ends the check instead of being
    // dropped once per evaluation.
    py::object record_policy_check = get(self, TV_NAME("record_policy_check"));
    for (py::handle evaluation : get_item(verdict, TV_NAME("evaluations"), py::list())) {
        // One unreadable or refused evaluation does not keep the others from being recorded.
        guarded([&] {
            // Missing fields get defaults: an evaluation holding only policy_name "pii" is
            // recorded with action "allow", empty category and reason, and duration 0.
            py::dict kwargs = make_dict(
                {{TV_NAME("policy_name"),
                  get_item(evaluation, TV_NAME("policy_name"), TV_NAME("unknown"))},
                 {TV_NAME("action"), get_item(evaluation, TV_NAME("action"), TV_NAME("allow"))},
                 {TV_NAME("category"), get_item(evaluation, TV_NAME("category"), TV_NAME(""))},
                 {TV_NAME("reason"), get_item(evaluation, TV_NAME("reason"), TV_NAME(""))},
                 {TV_NAME("duration_ms"),
                  get_item(evaluation, TV_NAME("duration_ms"), py::int_(0))},
                 {TV_NAME("phase"), TV_NAME("mid_execution")}});
            call_kw(record_policy_check, kwargs);
        });
    }

    // Only the verdict's overall action blocks. An evaluation whose own action is "block" is
    // recorded above but does not stop the run by itself.
    if (!equals(get_item(verdict, TV_NAME("action"), py::none()), "block")) return;
    // Stored before raising, so the block outlasts this exception even if a caller catches it.
    put(self, TV_NAME("_governance_blocked"), py::bool_(true));
    put(self, TV_NAME("_governance_reason"),
        get_item(verdict, TV_NAME("reason"), TV_NAME("Policy violation")));
    raise_policy_violation(get(self, TV_NAME("_governance_reason")));
}

py::object check_governance_response_op(Args a) {
    check_governance_response(a[0], a[1]);
    return py::none();
}

py::object check_tool_before_execution(Args a) {
    py::handle self = a[0];
    if (!truthy(get(self, TV_NAME("_mid_execution_governance"))) ||
        !truthy(get(self, TV_NAME("_run_info"))))
        return py::none();
    {
        // Held only for the set update and released before the flush, which takes the lock itself
        // and calls the client. A tool name used twice stays a single entry.
        LockHold lock(self);
        get(get(self, TV_NAME("_tools_used_set")), TV_NAME("add"))(py::handle(a[1]));
    }
    call_method(self, TV_NAME("_flush_and_check_governance"));
    return py::none();
}

void mid_execution_trigger(py::handle self) {
    if (truthy(get(self, TV_NAME("_mid_execution_governance"))) &&
        truthy(get(self, TV_NAME("_run_info"))))
        call_method(self, TV_NAME("_flush_and_check_governance"));
}

// Leaves the `_run_info` test to the flush, which looks at the blocked flag first. A blocked run
// without run info therefore still raises here, while mid_execution_trigger does nothing.
void mid_execution_trigger_if_enabled(py::handle self) {
    if (truthy(get(self, TV_NAME("_mid_execution_governance"))))
        call_method(self, TV_NAME("_flush_and_check_governance"));
}

} // namespace tv::governance
