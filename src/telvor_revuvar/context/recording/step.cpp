// A plain step: its step record and "chain" span record at one new position, which becomes the
// parent of the records that follow; then its tracing span, its log line and the governance
// trigger.
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "recording/recording.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/log_calls.hpp"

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
        append_step_record(self, step_name, step_output, position);
        // The step is the parent of the records that follow, not of its own.
        append_span_record_now(self, {
                                         .name = step_name,
                                         .kind = TV_NAME("chain"),
                                         .position = position,
                                         .parent_position = Py_None,
                                         .output_data = has_output ? output : py::handle(Py_None),
                                     });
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
