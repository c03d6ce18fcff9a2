// User messages and agent responses as "io" records. A user message is redacted before it is
// stored and always takes position 0, so it leads the trace even when recorded late; an agent
// response takes a new position. Each recorder holds `_lock` for its whole body.
#include "human_io/conversation.hpp"
#include "human_io/human_io.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "runtime/context_state.hpp"
#include "runtime/text.hpp"

namespace tv::human_io {

namespace {

void append_io_step(py::handle self, py::handle step_name, py::handle kind, py::handle content,
                    py::handle position) {
    py::object preview = first_chars(content, 500);
    py::dict output = make_record(TV_RECORD_SHAPE("_kind", "preview"), {kind.ptr(), preview.ptr()});
    append_step_record(self, step_name, output, position);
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
    append_io_step(self, TV_NAME("io:user_message"), TV_NAME("user_message"), content, first);
    append_span_record_now(self, {
                                     .name = TV_NAME("user_message"),
                                     .kind = TV_NAME("io"),
                                     .position = first,
                                     .start_offset_ms = first,
                                     .attributes = io_attributes(TV_NAME("inbound"), metadata),
                                     .input_data = content_payload(content),
                                 });
    return py::none();
}

// Arguments: self, content, metadata.
py::object record_agent_response(Args a) {
    py::handle self = a[0], content = a[1], metadata = a[2];
    LockHold lock(self);
    py::object position = advance_position(self);
    append_io_step(self, TV_NAME("io:agent_response"), TV_NAME("agent_response"), content,
                   position);
    append_span_record_now(self, {
                                     .name = TV_NAME("agent_response"),
                                     .kind = TV_NAME("io"),
                                     .position = position,
                                     .attributes = io_attributes(TV_NAME("outbound"), metadata),
                                     .output_data = content_payload(content),
                                 });
    return py::none();
}

} // namespace tv::human_io
