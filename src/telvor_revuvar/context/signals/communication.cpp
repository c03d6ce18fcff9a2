// One outbound communication: its record for communication governance, a "comm:" step and a
// "tool" span record at one new position, a tool tracing span, the log line, then the trigger.
#include "context_state.hpp"
#include "errors.hpp"
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "log_calls.hpp"
#include "signals/recorders.hpp"
#include "text.hpp"

namespace tv::signals {

namespace {

void emit_tool_span(py::handle name, py::handle channel, py::handle recipient, py::handle body,
                    py::handle subject) {
    py::object span = vcall(glob(TV_NAME("start_tool_span")), {name, TV_NAME("communication")},
                            TV_KWNAMES("tool_name", "tool_type"));
    auto set_attribute = [&](py::handle key, py::handle value) {
        call_method(span, TV_NAME("set_attribute"), {key, value});
    };
    set_attribute(TV_NAME("telvor.comm.channel"), channel);
    if (!is_empty_text(recipient)) set_attribute(TV_NAME("telvor.comm.recipient"), recipient);
    if (!is_empty_text(body))
        set_attribute(TV_NAME("telvor.comm.body_preview"), first_chars(body, 500));
    if (!is_empty_text(subject)) set_attribute(TV_NAME("telvor.comm.subject"), subject);
    call_method(span, TV_NAME("end"));
}

} // namespace

// Arguments: self, channel, recipient, body, subject, metadata, _skip_otel.
py::object record_communication(Args a) {
    py::handle self = a[0], channel = a[1], recipient = a[2], body = a[3], subject = a[4],
               metadata = a[5];
    const bool skip_otel = a[6] == Py_True;

    py::dict record = make_dict({{TV_NAME("channel"), channel},
                                 {TV_NAME("recipient"), recipient},
                                 {TV_NAME("body"), body},
                                 {TV_NAME("subject"), subject}});
    if (truthy(metadata)) record[TV_NAME("metadata")] = metadata;
    py::str name = joined(TV_NAME("comm:"), channel);
    py::str preview = first_chars(body, 500);
    {
        LockHold lock(self);
        append_to(self, TV_NAME("_communications"), record);
        py::object position = advance_position(self);
        append_to(
            self, TV_NAME("_steps"),
            make_dict({{TV_NAME("step_name"), name},
                       {TV_NAME("output"), make_dict({{TV_NAME("_kind"), TV_NAME("communication")},
                                                      {TV_NAME("channel"), channel},
                                                      {TV_NAME("recipient"), recipient},
                                                      {TV_NAME("preview"), preview}})},
                       {TV_NAME("position"), position}}));
        py::object start_offset = elapsed_ms_of(self);
        py::object parent = get(self, TV_NAME("_current_step_position"));
        py::dict attributes = make_dict(
            {{TV_NAME("io.direction"), TV_NAME("outbound")}, {TV_NAME("io.channel"), channel}});
        py::dict input = make_dict({{TV_NAME("channel"), channel},
                                    {TV_NAME("recipient"), recipient},
                                    {TV_NAME("subject"), subject},
                                    {TV_NAME("body"), first_chars(body, 2000)}});
        py::int_ no_duration(0);
        SpanRecordFields span{};
        span.name = name;
        span.kind = TV_NAME("tool");
        span.duration_ms = no_duration;
        span.position = position;
        span.start_offset_ms = start_offset;
        span.parent_position = parent;
        span.attributes = attributes;
        span.input_data = input;
        append_to(self, TV_NAME("_spans"), span_record(span));
    }

    if (!skip_otel) guarded([&] { emit_tool_span(name, channel, recipient, body, subject); });

    if (!module_log_silent(kInfo)) {
        py::object body_start = is_empty_text(body)
                                    ? py::reinterpret_borrow<py::object>(TV_NAME("empty"))
                                    : py::object(first_chars(body, 100));
        module_log(kInfo,
                   {TV_NAME("Communication: %s \u2192 %s (%s)"), channel,
                    is_empty_text(recipient) ? TV_NAME("broadcast") : recipient, body_start});
    }

    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
