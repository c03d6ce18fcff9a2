// The explicit governance check: awaits one send of the synthetic governance step with the
// conversation state, so an asynchronous agent's event loop is not blocked, and reads its
// verdict. The LLM-call and step buffers are left alone; the sticky block is shared with the
// mid-execution check.
#include "governance/explicit_check.hpp"
#include "governance/governance.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::governance {

namespace {

constexpr const char* kCheckFailed = "Async governance check failed: ";

py::dict synthetic_step_send(py::handle self, py::handle state) {
    py::list steps;
    steps.append(make_dict({{TV_NAME("step_name"), TV_NAME("__governance_check")},
                            {TV_NAME("output"), py::dict()},
                            {TV_NAME("position"), get(self, TV_NAME("_step_counter"))}}));
    return make_dict({{TV_NAME("run_id"), get(get(self, TV_NAME("_run_info")), TV_NAME("run_id"))},
                      {TV_NAME("steps"), steps},
                      {TV_NAME("conversation_state"), state}});
}

} // namespace

// Arguments: self.
Task check_governance(Mode mode, Args a) {
    py::handle self = a[0];
    if (truthy(get(self, TV_NAME("_governance_blocked"))))
        raise_policy_violation(get(self, TV_NAME("_governance_reason")));
    if (!truthy(get(self, TV_NAME("_run_info"))) || !truthy(get(self, TV_NAME("enforce_policy"))))
        co_return py::none();
    // Unguarded: a fault in building the state is the agent's to see.
    py::object state = call_method(self, TV_NAME("_build_conversation_state"));
    if (state.is_none()) co_return py::none();

    py::object failure;
    try {
        py::dict kwargs = synthetic_step_send(self, state);
        py::object response = co_await call_twin_kw(mode, get(self, TV_NAME("client")),
                                                    TV_TWIN("record_steps"), std::move(kwargs));
        call_method(self, TV_NAME("_check_governance_response"), {response});
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || e.matches(glob(TV_NAME("PolicyViolationError")))) throw;
        failure = e.value();
    } catch (std::bad_alloc&) {
        throw;
    } catch (std::exception& e) {
        failure = exception_object(e);
    }
    if (failure) log_failure_warning(kCheckFailed, failure);
    co_return py::none();
}

} // namespace tv::governance
