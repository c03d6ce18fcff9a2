// The record of one reasoning step: a typed step with a short thought, a "reasoning" span record
// with the whole thought, a tracing span, and one more level of reasoning depth.
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"

namespace tv::recording {

namespace {

// These index the Args array, with self at 0, so their order must match reasoning_params in
// recorder_ops.cpp; a parameter inserted there shifts the later slots.
enum Slot : std::size_t { kStep = 1, kThought, kEvidence, kConclusion };

} // namespace

py::object record_reasoning(Args a) {
    static JoinedNames step_names(TV_NAME("reasoning:"));
    py::handle self = a[0], step = a[kStep], thought = a[kThought], conclusion = a[kConclusion];
    {
        // One hold covers the position and both records, so the step and the span record share a
        // position.
        LockHold hold(self);
        py::object position = advance_position(self);
        // A 500-character thought keeps its first 200 characters here, while the span record below
        // stores all 500.
        py::dict step_output = make_record(
            TV_RECORD_SHAPE("_kind", "thought", "conclusion"),
            {TV_NAME("reasoning").ptr(), first_chars(thought, 200).ptr(), conclusion.ptr()});
        append_step_record(self, step_names(step), step_output, position);
        // An empty conclusion gives the span record None as output, though the step record still
        // carries the empty text.
        py::object output =
            PyUnicode_GET_LENGTH(conclusion.ptr()) > 0
                ? py::object(make_record(TV_RECORD_SHAPE("conclusion"), {conclusion.ptr()}))
                : py::object(py::none());
        append_span_record_now(
            self, {
                      .name = step,
                      .kind = TV_NAME("reasoning"),
                      .status = TV_NAME("ok"),
                      .duration_ms = Py_None,
                      .position = position,
                      .attributes = py::dict(),
                      .input_data = make_record(TV_RECORD_SHAPE("thought", "evidence"),
                                                {thought.ptr(), list_or_new(a[kEvidence]).ptr()}),
                      .output_data = output,
                  });
    }

    // Runs between the two lock blocks because immediate_span must be called with `_lock`
    // released.
    immediate_span(TV_NAME("start_reasoning_span"), TV_KWNAMES("step_name"), {step});
    {
        // The increment reads and then writes, so without the lock two threads could both read 3
        // and both store 4.
        LockHold hold(self);
        put(self, TV_NAME("_reasoning_depth"), plus_one(get(self, TV_NAME("_reasoning_depth"))));
    }
    return py::none();
}

} // namespace tv::recording
