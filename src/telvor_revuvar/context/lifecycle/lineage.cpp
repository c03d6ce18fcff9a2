// Active context and lineage. The active-context variable is imported at each call, so a
// package without it (or one that fails to import) costs the run its lineage, never the run.
#include "lifecycle/lineage.hpp"

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::lineage {

namespace {

py::object current_context_var() {
    return import_from(TV_NAME("instrumentors._context_var"), TV_NAME("_current_context"));
}

// getattr(obj, name, fallback): only a missing attribute gives the fallback; any other failure
// of the lookup propagates.
py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    if (!value) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_steal<py::object>(value);
}

} // namespace

// (parent workflow id, root workflow id) of the run about to start. A failure part-way keeps what
// was already read, so a parent whose root cannot be read still yields its own workflow id.
py::object detect_parent_context(Args) {
    py::object parent_id = py::reinterpret_borrow<py::object>(TV_NAME(""));
    py::object root_id = parent_id;
    guarded([&] {
        py::object active = call_method(current_context_var(), TV_NAME("get"));
        if (active.is_none()) return;
        py::object info = get(active, TV_NAME("_run_info"));
        if (!truthy(info)) return;
        parent_id = get(info, TV_NAME("workflow_id"));
        py::object root = attr_or(active, TV_NAME("_root_workflow_id"), TV_NAME(""));
        root_id = truthy(root) ? root : parent_id;
    });
    PyObject* pair = PyTuple_Pack(2, parent_id.ptr(), root_id.ptr());
    if (!pair) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(pair);
}

py::object activate_context_var(Args a) {
    py::handle self = a[0];
    guarded([&] {
        py::object token = call_method(current_context_var(), TV_NAME("set"), {self});
        put(self, TV_NAME("_context_token"), token);
    });
    return py::none();
}

// The token is dropped whether or not the reset worked: a token from another thread or task, or
// one already used, cannot be used again anyway.
py::object clear_context_var(Args a) {
    py::handle self = a[0];
    py::object token = get(self, TV_NAME("_context_token"));
    if (token.is_none()) return py::none();
    guarded([&] { call_method(current_context_var(), TV_NAME("reset"), {token}); });
    put(self, TV_NAME("_context_token"), py::none());
    return py::none();
}

} // namespace tv::lineage
