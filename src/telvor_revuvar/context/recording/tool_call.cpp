// The record of one tool call: a typed step (unless the instrumentation's span already stands
// for it), a "tool" span record with the redacted input and output, the tool's name for the
// conversation state, a tracing span, a log line and the mid-execution trigger.
#include "governance/governance.hpp"
#include "human_io/human_io.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"

namespace tv::recording {

namespace {

// Indices into the bound arguments, after self at 0.
enum Slot : std::size_t {
    kName = 1,
    kInput,
    kOutput,
    kDurationMs,
    kStatus,
    kToolType,
    kError,
    kSkipOtel,
    kSkipStep,
};

// A mapping is stored as it is; another value that is true is wrapped; "" and the like leave
// the payload out.
py::object payload_form(py::handle value) {
    // The dict test comes before the truth test so that an empty dict stays {} instead of becoming
    // None. A value such as "hi" becomes {"raw": "hi"}.
    if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (truthy(value)) return make_record(TV_RECORD_SHAPE("raw"), {value.ptr()});
    return py::none();
}

// A set, or a subclass of it, is filled directly through the C API; another container has its own
// add method called. A repeated name changes nothing in a set.
void add_tool_name(py::handle self, py::handle name) {
    py::object used = get(self, TV_NAME("_tools_used_set"));
    if (PySet_Check(used.ptr())) {
        if (PySet_Add(used.ptr(), name.ptr()) < 0) throw py::error_already_set();
        return;
    }
    call_method(used, TV_NAME("add"), {name});
}

void log_tool_call(const Args& a) {
    py::handle name = a[kName], tool_type = a[kToolType];
    // A failed call is logged as a warning with its error text and without the duration, whatever
    // the info level would do.
    if (equals(a[kStatus], "error")) {
        module_log(kWarning, {TV_NAME("Tool call failed: %s (%s) %s"), name, tool_type, a[kError]});
        return;
    }
    // Leaves before the duration is formatted when the info line would not be written.
    if (module_log_silent(kInfo)) return;
    py::handle duration = a[kDurationMs];
    // A duration of 12.5 gives " 12.5ms", with its leading space because the log format puts
    // nothing before the last %s. None or 0 leaves the suffix empty.
    auto suffix = py::reinterpret_borrow<py::object>(TV_NAME(""));
    if (truthy(duration)) {
        suffix = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(" %Sms", duration.ptr()));
        if (!suffix) throw py::error_already_set();
    }
    module_log(kInfo, {TV_NAME("Tool call: %s (%s)%s"), name, tool_type, suffix});
}

} // namespace

py::object record_tool_call(Args a) {
    static JoinedNames step_names(TV_NAME("tool:"));
    py::handle self = a[0], name = a[kName], error = a[kError];
    // Taken from the error text, not the status, so an error text given with another status is
    // still recorded.
    const bool has_error = PyUnicode_GET_LENGTH(error.ptr()) > 0;
    // Both payloads are redacted before the lock is taken: if redaction raises, no position has
    // been used and no record added.
    py::object input = human_io::redact_dict_of(self, a[kInput]);
    py::object output = human_io::redact_dict_of(self, a[kOutput]);

    {
        LockHold hold(self);
        py::object position = advance_position(self);
        // Comes before the skip test, so the tool counts as used even when its step is left out.
        add_tool_name(self, name);
        // An identity test, so only True itself skips the step. The binder's bool rule turns other
        // true values into that object.
        if (a[kSkipStep] != Py_True) {
            py::dict step_output =
                make_record(TV_RECORD_SHAPE("_kind", "name", "status", "error"),
                            {TV_NAME("tool_call").ptr(), name.ptr(), a[kStatus], error.ptr()});
            append_step_record(self, step_names(name), step_output, position);
        }
        // The error key is added only for a non-empty text, while the step above has the key even
        // when it is "".
        py::dict attributes = make_record(TV_RECORD_SHAPE("tool_type"), {a[kToolType]});
        if (has_error) set_item(attributes, TV_NAME("error"), error);
        append_span_record_now(self, {
                                         .name = name,
                                         .kind = TV_NAME("tool"),
                                         .status = a[kStatus],
                                         .duration_ms = a[kDurationMs],
                                         .position = position,
                                         .attributes = attributes,
                                         .input_data = payload_form(input),
                                         .output_data = payload_form(output),
                                     });
    }

    // The tracing span is independent of the step: either can be skipped without the other, and
    // the span record is written in both cases.
    if (a[kSkipOtel] != Py_True)
        immediate_span(TV_NAME("start_tool_span"), TV_KWNAMES("tool_name", "tool_type"),
                       {name, a[kToolType]}, [&](py::handle span) {
                           if (has_error) set_attribute(span, TV_NAME("error.message"), error);
                       });
    // The log line and the trigger come after the lock hold has ended and the records are in
    // place.
    if (truthy(get(self, TV_NAME("_log_tool_calls")))) log_tool_call(a);
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::recording
