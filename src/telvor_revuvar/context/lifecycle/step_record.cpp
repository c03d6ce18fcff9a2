// The one builder of step records.
#include "lifecycle/step_record.hpp"

#include "runtime/context_state.hpp"

namespace tv {

// Out of line, one shared copy for every recorder.
void append_step_record(py::handle ctx, py::handle step_name, py::handle output,
                        py::handle position) {
    append_to(ctx, TV_NAME("_steps"),
              make_record(TV_RECORD_SHAPE("step_name", "output", "position"),
                          {step_name.ptr(), output.ptr(), position.ptr()}));
}

} // namespace tv
