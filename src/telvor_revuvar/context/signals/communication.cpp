// One outbound communication: its record for communication governance, a "comm:" step and a
// "tool" span record at one new position, a tool tracing span, the log line, then the trigger.
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/joined_names.hpp"
#include "runtime/log_calls.hpp"
#include "runtime/text.hpp"
#include "signals/recorders.hpp"

namespace tv::signals {

namespace {

// `preview` is the body's first 500 characters.
void emit_tool_span(py::handle name, py::handle channel, py::handle recipient, py::handle body,
                    py::handle preview, py::handle subject) {
    py::object span = vcall(glob(TV_NAME("start_tool_span")), {name, TV_NAME("communication")},
                            TV_KWNAMES("tool_name", "tool_type"));
    // Captures by reference, which is sound because the lambda is called only within this
    // function, while `span` is alive.
    auto set_attribute = [&](py::handle key, py::handle value) {
        call_method(span, TV_NAME("set_attribute"), {key, value});
    };
    set_attribute(TV_NAME("telvor.comm.channel"), channel);
    // Recipient, body and subject are optional: None or "" leaves the attribute off the span
    // instead of setting an empty one. The channel is set unconditionally.
    if (!is_empty_text(recipient)) set_attribute(TV_NAME("telvor.comm.recipient"), recipient);
    if (!is_empty_text(body)) set_attribute(TV_NAME("telvor.comm.body_preview"), preview);
    if (!is_empty_text(subject)) set_attribute(TV_NAME("telvor.comm.subject"), subject);
    call_method(span, TV_NAME("end"));
}

} // namespace

// Arguments: self, channel, recipient, body, subject, metadata, _skip_otel.
py::object record_communication(Args a) {
    py::handle self = a[0], channel = a[1], recipient = a[2], body = a[3], subject = a[4],
               metadata = a[5];
    // An identity test: only the True object itself turns the tracing span off, so a truthy value
    // such as 1 does not.
    const bool skip_otel = a[6] == Py_True;

    // The governance record holds the body uncut, while the step, the span record and the log line
    // get shortened copies. A "metadata" key is added only for a non-empty dict.
    py::dict record = make_record(TV_RECORD_SHAPE("channel", "recipient", "body", "subject"),
                                  {channel.ptr(), recipient.ptr(), body.ptr(), subject.ptr()});
    // An exact dict or none, as the binder admits.
    if (metadata.ptr() != Py_None && PyDict_GET_SIZE(metadata.ptr()) > 0)
        set_item(record, TV_NAME("metadata"), metadata);
    // Static, so the joined names outlive the call and a repeated channel can reuse its own;
    // channel "email" gives "comm:email".
    static JoinedNames step_names(TV_NAME("comm:"));
    py::object name = step_names(channel);
    py::object preview = first_chars(body, 500);
    py::dict output = make_record(
        TV_RECORD_SHAPE("_kind", "channel", "recipient", "preview"),
        {TV_NAME("communication").ptr(), channel.ptr(), recipient.ptr(), preview.ptr()});
    py::dict attributes = make_record(TV_RECORD_SHAPE("io.direction", "io.channel"),
                                      {TV_NAME("outbound").ptr(), channel.ptr()});
    py::object body_head = first_chars(body, 2000);
    py::dict input = make_record(TV_RECORD_SHAPE("channel", "recipient", "subject", "body"),
                                 {channel.ptr(), recipient.ptr(), subject.ptr(), body_head.ptr()});
    {
        // The dicts are built beforehand to keep the locked part short. One hold covers the
        // append, the new position and both records, so the step and the span record share a
        // position that no other holder of the lock can split.
        LockHold lock(self);
        append_to(self, TV_NAME("_communications"), record);
        py::object position = advance_position(self);
        append_step_record(self, name, output, position);
        py::int_ no_duration(0);
        append_span_record_now(self, {
                                         .name = name,
                                         .kind = TV_NAME("tool"),
                                         .duration_ms = no_duration,
                                         .position = position,
                                         .attributes = attributes,
                                         .input_data = input,
                                     });
    }

    // Runs after the lock is released and inside a guard, so a tracing failure does not stop the
    // log line or the trigger below.
    if (!skip_otel)
        guarded([&] { emit_tool_span(name, channel, recipient, body, preview, subject); });

    // Asked first, so that no text is cut for a line that would not be written.
    if (!module_log_silent(kInfo)) {
        py::object body_start = is_empty_text(body)
                                    ? py::reinterpret_borrow<py::object>(TV_NAME("empty"))
                                    : py::object(first_chars(body, 100));
        module_log(kInfo,
                   {TV_NAME("Communication: %s \u2192 %s (%s)"), channel,
                    is_empty_text(recipient) ? TV_NAME("broadcast") : recipient, body_start});
    }

    // Comes last and outside the lock: if a policy block is raised here, the communication is
    // already recorded.
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
