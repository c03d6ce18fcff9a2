// The record of one retry, fallback or circuit break: a typed step, a "retry" span record
// (status "error" when the error that caused it is given) and a tracing span.
#include "lifecycle/span_record.hpp"
#include "recording/recorders.hpp"

namespace tv::recording {

namespace {

enum Slot : std::size_t {
    kAttempt = 1,
    kReason,
    kStrategy,
    kOriginalError,
    kFallbackTo,
    kMaxAttempts,
};

bool non_empty(py::handle text) {
    return PyUnicode_GET_LENGTH(text.ptr()) > 0;
}

py::dict retry_attributes(const Args& a) {
    py::dict attributes = make_dict({
        {TV_NAME("attempt"), a[kAttempt]},
        {TV_NAME("strategy"), a[kStrategy]},
    });
    if (a[kMaxAttempts] != Py_None) set_item(attributes, TV_NAME("max_attempts"), a[kMaxAttempts]);
    if (non_empty(a[kFallbackTo])) set_item(attributes, TV_NAME("fallback_to"), a[kFallbackTo]);
    return attributes;
}

} // namespace

py::object record_retry(Args a) {
    py::handle self = a[0], attempt = a[kAttempt], strategy = a[kStrategy];
    py::handle original_error = a[kOriginalError], fallback_to = a[kFallbackTo];
    const bool failed = non_empty(original_error);
    {
        LockHold hold(self);
        py::object position = advance_position(self);
        py::dict step_output = make_dict({
            {TV_NAME("_kind"), TV_NAME("retry")},
            {TV_NAME("attempt"), attempt},
            {TV_NAME("reason"), a[kReason]},
            {TV_NAME("strategy"), strategy},
            {TV_NAME("fallback_to"), fallback_to},
        });
        append_to(self, TV_NAME("_steps"),
                  step_record(joined(TV_NAME("retry:"), strategy), step_output, position));
        py::object output = non_empty(fallback_to)
                                ? py::object(make_dict({{TV_NAME("fallback_to"), fallback_to}}))
                                : py::object(py::none());
        append_to(self, TV_NAME("_spans"),
                  span_record({
                      .name = py::reinterpret_borrow<py::object>(strategy) + py::str(":") +
                              py::str(attempt),
                      .kind = TV_NAME("retry"),
                      .status = failed ? TV_NAME("error") : TV_NAME("ok"),
                      .duration_ms = Py_None,
                      .position = position,
                      .start_offset_ms = elapsed_ms_of(self),
                      .parent_position = get(self, TV_NAME("_current_step_position")),
                      .attributes = retry_attributes(a),
                      .input_data = make_dict({
                          {TV_NAME("reason"), a[kReason]},
                          {TV_NAME("original_error"), original_error},
                      }),
                      .output_data = output,
                  }));
    }

    immediate_span(TV_NAME("start_retry_span"), TV_KWNAMES("attempt", "strategy"),
                   {attempt, strategy}, [&](py::handle span) {
                       if (failed) set_attribute(span, TV_NAME("error.message"), original_error);
                   });
    return py::none();
}

} // namespace tv::recording
