// Human review of a code execution before it is recorded, when the run's pre-execution
// evaluations asked for it and a policy-block handler is there to ask.
#include "recording/recorders.hpp"

namespace tv::recording {

namespace {

py::object review_reason(py::handle language, py::handle code) {
    return py::str("Code execution review required.\nLanguage: ") +
           py::reinterpret_borrow<py::object>(language) + py::str("\nCode:\n") +
           first_chars(code, 1000);
}

[[noreturn]] void raise_denial(py::handle language) {
    py::object message = py::str("Code execution denied by reviewer (") +
                         py::reinterpret_borrow<py::object>(language) + py::str(")");
    py::object error = glob(TV_NAME("PolicyViolationError"))(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

} // namespace

void review_code_execution(py::handle self, py::handle language, py::handle code) {
    if (!truthy(get(self, TV_NAME("_code_review_required")))) return;
    if (!truthy(get(self, TV_NAME("_on_policy_block")))) return;
    py::object handle_block = import_from(TV_NAME("approval"), TV_NAME("handle_policy_block_sync"));
    py::object policy_result_type = import_from(TV_NAME("types"), TV_NAME("PolicyCheckResult"));
    py::object reason = review_reason(language, code);
    py::dict policy_kw = make_dict({
        {TV_NAME("action"), TV_NAME("block")},
        {TV_NAME("reason"), reason},
        {TV_NAME("metadata"), make_dict({
                                  {TV_NAME("action_type"), TV_NAME("code_execution")},
                                  {TV_NAME("language"), language},
                              })},
    });
    py::object policy = call_kw(policy_result_type, policy_kw);
    py::object review_error = glob(TV_NAME("PolicyViolationError"))(reason, policy);
    // The reviewer may be a human: this waits, on the calling thread, with `_lock` released.
    py::object decision = handle_block(get(self, TV_NAME("_on_policy_block")), review_error);
    if (!truthy(get(decision, TV_NAME("approved")))) raise_denial(language);
}

} // namespace tv::recording
