// A delegation to another agent: its record, the deepest depth and the count of delegates, and
// a "delegate:" step; then the governance trigger, so a block on a parent stops a child's entry.
#include "governance/governance.hpp"
#include "lifecycle/step_record.hpp"
#include "runtime/context_state.hpp"
#include "runtime/joined_names.hpp"
#include "signals/signals.hpp"

namespace tv::signals {

namespace {

// depth > current, as the interpreter compares them (two exact ints directly).
bool deeper_than(py::handle depth, py::handle current) {
    if (PyLong_CheckExact(current.ptr())) {
        int overflow = 0;
        const long now = PyLong_AsLongAndOverflow(current.ptr(), &overflow);
        const long next = overflow ? 0 : PyLong_AsLongAndOverflow(depth.ptr(), &overflow);
        if (!overflow) return next > now;
    }
    int deeper = PyObject_RichCompareBool(depth.ptr(), current.ptr(), Py_GT);
    if (deeper < 0) throw py::error_already_set();
    return deeper == 1;
}

} // namespace

// Arguments: self, delegate, depth (an exact int), approved, policies_inherited (converted by
// the binder).
py::object record_delegation(Args a) {
    py::handle self = a[0], delegate = a[1], depth = a[2];
    // A run delegates to a few agents again and again: their step names are cached.
    static JoinedNames step_names(TV_NAME("delegate:"));
    py::object name = step_names(delegate);
    py::dict record =
        make_record(TV_RECORD_SHAPE("delegate", "depth", "approved", "policies_inherited"),
                    {delegate.ptr(), depth.ptr(), a[3], a[4]});
    py::dict output = make_record(TV_RECORD_SHAPE("_kind", "delegate", "depth"),
                                  {TV_NAME("delegation").ptr(), delegate.ptr(), depth.ptr()});
    {
        LockHold lock(self);
        py::object delegations = get(self, TV_NAME("_delegations"));
        list_append(delegations, record);
        if (deeper_than(depth, get(self, TV_NAME("_delegation_depth"))))
            put(self, TV_NAME("_delegation_depth"), depth);
        PyObject* count = PyLong_FromSsize_t(py::len(delegations));
        if (!count) throw py::error_already_set();
        put(self, TV_NAME("_concurrent_delegates"), py::reinterpret_steal<py::object>(count));
        py::object position = advance_position(self);
        append_step_record(self, name, output, position);
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
