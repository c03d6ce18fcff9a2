// The record of one decision among options: a typed step, a "decision" span record, a tracing
// span, a decision record for the conversation state and, with a confidence, a derived score.
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/body_args.hpp"
#include "runtime/joined_names.hpp"
#include "runtime/rounding.hpp"

namespace tv::recording {

namespace {

enum Slot : std::size_t {
    kName = 1,
    kOptions,
    kChosen,
    kReasoning,
    kConfidence,
    kMetadata,
    kInstrumentationType,
};

// The caller's metadata goes last and wins on a shared key, which keeps its place.
py::dict decision_attributes(const Args& a) {
    py::dict attributes =
        make_record(TV_RECORD_SHAPE("instrumentation_source"), {a[kInstrumentationType]});
    if (a[kConfidence] != Py_None) set_item(attributes, TV_NAME("confidence"), a[kConfidence]);
    if (truthy(a[kMetadata]) && PyDict_Update(attributes.ptr(), a[kMetadata]) < 0)
        throw py::error_already_set();
    return attributes;
}

void record_confidence_score(py::handle self, const Args& a) {
    static JoinedNames score_names(TV_NAME("decision_confidence:"));
    py::object name = score_names(a[kName]);
    py::object value = round_digits(a[kConfidence], 4);
    py::object count_text = decimal_text(PyList_GET_SIZE(a[kOptions])); // an exact list
    py::object comment = concat(
        {TV_NAME("Chose '"), a[kChosen], TV_NAME("' from "), count_text, TV_NAME(" options")});
    if (own_method(self, TV_NAME("record_score"))) {
        // What the binder would hand the body: exact texts, the exact float round() gives, and
        // the default data type.
        record_score(BodyArgs<score_params, "self", "name", "value", "data_type", "comment">(
            self, name, value, TV_NAME("numeric"), comment));
        return;
    }
    call_method(self, TV_NAME("record_score"), {name, value, comment},
                TV_KWNAMES("name", "value", "comment"));
}

} // namespace

py::object record_decision(Args a) {
    static JoinedNames step_names(TV_NAME("decision:"));
    py::handle self = a[0], name = a[kName], options = a[kOptions], chosen = a[kChosen];
    py::handle confidence = a[kConfidence];
    {
        LockHold hold(self);
        py::object position = advance_position(self);
        py::dict step_output =
            make_record(TV_RECORD_SHAPE("_kind", "name", "chosen", "confidence"),
                        {TV_NAME("decision").ptr(), name.ptr(), chosen.ptr(), confidence.ptr()});
        append_step_record(self, step_names(name), step_output, position);
        append_span_record_now(
            self, {
                      .name = name,
                      .kind = TV_NAME("decision"),
                      .status = TV_NAME("ok"),
                      .duration_ms = Py_None,
                      .position = position,
                      .attributes = decision_attributes(a),
                      .input_data = make_record(TV_RECORD_SHAPE("options", "reasoning"),
                                                {options.ptr(), a[kReasoning]}),
                      .output_data = make_record(TV_RECORD_SHAPE("chosen", "confidence"),
                                                 {chosen.ptr(), confidence.ptr()}),
                  });
    }

    immediate_span(TV_NAME("start_decision_span"), TV_KWNAMES("decision_name", "options", "chosen"),
                   {name, options, chosen});
    {
        LockHold hold(self);
        append_to(
            self, TV_NAME("_decisions_buffer"),
            make_record(TV_RECORD_SHAPE("decision", "explanation", "alternatives", "confidence"),
                        {name.ptr(), a[kReasoning], options.ptr(), confidence.ptr()}));
    }
    if (!confidence.is_none()) record_confidence_score(self, a);
    return py::none();
}

} // namespace tv::recording
