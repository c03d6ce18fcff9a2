// User messages and agent responses as "io" records. A user message is redacted before it is
// stored and always takes position 0, so it leads the trace even when recorded late; an agent
// response takes a new position. Each recorder holds `_lock` for its whole body.
#include "context_state.hpp"
#include "human_io/conversation.hpp"
#include "human_io/human_io.hpp"
#include "lifecycle/span_record.hpp"
#include "text.hpp"

namespace tv::human_io {

namespace {

py::dict io_step(py::handle step_name, py::handle kind, py::handle content, py::handle position) {
    py::object preview = first_chars(content, 500);
    py::dict output = make_record(TV_RECORD_SHAPE("_kind", "preview"), {kind.ptr(), preview.ptr()});
    return make_record(TV_RECORD_SHAPE("step_name", "output", "position"),
                       {step_name.ptr(), output.ptr(), position.ptr()});
}

// "io.direction" first; metadata entries (an exact dict or none, as the binder admits) follow
// and may replace it in its place.
py::dict io_attributes(py::handle direction, py::handle metadata) {
    py::dict attributes = make_record(TV_RECORD_SHAPE("io.direction"), {direction.ptr()});
    if (metadata.ptr() != Py_None && PyDict_GET_SIZE(metadata.ptr()) > 0 &&
        PyDict_Update(attributes.ptr(), metadata.ptr()) < 0)
        throw py::error_already_set();
    return attributes;
}

py::dict content_payload(py::handle content) {
    return make_record(TV_RECORD_SHAPE("content"), {content.ptr()});
}

} // namespace

// Arguments: self, content, metadata.
py::object record_user_message(Args a) {
    py::handle self = a[0], metadata = a[2];
    LockHold lock(self);
    py::object content = redact_text_of(self, a[1]);
    py::int_ first(0);
    append_to(self, TV_NAME("_steps"),
              io_step(TV_NAME("io:user_message"), TV_NAME("user_message"), content, first));
    SpanRecordFields span{};
    span.name = TV_NAME("user_message");
    span.kind = TV_NAME("io");
    span.position = first;
    span.start_offset_ms = first;
    py::object parent = get(self, TV_NAME("_current_step_position"));
    span.parent_position = parent;
    py::dict attributes = io_attributes(TV_NAME("inbound"), metadata);
    span.attributes = attributes;
    py::dict input = content_payload(content);
    span.input_data = input;
    append_to(self, TV_NAME("_spans"), span_record(span));
    return py::none();
}

// Arguments: self, content, metadata.
py::object record_agent_response(Args a) {
    py::handle self = a[0], content = a[1], metadata = a[2];
    LockHold lock(self);
    py::object position = advance_position(self);
    append_to(self, TV_NAME("_steps"),
              io_step(TV_NAME("io:agent_response"), TV_NAME("agent_response"), content, position));
    SpanRecordFields span{};
    span.name = TV_NAME("agent_response");
    span.kind = TV_NAME("io");
    span.position = position;
    py::object start_offset = elapsed_ms_of(self);
    span.start_offset_ms = start_offset;
    py::object parent = get(self, TV_NAME("_current_step_position"));
    span.parent_position = parent;
    py::dict attributes = io_attributes(TV_NAME("outbound"), metadata);
    span.attributes = attributes;
    py::dict output = content_payload(content);
    span.output_data = output;
    append_to(self, TV_NAME("_spans"), span_record(span));
    return py::none();
}

} // namespace tv::human_io
