// The record of one retry, fallback or circuit break: a typed step, a "retry" span record
// (status "error" when the error that caused it is given) and a tracing span.
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"

namespace tv::recording {

namespace {

// Slot 0 holds self, so these start at 1; each value is the index at which the parameter is read
// from the bound arguments.
enum Slot : std::size_t {
    kAttempt = 1,
    kReason,
    kStrategy,
    kOriginalError,
    kFallbackTo,
    kMaxAttempts,
};

// The length macro does not check its operand, so the argument must be a str; None must not reach
// this.
bool non_empty(py::handle text) {
    return PyUnicode_GET_LENGTH(text.ptr()) > 0;
}

// Only None leaves out max_attempts, so a limit of 0 is still recorded, while an empty fallback_to
// is dropped. With attempt 2, strategy "backoff", max_attempts 3 and fallback_to "", the record
// has attempt, strategy and max_attempts.
py::dict retry_attributes(const Args& a) {
    // One shape for each combination of the optional keys, so the record is made whole.
    const bool with_max = a[kMaxAttempts] != Py_None;
    const bool with_fallback = non_empty(a[kFallbackTo]);
    PyObject* attempt = a[kAttempt];
    PyObject* strategy = a[kStrategy];
    if (with_max && with_fallback)
        return make_record(TV_RECORD_SHAPE("attempt", "strategy", "max_attempts", "fallback_to"),
                           {attempt, strategy, a[kMaxAttempts], a[kFallbackTo]});
    if (with_max)
        return make_record(TV_RECORD_SHAPE("attempt", "strategy", "max_attempts"),
                           {attempt, strategy, a[kMaxAttempts]});
    if (with_fallback)
        return make_record(TV_RECORD_SHAPE("attempt", "strategy", "fallback_to"),
                           {attempt, strategy, a[kFallbackTo]});
    return make_record(TV_RECORD_SHAPE("attempt", "strategy"), {attempt, strategy});
}

} // namespace

py::object record_retry(Args a) {
    static JoinedNames step_names(TV_NAME("retry:"));
    // "<strategy>:<attempt>", the attempt (an exact integer, by the binder) as str() writes it.
    static NumberedNames span_names(TV_NAME(":"));
    py::handle self = a[0], attempt = a[kAttempt], strategy = a[kStrategy];
    py::handle original_error = a[kOriginalError], fallback_to = a[kFallbackTo];
    // One flag decides both the status of the span record and the error message on the tracing
    // span, so the two agree.
    const bool failed = non_empty(original_error);
    {
        // The position is taken and both records are appended within one hold, so they share that
        // position and nothing else that takes this lock comes between them.
        LockHold hold(self);
        py::object position = advance_position(self);
        // The step keeps fallback_to even when it is "", unlike the attributes and the output,
        // which leave it out.
        py::dict step_output = make_record(
            TV_RECORD_SHAPE("_kind", "attempt", "reason", "strategy", "fallback_to"),
            {TV_NAME("retry").ptr(), attempt.ptr(), a[kReason], strategy.ptr(), fallback_to.ptr()});
        append_step_record(self, step_names(strategy), step_output, position);
        // Both branches are converted to py::object because the conditional operator needs one
        // common type for a dict and None.
        py::object output =
            non_empty(fallback_to)
                ? py::object(make_record(TV_RECORD_SHAPE("fallback_to"), {fallback_to.ptr()}))
                : py::object(py::none());
        // Strategy "backoff" at attempt 2 gives the span record the name "backoff:2". No duration
        // is measured for a retry, so None is stored.
        append_span_record_now(
            self, {
                      .name = span_names(strategy, attempt),
                      .kind = TV_NAME("retry"),
                      .status = failed ? TV_NAME("error") : TV_NAME("ok"),
                      .duration_ms = Py_None,
                      .position = position,
                      .attributes = retry_attributes(a),
                      .input_data = make_record(TV_RECORD_SHAPE("reason", "original_error"),
                                                {a[kReason], original_error.ptr()}),
                      .output_data = output,
                  });
    }

    // This runs after the block above has ended the lock hold. The error text is set only when one
    // was given.
    immediate_span(TV_NAME("start_retry_span"), TV_KWNAMES("attempt", "strategy"),
                   {attempt, strategy}, [&](py::handle span) {
                       if (failed) set_attribute(span, TV_NAME("error.message"), original_error);
                   });
    return py::none();
}

} // namespace tv::recording
