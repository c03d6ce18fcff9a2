// How a run ended: status, error text, error type and traceback text, from what left the body
// and from the sticky governance block.
#include "lifecycle/lifecycle.hpp"

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::lifecycle {

namespace {

// Turns the exception triple and the sticky `_governance_blocked` flag into the four values that
// exit unpacks. `determine_exit_status` checks for a block first and only then sorts the run into
// error or success, using the helpers for text and traceback. `exits_by_policy_block` gives the
// exit path the same subclass test.
bool is_policy_block(py::handle exc_type) {
    int sub = PyObject_IsSubclass(exc_type.ptr(), glob(TV_NAME("PolicyViolationError")).ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

py::object text_of(py::handle value) {
    // An exact str is returned as it is, while anything else, including a str subclass, goes
    // through `str()`.
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::str(value);
}

py::object formatted_traceback(py::handle type, py::handle value, py::handle tb) {
    try {
        py::object lines =
            get(glob(TV_NAME("_traceback_mod")), TV_NAME("format_exception"))(type, value, tb);
        return py::str("").attr(TV_NAME("join"))(lines);
    } catch (py::error_already_set& e) {
        // An ordinary formatting failure gives an empty traceback, so the status is still
        // reported.
        if (!is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object status_tuple(py::handle status, py::handle error, py::handle error_type,
                        py::handle traceback) {
    PyObject* t = PyTuple_Pack(4, status.ptr(), error.ptr(), error_type.ptr(), traceback.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

} // namespace

bool exits_by_policy_block(py::handle exc_type) {
    // The truth test must come first, because `PyObject_IsSubclass` raises TypeError for None, the
    // value of a clean exit.
    return truthy(exc_type) && is_policy_block(exc_type);
}

py::object determine_exit_status(Args a) {
    py::handle self = a[0], exc_type = a[1], exc_val = a[2], exc_tb = a[3];
    const bool blocked = truthy(get(self, TV_NAME("_governance_blocked")));
    const bool raised = truthy(exc_type);
    py::handle none_text = TV_NAME("");
    py::handle violation = TV_NAME("PolicyViolationError");
    // The sticky block decides only when nothing was raised. With the flag set and a
    // ValueError("x") leaving the body, the result is "error", "x", "ValueError" and the
    // traceback.
    if (blocked && !raised)
        return status_tuple(TV_NAME("blocked"), get(self, TV_NAME("_governance_reason")), violation,
                            none_text);
    if (raised && is_policy_block(exc_type)) {
        py::object message = truthy(exc_val)
                                 ? text_of(exc_val)
                                 : py::reinterpret_borrow<py::object>(TV_NAME("Policy violation"));
        return status_tuple(TV_NAME("blocked"), message, violation, none_text);
    }
    py::handle status = raised ? TV_NAME("error") : TV_NAME("success");
    py::object error =
        truthy(exc_val) ? text_of(exc_val) : py::reinterpret_borrow<py::object>(none_text);
    py::object error_type =
        raised ? get(exc_type, TV_NAME("__name__")) : py::reinterpret_borrow<py::object>(none_text);
    py::object tb_text = py::reinterpret_borrow<py::object>(none_text);
    // A traceback needs the type, value and traceback object together. If one is missing, the text
    // stays empty.
    if (raised && truthy(exc_val) && truthy(exc_tb))
        tb_text = formatted_traceback(exc_type, exc_val, exc_tb);
    return status_tuple(status, error, error_type, tb_text);
}

} // namespace tv::lifecycle
