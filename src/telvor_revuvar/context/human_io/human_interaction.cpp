// Human-in-the-loop exchanges: one timed "io" step and span record per exchange, recorded
// directly, around the terminal prompt of `input`, or at the end of a `HumanTurn` block.
#include "human_io/conversation.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "runtime/context_state.hpp"
#include "runtime/joined_names.hpp"
#include "runtime/rounding.hpp"
#include "runtime/text.hpp"

namespace tv::human_io {

namespace {

py::object monotonic() {
    return call_method(glob(TV_NAME("time")), TV_NAME("monotonic"));
}

// `{<key>: text}` for a non-empty text (the binder admits only exact texts), else none.
py::object payload_or_none(RecordShape<1> shape, py::handle text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    return make_record(shape, {text.ptr()});
}

} // namespace

py::object elapsed_ms_since(py::handle start) {
    py::object ms = (monotonic() - start) * py::int_(1000);
    return round_whole(ms);
}

// Arguments: self, prompt, response, channel, action, elapsed_ms, metadata.
py::object record_human_interaction(Args a) {
    py::handle self = a[0], prompt = a[1], response = a[2], channel = a[3], action = a[4],
               metadata = a[6];
    // Rounded before the lock: a value that cannot be rounded records nothing.
    py::object duration = a[5] == Py_None ? py::none() : round_whole(a[5]);
    const bool has_action = PyUnicode_GET_LENGTH(action.ptr()) > 0;
    // An exchange's action is mostly one of a few: its names are cached.
    static JoinedNames span_names(TV_NAME("human_turn:"));
    static JoinedNames step_names(TV_NAME("io:human_turn:"));
    py::object name =
        has_action ? span_names(action) : py::reinterpret_borrow<py::object>(TV_NAME("human_turn"));
    py::object step_name = has_action
                               ? step_names(action)
                               : py::reinterpret_borrow<py::object>(TV_NAME("io:human_turn"));
    py::object preview = first_chars(PyUnicode_GET_LENGTH(response.ptr()) ? response : prompt, 500);
    py::dict output = make_record(TV_RECORD_SHAPE("_kind", "preview"),
                                  {TV_NAME("human_interaction").ptr(), preview.ptr()});
    py::dict attributes =
        has_action ? make_record(TV_RECORD_SHAPE("io.direction", "io.channel", "io.action"),
                                 {TV_NAME("interactive").ptr(), channel.ptr(), action.ptr()})
                   : make_record(TV_RECORD_SHAPE("io.direction", "io.channel"),
                                 {TV_NAME("interactive").ptr(), channel.ptr()});
    // An exact dict or none, as the binder admits.
    if (metadata.ptr() != Py_None && PyDict_GET_SIZE(metadata.ptr()) > 0 &&
        PyDict_Update(attributes.ptr(), metadata.ptr()) < 0)
        throw py::error_already_set();
    py::object input = payload_or_none(TV_RECORD_SHAPE("prompt"), prompt);
    py::object response_data = payload_or_none(TV_RECORD_SHAPE("response"), response);

    LockHold lock(self);
    py::object position = advance_position(self);
    append_step_record(self, step_name, output, position);
    append_span_record_now(self, {
                                     .name = name,
                                     .kind = TV_NAME("io"),
                                     .duration_ms = duration,
                                     .position = position,
                                     .attributes = attributes,
                                     .input_data = input,
                                     .output_data = response_data,
                                 });
    return py::none();
}

// Arguments: self, prompt, action. The terminal shows the prompt as given; the record keeps it
// without colour codes and surrounding blanks. No lock is held while the human answers.
py::object terminal_input(Args a) {
    py::handle self = a[0], prompt = a[1], action = a[2];
    py::object start = monotonic();
    py::object answer = vcall(import_builtins().input, {prompt});
    py::object elapsed = elapsed_ms_since(start);
    py::object shown =
        call_method(call_method(self, TV_NAME("_strip_ansi"), {prompt}), TV_NAME("strip"));
    vcall(get(self, TV_NAME("record_human_interaction")),
          {shown, answer, TV_NAME("terminal"), action, elapsed},
          TV_KWNAMES("prompt", "response", "channel", "action", "elapsed_ms"));
    return answer;
}

// Arguments: self, prompt, channel, action, metadata.
py::object human_turn(Args a) {
    return vcall(glob(TV_NAME("HumanTurn")), {a[0], a[1], a[2], a[3], a[4]},
                 TV_KWNAMES("prompt", "channel", "action", "metadata"));
}

} // namespace tv::human_io
