// How a run ended: status, error text, error type and traceback text, from what left the body
// and from the sticky governance block.
#include "lifecycle/lifecycle.hpp"

#include "context_state.hpp"
#include "errors.hpp"

namespace tv::lifecycle {

namespace {

bool is_policy_block(py::handle exc_type) {
    int sub = PyObject_IsSubclass(exc_type.ptr(), glob(TV_NAME("PolicyViolationError")).ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

py::object text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
}

py::object formatted_traceback(py::handle type, py::handle value, py::handle tb) {
    try {
        py::object lines =
            get(glob(TV_NAME("_traceback_mod")), TV_NAME("format_exception"))(type, value, tb);
        return py::str("").attr(TV_NAME("join"))(lines);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::str("");
}

} // namespace

bool exits_by_policy_block(py::handle exc_type) {
    return truthy(exc_type) && is_policy_block(exc_type);
}

py::object determine_exit_status(Args a) {
    py::handle self = a[0], exc_type = a[1], exc_val = a[2], exc_tb = a[3];
    const bool blocked = truthy(get(self, TV_NAME("_governance_blocked")));
    const bool raised = truthy(exc_type);
    py::str none_text("");
    py::str violation("PolicyViolationError");
    if (blocked && !raised)
        return py::make_tuple("blocked", get(self, TV_NAME("_governance_reason")), violation,
                              none_text);
    if (raised && is_policy_block(exc_type)) {
        py::object message = truthy(exc_val) ? text_of(exc_val) : py::str("Policy violation");
        return py::make_tuple("blocked", message, violation, none_text);
    }
    py::str status(raised ? "error" : "success");
    py::object error = truthy(exc_val) ? text_of(exc_val) : py::str("");
    py::object error_type = raised ? get(exc_type, TV_NAME("__name__")) : py::str("");
    py::object tb_text = none_text;
    if (raised && truthy(exc_val) && truthy(exc_tb))
        tb_text = formatted_traceback(exc_type, exc_val, exc_tb);
    return py::make_tuple(status, error, error_type, tb_text);
}

} // namespace tv::lifecycle
