// A delegation to another agent: its record, the deepest depth and the count of delegates, and
// a "delegate:" step; then the governance trigger, so a block on a parent stops a child's entry.
#include "context_state.hpp"
#include "governance/governance.hpp"
#include "signals/signals.hpp"

namespace tv::signals {

namespace {} // namespace

// Arguments: self, delegate, depth, approved, policies_inherited (converted by the binder).
py::object record_delegation(Args a) {
    py::handle self = a[0], delegate = a[1], depth = a[2];
    PyObject* step_name = PyUnicode_Concat(TV_NAME("delegate:").ptr(), delegate.ptr());
    if (!step_name) throw py::error_already_set();
    auto name = py::reinterpret_steal<py::object>(step_name);
    {
        LockHold lock(self);
        py::object delegations = get(self, TV_NAME("_delegations"));
        get(delegations, TV_NAME("append"))(make_dict({{TV_NAME("delegate"), delegate},
                                                       {TV_NAME("depth"), depth},
                                                       {TV_NAME("approved"), a[3]},
                                                       {TV_NAME("policies_inherited"), a[4]}}));
        int deeper = PyObject_RichCompareBool(depth.ptr(),
                                              get(self, TV_NAME("_delegation_depth")).ptr(), Py_GT);
        if (deeper < 0) throw py::error_already_set();
        if (deeper) put(self, TV_NAME("_delegation_depth"), depth);
        put(self, TV_NAME("_concurrent_delegates"), py::int_(py::len(delegations)));
        py::object position = advance_position(self);
        append_to(
            self, TV_NAME("_steps"),
            make_dict({{TV_NAME("step_name"), name},
                       {TV_NAME("output"), make_dict({{TV_NAME("_kind"), TV_NAME("delegation")},
                                                      {TV_NAME("delegate"), delegate},
                                                      {TV_NAME("depth"), depth}})},
                       {TV_NAME("position"), position}}));
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
