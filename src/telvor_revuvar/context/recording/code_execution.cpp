// The record of one code execution: the execution record that the conversation state carries to
// the code-execution policies, a typed step, a "tool" span record, a tracing span with the code
// attributes, a log line and the mid-execution trigger; reviewed first when the run asks for it.
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"

namespace tv::recording {

namespace {

// Indexes into the argument array. Numbering starts at 1 because slot 0 holds `self`, and each
// later value counts up from there, so inserting or reordering a name shifts what every following
// `a[...]` reads.
enum Slot : std::size_t {
    kLanguage = 1,
    kCode,
    kExecutionTime,
    kOutputSizeKb,
    kOutput,
    kError,
    kPaths,
    kPackages,
    kSkipOtel,
};

// The length is read with no type check, so the argument must be a str; None has to be ruled out
// before this point.
bool non_empty(py::handle text) {
    return PyUnicode_GET_LENGTH(text.ptr()) > 0;
}

// Whole milliseconds, truncated toward zero; none for a zero time. A time that is not finite
// raises here, before anything is stored.
py::object duration_ms(py::handle seconds) {
    // An unchecked read: the slot must already hold a float, as an int object would be misread.
    double value = PyFloat_AS_DOUBLE(seconds.ptr());
    // Only an exact zero (or -0.0) gives None. A tiny time still gives a number: 0.0004 s becomes
    // 0.4, then 0.
    if (value == 0.0) return py::none();
    // 1.2345 s becomes 1234. A finite time can raise too, since 1e306 times 1000 overflows to
    // infinity.
    PyObject* whole = PyLong_FromDouble(value * 1000.0);
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
}

py::object output_data(const Args& a) {
    py::handle output = a[kOutput], error = a[kError];
    // None only when both texts are empty. With no output and the error "boom", the record holds
    // None for output and "boom" for error.
    if (!non_empty(output) && !non_empty(error)) return py::none();
    // The shortened texts are temporaries that live until this full expression ends, so their raw
    // pointers stay valid during the call.
    return make_record(TV_RECORD_SHAPE("output", "error", "execution_time", "output_size_kb"),
                       {non_empty(output) ? first_chars(output, 2000).ptr() : Py_None,
                        non_empty(error) ? first_chars(error, 500).ptr() : Py_None,
                        a[kExecutionTime], a[kOutputSizeKb]});
}

void emit_code_span(const Args& a, py::handle span_name) {
    py::handle code = a[kCode], output = a[kOutput], error = a[kError];
    // The callback captures local handles by reference, so it must run before this function
    // returns.
    immediate_span(TV_NAME("start_tool_span"), TV_KWNAMES("tool_name", "tool_type"),
                   {span_name, TV_NAME("code_execution")}, [&](py::handle span) {
                       set_attribute(span, TV_NAME("telvor.code.language"), a[kLanguage]);
                       set_attribute(span, TV_NAME("telvor.code.length"), char_count(code));
                       set_attribute(span, TV_NAME("telvor.code.preview"), first_chars(code, 500));
                       // An empty output or error leaves its attribute off the span, whereas the
                       // step record always carries both keys.
                       if (non_empty(output))
                           set_attribute(span, TV_NAME("telvor.code.output_preview"),
                                         first_chars(output, 500));
                       if (non_empty(error))
                           set_attribute(span, TV_NAME("telvor.code.error"),
                                         first_chars(error, 500));
                   });
}

} // namespace

py::object record_code_execution(Args a) {
    static JoinedNames code_names(TV_NAME("code_exec:"));
    py::handle self = a[0], language = a[kLanguage], code = a[kCode], error = a[kError];
    py::dict execution =
        make_record(TV_RECORD_SHAPE("language", "code", "execution_time", "output_size_kb", "paths",
                                    "packages"),
                    {language.ptr(), code.ptr(), a[kExecutionTime], a[kOutputSizeKb],
                     list_or_new(a[kPaths]).ptr(), list_or_new(a[kPackages]).ptr()});
    // This may wait for a person, so it comes before the lock is taken. A denial throws from here,
    // leaving no record, span or log line.
    review_code_execution(self, language, code);
    py::object duration = duration_ms(a[kExecutionTime]);
    py::object name = code_names(language);

    {
        // One hold covers the execution, step and span record, so no other holder of this lock
        // sees part of the set.
        LockHold hold(self);
        append_to(self, TV_NAME("_code_executions"), execution);
        // Taken once and shared, which ties the step to its span record.
        py::object position = advance_position(self);
        py::dict step_output =
            make_record(TV_RECORD_SHAPE("_kind", "language", "code_preview", "output_preview",
                                        "error", "packages"),
                        {TV_NAME("code_execution").ptr(), language.ptr(),
                         first_chars(code, 500).ptr(), first_chars(a[kOutput], 500).ptr(),
                         first_chars(error, 500).ptr(), list_or_new(a[kPackages]).ptr()});
        append_step_record(self, name, step_output, position);
        // The status depends on the error text alone. Code is kept to 2000 characters here,
        // against 500 in the step and the whole text in `execution`.
        append_span_record_now(
            self,
            {
                .name = name,
                .kind = TV_NAME("tool"),
                .status = non_empty(error) ? TV_NAME("error") : TV_NAME("ok"),
                .duration_ms = duration,
                .position = position,
                .attributes = make_record(
                    TV_RECORD_SHAPE("tool_type", "language", "code_length"),
                    {TV_NAME("code_execution").ptr(), language.ptr(), char_count(code).ptr()}),
                .input_data =
                    make_record(TV_RECORD_SHAPE("language", "code", "packages", "paths"),
                                {language.ptr(), first_chars(code, 2000).ptr(),
                                 list_or_new(a[kPackages]).ptr(), list_or_new(a[kPaths]).ptr()}),
                .output_data = output_data(a),
            });
    }

    // An identity test: only True itself skips the span, so a truthy value such as 1 still emits
    // it.
    if (a[kSkipOtel] != Py_True) emit_code_span(a, name);
    // Checked first so that a silent log costs no text building.
    if (!module_log_silent(kInfo)) {
        py::object error_suffix = non_empty(error)
                                      ? py::object(joined(TV_NAME(" | "), first_chars(error, 100)))
                                      : py::reinterpret_borrow<py::object>(TV_NAME(""));
        module_log(kInfo, {TV_NAME("Code execution: %s (%d bytes)%s"), language, char_count(code),
                           error_suffix});
    }
    // Runs last, with the lock released and the records stored, so an exception from it does not
    // undo them.
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::recording
