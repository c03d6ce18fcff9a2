// A plain step: its step record and "chain" span record at one new position, which becomes the
// parent of the records that follow; then its tracing span, its log line and the governance
// trigger.
#include "context_state.hpp"
#include "errors.hpp"
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "log_calls.hpp"
#include "recording/recorders.hpp"
#include "recording/recording.hpp"

namespace tv::recording {

// Arguments: self, step_name, output.
py::object record_step(Args a) {
    py::handle self = a[0], step_name = a[1], output = a[2];
    const bool has_output = truthy(output);
    py::object position;
    {
        LockHold lock(self);
        position = advance_position(self);
        put(self, TV_NAME("_current_step_position"), position);
        // The caller's mapping itself when given, so later changes show in both records.
        py::object step_output =
            has_output ? py::reinterpret_borrow<py::object>(output) : py::dict();
        append_to(self, TV_NAME("_steps"), step_record(step_name, step_output, position));
        py::object start_offset = elapsed_ms_of(self);
        SpanRecordFields span{};
        span.name = step_name;
        span.kind = TV_NAME("chain");
        span.position = position;
        span.start_offset_ms = start_offset;
        span.output_data = has_output ? output : py::handle(Py_None);
        append_to(self, TV_NAME("_spans"), span_record(span));
    }

    guarded([&] {
        py::object span = vcall(glob(TV_NAME("start_step_span")), {step_name, position},
                                TV_KWNAMES("step_name", "position"));
        call_method(span, TV_NAME("end"));
    });

    if (truthy(get(self, TV_NAME("_log_steps"))))
        module_log(kInfo, {TV_NAME("Step: %s"), step_name});

    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::recording
