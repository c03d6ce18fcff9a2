// Governance tracing spans for the pre-execution evaluations that did not allow the run. Allow
// results get none, so routine checks do not flood the trace.
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "tracing/bodies.hpp"

namespace tv::tracing {

py::object emit_governance_otel_spans(Args a) {
    py::handle self = a[0];
    py::object evaluations = get(self, TV_NAME("_pre_execution_evaluations"));
    for (py::handle evaluation : evaluations) {
        py::object action = get_item(evaluation, TV_NAME("action"), TV_NAME("allow"));
        if (equals(action, "allow")) continue;
        // One evaluation's failure costs only its own span.
        guarded([&] {
            py::dict kw;
            kw[TV_NAME("policy_name")] =
                get_item(evaluation, TV_NAME("policy_name"), TV_NAME("unknown"));
            kw[TV_NAME("action")] = action;
            kw[TV_NAME("category")] = get_item(evaluation, TV_NAME("category"), TV_NAME(""));
            py::object span = call_kw(glob(TV_NAME("start_governance_span")), kw);
            py::object reason = get_item(evaluation, TV_NAME("reason"), TV_NAME(""));
            if (truthy(reason))
                get(span, TV_NAME("set_attribute"))(TV_NAME("telvor.policy.reason"), reason);
            get(span, TV_NAME("end"))();
        });
    }
    return py::none();
}

} // namespace tv::tracing
