// A finished child's summary on its parent: one "agent" span record and the child's run totals,
// added under the parent's lock so that concurrent children get distinct positions.
#include "lifecycle/lifecycle.hpp"

#include "lifecycle/span_record.hpp"
#include "runtime/context_state.hpp"

namespace tv::lifecycle {

namespace {

// Milliseconds from the parent's start to the child's, cut to a whole number: starts of 1000.0 and
// 1250.7 give 250. A start that is missing or zero gives 0, and so does a child that started
// before its parent.
py::object start_offset(py::handle child, py::handle parent) {
    py::object parent_start = get(parent, TV_NAME("_context_start_ms"));
    if (!truthy(parent_start)) return py::int_(0);
    py::object child_start = get(child, TV_NAME("_context_start_ms"));
    if (!truthy(child_start)) return py::int_(0);
    PyObject* whole = PyNumber_Long((child_start - parent_start).ptr());
    if (!whole) throw py::error_already_set();
    auto offset = py::reinterpret_steal<py::object>(whole);
    return offset < py::int_(0) ? py::object(py::int_(0)) : offset;
}

// An empty mapping is recorded as None too, so inputs of `{}` and no inputs look the same in the
// span.
py::object payload_or_none(py::object mapping) {
    return truthy(mapping) ? mapping : py::none();
}

} // namespace

// Does nothing without a parent, or when the parent has no run info.
py::object inject_summary_into_parent(Args a) {
    py::handle child = a[0], status = a[1];
    py::object parent = get(child, TV_NAME("_parent_ctx_ref"));
    if (!truthy(parent)) return py::none();
    if (!truthy(get(parent, TV_NAME("_run_info")))) return py::none();
    py::object offset = start_offset(child, parent);

    // Held to the end of the function: the totals below are read, added to and written back, and
    // two children doing that at once would lose one child's share.
    LockHold hold(parent);
    py::object position = advance_position(parent);
    py::object agent = get(child, TV_NAME("agent_name"));
    py::object workflow = get(child, TV_NAME("workflow_name"));
    py::object tokens_in = get(child, TV_NAME("_total_tokens_in"));
    py::object tokens_out = get(child, TV_NAME("_total_tokens_out"));
    py::object cost = get(child, TV_NAME("_total_cost"));
    py::object llm_calls = get(child, TV_NAME("_total_llm_calls"));
    // Rounded for the span's attribute only: a cost of 0.0000004 shows as 0.0 there, while the
    // parent's total still grows by the full amount.
    py::object rounded = py::handle(import_builtins().round)(cost, 6);
    py::dict attributes = make_dict({
        {TV_NAME("agent_name"), agent},
        {TV_NAME("workflow_name"), workflow},
        {TV_NAME("child_run_id"), get(child, TV_NAME("run_id"))},
        {TV_NAME("tokens_in"), tokens_in},
        {TV_NAME("tokens_out"), tokens_out},
        {TV_NAME("total_tokens"), tokens_in + tokens_out},
        {TV_NAME("cost"), rounded},
        {TV_NAME("llm_calls"), llm_calls},
    });
    py::object duration = elapsed_ms_of(child);
    py::object name = agent + py::str(".") + workflow;
    // The fields are borrowed handles, so the temporaries made in this list live just until the
    // statement ends; the record has to be built within it.
    py::dict record = span_record({
        .name = name,
        .kind = TV_NAME("agent"),
        .status = equals(status, "error") ? TV_NAME("error") : TV_NAME("ok"),
        .duration_ms = duration,
        .position = position,
        .start_offset_ms = offset,
        .parent_position = get(parent, TV_NAME("_current_step_position")),
        .attributes = attributes,
        .input_data = payload_or_none(get(child, TV_NAME("inputs"))),
        .output_data = payload_or_none(get(child, TV_NAME("_result"))),
    });
    list_append(get(parent, TV_NAME("_spans")), record);
    // Totals roll up level by level: a child with 120 tokens of its own and 30 added by a finished
    // child of its own passes 150 on.
    put(parent, TV_NAME("_total_tokens_in"), get(parent, TV_NAME("_total_tokens_in")) + tokens_in);
    put(parent, TV_NAME("_total_tokens_out"),
        get(parent, TV_NAME("_total_tokens_out")) + tokens_out);
    put(parent, TV_NAME("_total_cost"), get(parent, TV_NAME("_total_cost")) + cost);
    put(parent, TV_NAME("_total_llm_calls"), get(parent, TV_NAME("_total_llm_calls")) + llm_calls);
    return py::none();
}

} // namespace tv::lifecycle
