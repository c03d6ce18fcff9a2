// Governance span records of policy checks and approvals: buffered in `_governance_spans`,
// emitted as governance tracing spans, and for approvals sent at once as approval events.
#include "governance/bodies.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"

namespace tv::governance {

namespace {

// A governance span record: a span record without start offset and parent position. Its
// position is the current `_step_counter`, read under `_lock` as the record is appended.
struct GovernanceRecord {
    // The name is owned, and the other fields only borrow. Callers build the record inside the
    // call to append_governance_record, where the temporary dicts live until the full expression
    // ends; a record kept longer would hold dangling handles.
    py::object name;
    py::handle status;
    py::handle duration_ms;
    py::handle attributes;
    py::handle input_data;
    py::handle output_data;
};

// Puts the record into a Python dict, which holds its own references, and appends that to the
// buffer. The lock ends with this function, so the callers create spans and send events without
// holding it.
void append_governance_record(py::handle self, const GovernanceRecord& r) {
    LockHold lock(self);
    py::dict record = make_dict({{TV_NAME("name"), r.name},
                                 {TV_NAME("kind"), TV_NAME("governance")},
                                 {TV_NAME("status"), r.status},
                                 {TV_NAME("duration_ms"), r.duration_ms},
                                 {TV_NAME("position"), get(self, TV_NAME("_step_counter"))},
                                 {TV_NAME("attributes"), r.attributes},
                                 {TV_NAME("input_data"), r.input_data},
                                 {TV_NAME("output_data"), r.output_data}});
    get(get(self, TV_NAME("_governance_spans")), TV_NAME("append"))(record);
}

// Zero test of a float argument (the binder has converted it).
bool is_zero(py::handle number) {
    // The macro does not check the type, so None must be ruled out before the call. Negative zero
    // counts as zero too.
    return PyFloat_AS_DOUBLE(number.ptr()) == 0.0;
}

// The caller's list when non-empty, else a new empty list.
py::object list_or_new(py::handle approvers) {
    // A non-empty list is returned as the same object, not a copy, so later changes by the caller
    // show through. None or any other non-list gives a new empty list.
    if (PyList_Check(approvers.ptr()) && PyList_GET_SIZE(approvers.ptr()) > 0)
        return py::reinterpret_borrow<py::object>(approvers);
    return py::list();
}

// Entries of the caller's metadata come last and replace computed ones in their place.
void merge_metadata(py::dict& event_metadata, py::handle metadata) {
    // None is tested first because PyDict_GET_SIZE may only be applied to a dict.
    if (metadata.is_none() || PyDict_GET_SIZE(metadata.ptr()) == 0) return;
    // With a computed `action_type` of "a" and a caller's entry of "b" under the same key, the
    // event carries "b".
    if (PyDict_Update(event_metadata.ptr(), metadata.ptr()) < 0) throw py::error_already_set();
}

// The span is returned still open; each caller sets its attributes and then calls `end`.
py::object start_governance_span(py::handle policy_name, py::handle action, py::handle category) {
    py::dict kwargs = make_dict({{TV_NAME("policy_name"), policy_name},
                                 {TV_NAME("action"), action},
                                 {TV_NAME("category"), category}});
    return call_kw(glob(TV_NAME("start_governance_span")), kwargs);
}

// One approval event, sent synchronously when the run has started; a failure is dropped.
void send_approval_event(py::handle self, py::handle event_name, py::handle event_metadata) {
    // These reads stand outside the guard, so an exception raised by one of them reaches the
    // caller, unlike a failure of the send.
    if (!truthy(get(self, TV_NAME("_run_info"))) || !truthy(get(self, TV_NAME("client")))) return;
    guarded([&] {
        py::object send = get(get(self, TV_NAME("client")), TV_NAME("record_events_sync"));
        py::dict event = make_dict(
            {{TV_NAME("workflow_id"), get(get(self, TV_NAME("_run_info")), TV_NAME("workflow_id"))},
             {TV_NAME("agent_name"), get(self, TV_NAME("agent_name"))},
             {TV_NAME("workflow_name"), get(self, TV_NAME("workflow_name"))},
             {TV_NAME("event"), event_name},
             {TV_NAME("metadata"), event_metadata}});
        py::list events;
        events.append(event);
        call_kw(send, make_dict({{TV_NAME("events"), events}}));
    });
}

// Joins the parts from left to right, making a new string at each step. Every part must be a str,
// otherwise PyUnicode_Concat fails and the Python error is thrown. The parts "approval:",
// "denied", ":" and "deploy" give "approval:denied:deploy".
py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) {
        PyObject* joined = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!joined) throw py::error_already_set();
        out = py::reinterpret_steal<py::str>(joined);
    }
    return out;
}

} // namespace

// Arguments: self, policy_name, action, category, reason, duration_ms, phase, priority.
py::object record_policy_check(Args a) {
    py::handle self = a[0], policy_name = a[1], action = a[2], category = a[3], reason = a[4],
               duration_ms = a[5], phase = a[6], priority = a[7];
    // This one test decides both the status and whether a span is emitted: "allow" is recorded as
    // "ok" with no span, while "block" keeps its own text as the status and gets one.
    const bool allowed = equals(action, "allow");

    py::dict output = make_dict({{TV_NAME("action"), action}});
    // An empty reason leaves the key out instead of storing an empty text.
    if (!is_empty_text(reason)) set_item(output, TV_NAME("reason"), reason);
    // A duration of 0.0 is stored as None, and 12.5 stays 12.5. The record is appended before any
    // span is started, so a tracing failure cannot lose it.
    append_governance_record(self, {concat({TV_NAME("policy:"), policy_name}),
                                    allowed ? TV_NAME("ok") : action,
                                    is_zero(duration_ms) ? py::handle(Py_None) : duration_ms,
                                    make_dict({{TV_NAME("policy_name"), policy_name},
                                               {TV_NAME("category"), category},
                                               {TV_NAME("action"), action},
                                               {TV_NAME("priority"), priority},
                                               {TV_NAME("phase"), phase}}),
                                    make_dict({{TV_NAME("phase"), phase}}), output});

    if (!allowed) {
        guarded([&] {
            py::object span = start_governance_span(policy_name, action, category);
            if (!is_empty_text(reason))
                get(span, TV_NAME("set_attribute"))(TV_NAME("telvor.policy.reason"), reason);
            get(span, TV_NAME("end"))();
        });
    }
    return py::none();
}

// Arguments: self, action_type, approvers, timeout_minutes, reason, metadata.
py::object record_approval_request(Args a) {
    py::handle self = a[0], action_type = a[1], approvers = a[2], timeout_minutes = a[3],
               reason = a[4], metadata = a[5];

    // This dict goes only into the approval event. The buffered record gets its own input and
    // output dicts, so the caller's metadata does not appear in it.
    py::dict event_metadata = make_dict(
        {{TV_NAME("action_type"), action_type}, {TV_NAME("approvers"), list_or_new(approvers)}});
    // Only None leaves the key out; a timeout of 0 is kept.
    if (!timeout_minutes.is_none())
        set_item(event_metadata, TV_NAME("timeout_minutes"), timeout_minutes);
    merge_metadata(event_metadata, metadata);

    py::dict output = make_dict({{TV_NAME("event"), TV_NAME("approval_requested")}});
    if (!is_empty_text(reason)) set_item(output, TV_NAME("reason"), reason);
    // A request has no outcome yet, hence the fixed "pending" status and the None duration. The
    // list_or_new call here is separate from the one above: a non-empty approvers list is shared
    // by the record and the event, while an empty one gives each its own new list.
    append_governance_record(self, {concat({TV_NAME("approval:request:"), action_type}),
                                    TV_NAME("pending"), Py_None,
                                    make_dict({{TV_NAME("approval.action_type"), action_type},
                                               {TV_NAME("approval.phase"), TV_NAME("request")}}),
                                    make_dict({{TV_NAME("action_type"), action_type},
                                               {TV_NAME("approvers"), list_or_new(approvers)}}),
                                    output});

    // Guarded on its own, so a failure in tracing does not keep the event below from being sent.
    guarded([&] {
        py::object span = start_governance_span(concat({TV_NAME("approval:"), action_type}),
                                                TV_NAME("approval_requested"), TV_NAME("approval"));
        py::object set_attribute = get(span, TV_NAME("set_attribute"));
        if (!is_empty_text(reason)) set_attribute(TV_NAME("telvor.approval.reason"), reason);
        set_attribute(TV_NAME("telvor.approval.action_type"), action_type);
        get(span, TV_NAME("end"))();
    });

    send_approval_event(self, TV_NAME("approval_requested"), event_metadata);
    return py::none();
}

namespace {

// Three decisions have fixed event names; any other is appended to the prefix, so "escalated"
// becomes "approval_escalated". An empty decision leaves just the prefix. The comparison is with
// the exact lower-case words.
py::object event_name_of(py::handle decision) {
    if (equals(decision, "approved")) return py::str("approval_granted");
    if (equals(decision, "denied")) return py::str("approval_denied");
    if (equals(decision, "timeout")) return py::str("approval_timeout");
    return concat({TV_NAME("approval_"), decision});
}

} // namespace

// Arguments: self, action_type, decision, approver, elapsed_seconds, metadata.
py::object record_approval_response(Args a) {
    py::handle self = a[0], action_type = a[1], decision = a[2], approver = a[3],
               elapsed_seconds = a[4], metadata = a[5];

    // Worked out once, because the span's action and the event must carry the same name.
    py::object event_name = event_name_of(decision);
    py::dict event_metadata =
        make_dict({{TV_NAME("action_type"), action_type}, {TV_NAME("decision"), decision}});
    if (!is_empty_text(approver)) set_item(event_metadata, TV_NAME("approver"), approver);
    // Zero elapsed seconds stay in the metadata, although the record's duration below treats zero
    // as None.
    if (!elapsed_seconds.is_none())
        set_item(event_metadata, TV_NAME("elapsed_seconds"), elapsed_seconds);
    // Merged before the record is built, because the record's output is this same dict.
    merge_metadata(event_metadata, metadata);

    py::object duration_ms = py::none();
    // The None test must come first, since is_zero reads the object as a float unchecked. Seconds
    // become milliseconds: 1.5 gives 1500.0, while None and 0.0 leave the duration None.
    if (!elapsed_seconds.is_none() && !is_zero(elapsed_seconds))
        duration_ms = py::float_(PyFloat_AS_DOUBLE(elapsed_seconds.ptr()) * 1000.0);
    // "approved" is stored with status "ok"; any other decision is its own status. The buffered
    // record keeps a reference to event_metadata, not a copy, so changing that dict after this
    // point would also change the record.
    append_governance_record(self,
                             {concat({TV_NAME("approval:"), decision, TV_NAME(":"), action_type}),
                              equals(decision, "approved") ? TV_NAME("ok") : decision, duration_ms,
                              make_dict({{TV_NAME("approval.action_type"), action_type},
                                         {TV_NAME("approval.phase"), decision}}),
                              make_dict({{TV_NAME("action_type"), action_type}}), event_metadata});

    guarded([&] {
        py::object span = start_governance_span(concat({TV_NAME("approval:"), action_type}),
                                                event_name, TV_NAME("approval"));
        // The bound method is fetched once and reused for the attributes that follow.
        py::object set_attribute = get(span, TV_NAME("set_attribute"));
        set_attribute(TV_NAME("telvor.approval.action_type"), action_type);
        set_attribute(TV_NAME("telvor.approval.phase"), decision);
        if (!is_empty_text(approver)) set_attribute(TV_NAME("telvor.approval.approver"), approver);
        if (!elapsed_seconds.is_none())
            set_attribute(TV_NAME("telvor.approval.elapsed_seconds"), elapsed_seconds);
        get(span, TV_NAME("end"))();
    });

    // Sent last, after the record is buffered and the span attempted, so a failed or skipped send
    // leaves both in place.
    send_approval_event(self, event_name, event_metadata);
    return py::none();
}

} // namespace tv::governance
