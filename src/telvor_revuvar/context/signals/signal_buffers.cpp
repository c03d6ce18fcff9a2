// The signal recorders that only keep their signal: one change of a buffer under `_lock`, then
// the governance trigger, so a policy can stop the agent as soon as the signal is known. They
// write no step, span or log line and take no position.
#include "governance/governance.hpp"
#include "runtime/context_state.hpp"
#include "signals/recorders.hpp"

namespace tv::signals {

namespace {

py::object entry(py::handle mapping, py::handle key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Appends one value to a list buffer under `_lock`, then runs the trigger of both switches.
py::object append_and_check(py::handle self, py::handle buffer_name, py::handle value) {
    {
        LockHold lock(self);
        append_to(self, buffer_name, value);
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace

// Arguments: self, source, operation, records.
py::object record_data_access(Args a) {
    py::dict record =
        make_record(TV_RECORD_SHAPE("source", "operation", "records"), {a[1], a[2], a[3]});
    return append_and_check(a[0], TV_NAME("_data_accesses"), record);
}

// Arguments: self, url.
py::object record_network_request(Args a) {
    return append_and_check(a[0], TV_NAME("_network_requests"), a[1]);
}

// Arguments: self, records_modified, records_deleted, files_changed, transaction_total,
// api_writes, in the key order of `_scope_impacts`.
py::object record_scope_impact(Args a) {
    py::handle self = a[0];
    py::handle keys[] = {TV_NAME("records_modified"), TV_NAME("records_deleted"),
                         TV_NAME("files_changed"), TV_NAME("transaction_total"),
                         TV_NAME("api_writes")};
    {
        LockHold lock(self);
        py::object totals = get(self, TV_NAME("_scope_impacts"));
        // Key by key: read, add, store.
        for (int i = 0; i < 5; ++i) {
            PyObject* sum = PyNumber_Add(entry(totals, keys[i]).ptr(), a[i + 1]);
            if (!sum) throw py::error_already_set();
            set_item(totals, keys[i], py::reinterpret_steal<py::object>(sum));
        }
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

// Arguments: self, flag.
py::object record_bias_flag(Args a) {
    return append_and_check(a[0], TV_NAME("_bias_flags"), a[1]);
}

// Arguments: self, consent_token, execution_region, data_purpose. An empty value keeps what an
// earlier call set, so the mapping holds the latest non-empty value of each.
py::object set_privacy_context(Args a) {
    py::handle self = a[0];
    py::handle keys[] = {TV_NAME("consent_token"), TV_NAME("execution_region"),
                         TV_NAME("data_purpose")};
    {
        LockHold lock(self);
        py::object privacy = get(self, TV_NAME("_privacy_context"));
        for (int i = 0; i < 3; ++i)
            if (PyUnicode_GET_LENGTH(a[i + 1]) > 0) set_item(privacy, keys[i], a[i + 1]);
    }
    // Privacy is judged before any LLM call, so it does not wait for a started run.
    governance::mid_execution_trigger_if_enabled(self);
    return py::none();
}

// Arguments: self, output.
py::object record_intermediate_output(Args a) {
    py::handle self = a[0];
    {
        LockHold lock(self);
        append_to(self, TV_NAME("_intermediate_outputs"), a[1]);
    }
    governance::mid_execution_trigger_if_enabled(self);
    return py::none();
}

// Arguments: self, text.
py::object set_output_text(Args a) {
    py::handle self = a[0];
    {
        LockHold lock(self);
        put(self, TV_NAME("_output_text"), a[1]);
    }
    governance::mid_execution_trigger_if_enabled(self);
    return py::none();
}

// Arguments: self, memory_items, cross_session_loaded, memory_item_count. The only signal
// recorder without a trigger.
py::object set_memory_state(Args a) {
    py::handle self = a[0];
    LockHold lock(self);
    py::object state = get(self, TV_NAME("_memory_state"));
    // The caller's list itself: items appended to it later show in the memory state.
    if (a[1] != Py_None) set_item(state, TV_NAME("memory_items"), a[1]);
    set_item(state, TV_NAME("cross_session_loaded"), a[2]);
    set_item(state, TV_NAME("memory_item_count"), a[3]);
    return py::none();
}

// Arguments: self, memory_type, content.
py::object record_memory_write(Args a) {
    py::dict record = make_record(TV_RECORD_SHAPE("memory_type", "content"), {a[1], a[2]});
    return append_and_check(a[0], TV_NAME("_memory_writes"), record);
}

} // namespace tv::signals
