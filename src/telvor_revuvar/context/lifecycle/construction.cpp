// Construction of a run context: the caller's arguments, what a child inherits from the active
// parent and the policy-block handler, written with the rest of the initial state in its fixed
// order (initial_state.cpp).
#include "lifecycle/lifecycle.hpp"

#include "lifecycle/initial_state.hpp"
#include "runtime/body_args.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::lifecycle {

namespace {

py::object mapping_or_new(py::handle value) {
    if (PyObject_IsTrue(value.ptr()) == 1) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::dict();
}

// The text argument when non-empty, else the parent's own value (also ""), else "".
py::object inherited_text(py::handle given, py::handle parent, bool has_parent, py::handle name) {
    if (PyUnicode_GET_LENGTH(given.ptr()) > 0) return py::reinterpret_borrow<py::object>(given);
    if (has_parent) return get(parent, name);
    return py::reinterpret_borrow<py::object>(TV_NAME(""));
}

py::object default_policy_block_handler() {
    try {
        return owned(PyObject_CallNoArgs(
            import_from(TV_NAME("_init"), TV_NAME("get_default_on_policy_block")).ptr()));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

} // namespace

// Arguments: self, agent_name, workflow_name, inputs, metadata, client, enforce_policy,
// session_id, user_id, user_group, mid_execution_governance, auto_grounding, on_policy_block.
py::object init(Args a) {
    py::handle self = a[0];
    StateWriter state(self);
    state.set(a[1]); // agent_name
    state.set(a[2]); // workflow_name
    state.set(mapping_or_new(a[3]));
    state.set(mapping_or_new(a[4]));
    state.set(a[6]);  // enforce_policy
    state.set(a[10]); // _mid_execution_governance
    state.set(a[11]); // _auto_grounding

    py::object parent = call_method(self, TV_NAME("_get_parent_ctx"));
    const bool has_parent = truthy(parent);

    py::object client;
    if (truthy(a[5]))
        client = py::reinterpret_borrow<py::object>(a[5]);
    else if (has_parent && truthy(get(parent, TV_NAME("client"))))
        client = get(parent, TV_NAME("client"));
    else
        client = owned(PyObject_CallNoArgs(glob(TV_NAME("TelvorRevuvarClient")).ptr()));
    state.set(client);

    state.set(inherited_text(a[7], parent, has_parent, TV_NAME("session_id")));
    state.set(inherited_text(a[8], parent, has_parent, TV_NAME("user_id")));
    state.set(inherited_text(a[9], parent, has_parent, TV_NAME("user_group")));

    py::object handler;
    if (a[12] != Py_None) {
        handler = py::reinterpret_borrow<py::object>(a[12]);
    } else {
        py::object inherited = py::none();
        if (has_parent) {
            // As getattr(parent, "_on_policy_block", None): only a missing attribute means none.
            PyObject* value = nullptr;
            if (_PyObject_LookupAttr(parent.ptr(), TV_NAME("_on_policy_block").ptr(), &value) < 0)
                throw py::error_already_set();
            if (value) inherited = py::reinterpret_steal<py::object>(value);
        }
        handler = truthy(inherited) ? inherited : default_policy_block_handler();
    }
    state.set(handler);

    state.set_the_rest(glob(TV_NAME("logging")));
    state.finish();
    return py::none();
}

py::object get_parent_ctx(Args) {
    try {
        return call_method(
            import_from(TV_NAME("instrumentors._context_var"), TV_NAME("_current_context")),
            TV_NAME("get"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

namespace {

// int(now * 1000 - start) through the interpreter's own operators.
py::object whole_ms(py::handle now, py::handle start) {
    py::object ms = py::reinterpret_borrow<py::object>(now) * py::int_(1000) - start;
    PyObject* whole = PyNumber_Long(ms.ptr());
    if (!whole) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(whole);
}

} // namespace

py::object elapsed_ms(Args a) {
    return elapsed_ms_since(get(a[0], TV_NAME("_context_start_ms")));
}

py::object elapsed_ms_of(py::handle ctx) {
    // The body itself for a plain context; a subclass or an instance may put its own in place.
    if (PyObject* dict = own_elapsed_state(ctx)) {
        // The start is read from the state dict already in hand; a missing one raises as the
        // attribute read of the body would.
        if (PyObject* start = dict_lookup(dict, TV_NAME("_context_start_ms").ptr()))
            return elapsed_ms_since(start);
        return elapsed_ms(BodyArgs<elapsed_ms_params, "self">(ctx));
    }
    return call_method(ctx, TV_NAME("_elapsed_ms"));
}

py::object elapsed_ms_since(py::handle start) {
    PyObject* clock = nullptr;
    if (PyFloat_CheckExact(start.ptr())) {
        // The common case in plain arithmetic: the same IEEE operations as the generic path.
        if (PyFloat_AS_DOUBLE(start.ptr()) == 0.0) return py::int_(0);
        // The interpreter's own clock is read without the call, to the same double.
        double seconds = 0.0;
        if (own_monotonic_seconds(seconds)) {
            PyObject* whole = PyLong_FromDouble(seconds * 1000.0 - PyFloat_AS_DOUBLE(start.ptr()));
            if (!whole) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(whole);
        }
        py::object monotonic = get(glob(TV_NAME("time")), TV_NAME("monotonic"));
        clock = PyObject_CallNoArgs(monotonic.ptr());
        if (!clock) throw py::error_already_set();
        auto now = py::reinterpret_steal<py::object>(clock);
        if (PyFloat_CheckExact(clock)) {
            const double ms = PyFloat_AS_DOUBLE(clock) * 1000.0 - PyFloat_AS_DOUBLE(start.ptr());
            PyObject* whole = PyLong_FromDouble(ms);
            if (!whole) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(whole);
        }
        return whole_ms(now, start);
    }
    int is_zero = PyObject_RichCompareBool(start.ptr(), py::float_(0.0).ptr(), Py_EQ);
    if (is_zero < 0) throw py::error_already_set();
    if (is_zero) return py::int_(0);
    py::object now = get(glob(TV_NAME("time")), TV_NAME("monotonic"))();
    return whole_ms(now, start);
}

py::object run_id(Args a) {
    py::object info = py::handle(a[0]).attr(TV_NAME("_run_info"));
    if (truthy(info)) return info.attr(TV_NAME("run_id"));
    return py::str("");
}

py::object set_result(Args a) {
    put(a[0], TV_NAME("_result"), a[1]);
    return py::none();
}

py::object generate_session_id(Args) {
    py::object hex = glob(TV_NAME("uuid")).attr(TV_NAME("uuid4"))().attr(TV_NAME("hex"));
    py::object head = hex[py::slice(0, 16, 1)];
    return py::str("sess_") + head;
}

} // namespace tv::lifecycle
