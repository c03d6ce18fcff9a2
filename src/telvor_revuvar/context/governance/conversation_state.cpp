// Conversation metrics reported by the instrumentors, and the conversation state that goes with
// every governance send: the metrics and the signal buffers, or none when nothing is tracked.
#include "context_state.hpp"
#include "governance/bodies.hpp"
#include "governance/governance.hpp"

namespace tv::governance {

namespace {

// value > 0; an exact int is compared in plain arithmetic.
bool greater_than_zero(py::handle value) {
    // Only an exact int takes the short path. A bool, a float or an int subclass goes to the rich
    // comparison below, which may run the value's own code.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        // The overflow flag carries the sign of an int too big for a long: 2**80 gives +1 and
        // counts as positive, -2**80 gives -1 and does not. The returned v is -1 in both cases, so
        // it is trusted only when the flag is 0.
        return overflow > 0 || (overflow == 0 && v > 0);
    }
    int gt = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    // A comparison that raises returns -1, which must not be read as an answer.
    if (gt < 0) throw py::error_already_set();
    return gt == 1;
}

// Read without `_lock`, as every attribute here: callers may build the state wherever they do
// not hold the lock themselves, and a concurrent update may show through in part.
// True when any value of the mapping is true, walking them in order. An exact dict of plain
// numbers is read directly, since their truth tests run no code; anything else walks the
// mapping's own values().
bool any_value_true(py::handle mapping) {
    // The references from PyDict_Next are borrowed and the dict must not change during the walk.
    // That holds because the loop tests the truth of exact ints, exact floats and bools only, and
    // stops at the first value of another type before testing it.
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *v;
        bool plain = true, any = false;
        while (plain && !any && PyDict_Next(mapping.ptr(), &pos, &key, &v)) {
            plain = PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
            any = plain && PyObject_IsTrue(v) == 1;
        }
        // {"a": 0, "b": 2.5} ends with any set and returns true; an empty dict never enters the
        // loop and returns false. With {"a": 0, "b": "x"} the text clears plain, so the answer is
        // left to the walk below, which starts again from the first value.
        if (plain) return any;
    }
    for (py::handle v : get(mapping, TV_NAME("values"))())
        if (truthy(v)) return true;
    return false;
}

} // namespace

// Arguments: self, user_turns, message_count, assistant_turns, tool_results, tokens_in_context,
// context_utilization_pct, system_prompt_hash (already converted by the binder).
py::object update_conversation_state(Args a) {
    // An empty hash means "not reported this time" and keeps the stored one, whereas the six
    // metrics are overwritten at every call, zeros included. The length macro does no type check,
    // so a[7] must already be a str.
    py::handle self = a[0];
    const bool keep_hash = PyUnicode_GET_LENGTH(a[7]) == 0;
    // One hold covers all the writes, so code that takes the same lock does not meet the turns of
    // one report beside the tokens of another. A write that throws leaves the earlier ones in
    // place.
    LockHold lock(self);
    put(self, TV_NAME("_conversation_user_turns"), a[1]);
    put(self, TV_NAME("_conversation_message_count"), a[2]);
    put(self, TV_NAME("_conversation_assistant_turns"), a[3]);
    put(self, TV_NAME("_conversation_tool_results"), a[4]);
    put(self, TV_NAME("_context_tokens_used"), a[5]);
    put(self, TV_NAME("_context_utilization_pct"), a[6]);
    if (!keep_hash) put(self, TV_NAME("_system_prompt_hash"), a[7]);
    return py::none();
}

py::object conversation_turns(Args a) {
    return get(a[0], TV_NAME("_conversation_user_turns"));
}

// Gives the stored value unrounded; the conversation state carries it rounded to one decimal.
py::object context_utilization(Args a) {
    return get(a[0], TV_NAME("_context_utilization_pct"));
}

py::object message_count(Args a) {
    return get(a[0], TV_NAME("_conversation_message_count"));
}

// Works in three passes: read the attributes that decide, turn them into one flag per group, then
// add an entry for each group whose flag is set. A group without data has no key at all, so a
// reader of the state must expect missing keys. Errors from reads or truth tests are not caught
// here.
py::object build_conversation_state(py::handle self) {
    // What the conditions test is read first, each attribute once; what only goes into the
    // state is read when its entry is made.
    py::object user_turns = get(self, TV_NAME("_conversation_user_turns"));
    py::object message_count = get(self, TV_NAME("_conversation_message_count"));
    py::object code_executions = get(self, TV_NAME("_code_executions"));
    py::object communications = get(self, TV_NAME("_communications"));
    py::object data_accesses = get(self, TV_NAME("_data_accesses"));
    py::object network_requests = get(self, TV_NAME("_network_requests"));
    py::object scope_impacts = get(self, TV_NAME("_scope_impacts"));
    py::object grounding_data = get(self, TV_NAME("_grounding_data"));
    py::object retrieval_results = get(self, TV_NAME("_retrieval_results"));
    py::object decisions = get(self, TV_NAME("_decisions_buffer"));
    py::object reasoning_depth = get(self, TV_NAME("_reasoning_depth"));
    py::object bias_flags = get(self, TV_NAME("_bias_flags"));
    py::object delegations = get(self, TV_NAME("_delegations"));
    py::object is_delegate = get(self, TV_NAME("_is_delegate"));
    py::object privacy_context = get(self, TV_NAME("_privacy_context"));
    py::object intermediate_outputs = get(self, TV_NAME("_intermediate_outputs"));
    py::object output_text = get(self, TV_NAME("_output_text"));
    py::object memory_state = get(self, TV_NAME("_memory_state"));
    py::object memory_writes = get(self, TV_NAME("_memory_writes"));
    py::object tools_used = get(self, TV_NAME("_tools_used_set"));

    // Either count is enough: 0 user turns with 3 messages still sends the whole conversation
    // group, the zero included.
    const bool has_conversation = greater_than_zero(user_turns) || greater_than_zero(message_count);
    const bool has_code = truthy(code_executions);
    const bool has_communications = truthy(communications);
    const bool has_data_accesses = truthy(data_accesses);
    const bool has_network = truthy(network_requests);
    // The values are tested, not the mapping, because a dict such as {"x": 0} is itself true while
    // it reports no impact.
    const bool has_scope = any_value_true(scope_impacts);
    const bool has_grounding = truthy(grounding_data);
    const bool has_retrieval = truthy(retrieval_results);
    const bool has_reasoning =
        truthy(decisions) || greater_than_zero(reasoning_depth) || truthy(bias_flags);
    const bool has_delegation = truthy(delegations) || truthy(is_delegate);
    const bool has_privacy = truthy(privacy_context);
    const bool has_identity = truthy(intermediate_outputs) || truthy(output_text);
    const bool has_memory_writes = truthy(memory_writes);
    // Writes alone open the memory group, even when the memory state is empty.
    const bool has_memory = truthy(memory_state) || has_memory_writes;
    const bool has_tools = truthy(tools_used);

    // None, not an empty dict, tells the caller that nothing is tracked. A new group needs its
    // flag in this test too, or a context holding only that group would report nothing.
    if (!(has_conversation || has_code || has_communications || has_data_accesses || has_network ||
          has_scope || has_grounding || has_retrieval || has_reasoning || has_delegation ||
          has_privacy || has_identity || has_memory || has_tools))
        return py::none();

    py::dict state;
    if (has_conversation) {
        set_item(state, TV_NAME("user_turns"), user_turns);
        set_item(state, TV_NAME("message_count"), message_count);
        set_item(state, TV_NAME("assistant_turns"),
                 get(self, TV_NAME("_conversation_assistant_turns")));
        set_item(state, TV_NAME("tool_results"), get(self, TV_NAME("_conversation_tool_results")));
        set_item(state, TV_NAME("tokens_in_context"), get(self, TV_NAME("_context_tokens_used")));
        // Python's own round keeps one decimal, so 47.26 is sent as 47.3; the stored attribute is
        // unchanged.
        set_item(state, TV_NAME("context_utilization_pct"),
                 import_builtins().round(get(self, TV_NAME("_context_utilization_pct")), 1));
        set_item(state, TV_NAME("system_prompt_hash"), get(self, TV_NAME("_system_prompt_hash")));
    }
    if (has_code) set_item(state, TV_NAME("code_executions"), code_executions);
    if (has_communications) set_item(state, TV_NAME("communications"), communications);
    if (has_data_accesses) set_item(state, TV_NAME("data_accesses"), data_accesses);
    if (has_network) set_item(state, TV_NAME("network_requests"), network_requests);
    if (has_scope) set_item(state, TV_NAME("scope_impacts"), scope_impacts);
    if (has_grounding) set_item(state, TV_NAME("grounding_data"), grounding_data);
    if (has_retrieval) set_item(state, TV_NAME("retrieval_results"), retrieval_results);
    // One true part brings in all three: a single bias flag also sends the decisions and the
    // depth, even if these are empty or 0.
    if (has_reasoning)
        set_item(state, TV_NAME("reasoning_data"),
                 make_dict({{TV_NAME("decisions"), decisions},
                            {TV_NAME("reasoning_depth"), reasoning_depth},
                            {TV_NAME("bias_flags"), bias_flags}}));
    // A context that is itself a delegate gets this entry even when its own delegations are empty.
    if (has_delegation)
        set_item(state, TV_NAME("delegation_data"),
                 make_dict({{TV_NAME("delegations"), delegations},
                            {TV_NAME("delegation_depth"), get(self, TV_NAME("_delegation_depth"))},
                            {TV_NAME("concurrent_delegates"),
                             get(self, TV_NAME("_concurrent_delegates"))},
                            {TV_NAME("is_delegate"), is_delegate},
                            {TV_NAME("parent_agent"), get(self, TV_NAME("_parent_agent"))}}));
    if (has_privacy) set_item(state, TV_NAME("privacy_context"), privacy_context);
    if (has_identity)
        set_item(state, TV_NAME("identity_context"),
                 make_dict({{TV_NAME("intermediate_outputs"), intermediate_outputs},
                            {TV_NAME("output_text"), output_text}}));
    // The copy is what lets "memory_writes" be added without the key appearing in the context's
    // own _memory_state. A key of that name already in the state is replaced, in the copy only,
    // when there are buffered writes.
    if (has_memory) {
        // dict(x) always copies; the values inside stay shared.
        PyObject* copy =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), memory_state.ptr());
        if (!copy) throw py::error_already_set();
        auto memory = py::reinterpret_steal<py::dict>(copy);
        if (has_memory_writes) set_item(memory, TV_NAME("memory_writes"), memory_writes);
        set_item(state, TV_NAME("memory_state"), memory);
    }
    // Sent as a new list in the container's iteration order, so tools recorded later do not show
    // up in a state already built.
    if (has_tools) {
        PyObject* names = PySequence_List(tools_used.ptr());
        if (!names) throw py::error_already_set();
        set_item(state, TV_NAME("tools_used"), py::reinterpret_steal<py::object>(names));
    }
    return state;
}

py::object build_conversation_state_op(Args a) {
    return build_conversation_state(a[0]);
}

} // namespace tv::governance
