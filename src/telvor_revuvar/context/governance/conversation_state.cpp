// Conversation metrics reported by the instrumentors, and the conversation state that goes with
// every governance send: the metrics and the signal buffers, or none when nothing is tracked.
#include "governance/bodies.hpp"
#include "governance/governance.hpp"
#include "runtime/context_state.hpp"

namespace tv::governance {

namespace {

// The truth of a value whose test runs no code, in place: the singletons, exact numbers, texts,
// lists, dicts and sets; -1 for any other value, whose own test must answer.
inline int plain_truth(PyObject* v) {
    if (v == Py_True) return 1;
    if (v == Py_False || v == Py_None) return 0;
    // An exact int of value zero has no digits.
    if (PyLong_CheckExact(v)) return Py_SIZE(v) != 0;
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_READY(v)) return PyUnicode_GET_LENGTH(v) != 0;
    if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
    if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) != 0;
    if (PyAnySet_CheckExact(v)) return PySet_GET_SIZE(v) != 0;
    return -1;
}

// The interpreter's truth test; one shared copy for the many tests of the build.
[[gnu::noinline]] bool truth(PyObject* v) {
    const int plain = plain_truth(v);
    if (plain >= 0) return plain;
    const int t = PyObject_IsTrue(v);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// value > 0; an exact int is told by its sign, which its size carries.
bool greater_than_zero(PyObject* value) {
    if (PyLong_CheckExact(value)) return Py_SIZE(value) > 0;
    static PyObject* const zero = PyLong_FromLong(0); // kept for the process lifetime
    const int gt = PyObject_RichCompareBool(value, zero, Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt == 1;
}

// Read without `_lock`, as every attribute here: callers may build the state wherever they do
// not hold the lock themselves, and a concurrent update may show through in part.
// True when any value of the mapping is true, walking them in order. An exact dict of plain
// numbers is read directly, since their truth tests run no code; anything else walks the
// mapping's own values().
bool any_value_true(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) {
        Py_ssize_t pos = 0;
        PyObject *key, *v;
        bool plain = true, any = false;
        while (plain && !any && PyDict_Next(mapping, &pos, &key, &v)) {
            plain = PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
            any = plain && plain_truth(v) == 1;
        }
        if (plain) return any;
    }
    for (py::handle v : get(mapping, TV_NAME("values"))())
        if (truth(v.ptr())) return true;
    return false;
}

// The state attributes the build reads, in the order it reads them (see state_names).
enum Read : std::size_t {
    kUserTurns,
    kMessageCount,
    kCodeExecutions, // the signal buffers from here to kRetrievalResults go into the state as
    kCommunications, // they are, each under its own key (see signal_keys)
    kDataAccesses,
    kNetworkRequests,
    kScopeImpacts,
    kGroundingData,
    kRetrievalResults,
    kDecisions,
    kReasoningDepth,
    kBiasFlags,
    kDelegations,
    kIsDelegate,
    kPrivacyContext,
    kIntermediateOutputs,
    kOutputText,
    kMemoryState,
    kMemoryWrites,
    kToolsUsed,
    kReadCount,
};
constexpr std::size_t kSignalCount = kRetrievalResults - kCodeExecutions + 1;

PyObject* state_names() {
    return TV_KWNAMES("_conversation_user_turns", "_conversation_message_count", "_code_executions",
                      "_communications", "_data_accesses", "_network_requests", "_scope_impacts",
                      "_grounding_data", "_retrieval_results", "_decisions_buffer",
                      "_reasoning_depth", "_bias_flags", "_delegations", "_is_delegate",
                      "_privacy_context", "_intermediate_outputs", "_output_text", "_memory_state",
                      "_memory_writes", "_tools_used_set");
}

PyObject* signal_keys() {
    return TV_KWNAMES("code_executions", "communications", "data_accesses", "network_requests",
                      "scope_impacts", "grounding_data", "retrieval_results");
}

// The attributes' values, owned, read in order as `getattr(self, name)` reads each.
struct StateValues {
    PyObject* v[kReadCount] = {};
    StateValues() = default;
    StateValues(const StateValues&) = delete;
    StateValues& operator=(const StateValues&) = delete;
    ~StateValues() {
        for (PyObject* value : v)
            Py_XDECREF(value);
    }
    py::handle operator[](std::size_t i) const { return v[i]; }
};

void read_state(py::handle self, StateValues& out) {
    PyObject* names = state_names();
    for (std::size_t i = 0; i < kReadCount; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i));
        // The dict is found afresh for each name: a lookup may run code that replaces it.
        PyObject* dict = state_dict(self.ptr());
        PyObject* found = dict ? dict_lookup(dict, name) : nullptr;
        out.v[i] = found ? Py_NewRef(found) : get(self, name).release().ptr();
    }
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

py::object build_conversation_state(py::handle self) {
    // What the conditions test is read first, each attribute once; what only goes into the
    // state is read when its entry is made. Each value is tested once, in the order of the
    // conditions.
    StateValues v;
    read_state(self, v);
    const auto has = [&](std::size_t i) { return truth(v.v[i]); };

    const bool has_conversation =
        greater_than_zero(v.v[kUserTurns]) || greater_than_zero(v.v[kMessageCount]);
    bool has_signal[kSignalCount];
    bool any_signal = false;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        const std::size_t k = kCodeExecutions + i;
        has_signal[i] = k == kScopeImpacts ? any_value_true(v.v[k]) : has(k);
        any_signal = any_signal || has_signal[i];
    }
    const bool has_reasoning =
        has(kDecisions) || greater_than_zero(v.v[kReasoningDepth]) || has(kBiasFlags);
    const bool has_delegation = has(kDelegations) || has(kIsDelegate);
    const bool has_privacy = has(kPrivacyContext);
    const bool has_identity = has(kIntermediateOutputs) || has(kOutputText);
    const bool has_memory_writes = has(kMemoryWrites);
    const bool has_memory = has(kMemoryState) || has_memory_writes;
    const bool has_tools = has(kToolsUsed);

    if (!(has_conversation || any_signal || has_reasoning || has_delegation || has_privacy ||
          has_identity || has_memory || has_tools))
        return py::none();

    py::dict state;
    if (has_conversation) {
        set_item(state, TV_NAME("user_turns"), v[kUserTurns]);
        set_item(state, TV_NAME("message_count"), v[kMessageCount]);
        set_item(state, TV_NAME("assistant_turns"),
                 get(self, TV_NAME("_conversation_assistant_turns")));
        set_item(state, TV_NAME("tool_results"), get(self, TV_NAME("_conversation_tool_results")));
        set_item(state, TV_NAME("tokens_in_context"), get(self, TV_NAME("_context_tokens_used")));
        set_item(state, TV_NAME("context_utilization_pct"),
                 import_builtins().round(get(self, TV_NAME("_context_utilization_pct")), 1));
        set_item(state, TV_NAME("system_prompt_hash"), get(self, TV_NAME("_system_prompt_hash")));
    }
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (has_signal[i])
            set_item(state, PyTuple_GET_ITEM(signal_keys(), static_cast<Py_ssize_t>(i)),
                     v[kCodeExecutions + i]);
    if (has_reasoning)
        set_item(state, TV_NAME("reasoning_data"),
                 make_dict({{TV_NAME("decisions"), v[kDecisions]},
                            {TV_NAME("reasoning_depth"), v[kReasoningDepth]},
                            {TV_NAME("bias_flags"), v[kBiasFlags]}}));
    if (has_delegation)
        set_item(state, TV_NAME("delegation_data"),
                 make_dict({{TV_NAME("delegations"), v[kDelegations]},
                            {TV_NAME("delegation_depth"), get(self, TV_NAME("_delegation_depth"))},
                            {TV_NAME("concurrent_delegates"),
                             get(self, TV_NAME("_concurrent_delegates"))},
                            {TV_NAME("is_delegate"), v[kIsDelegate]},
                            {TV_NAME("parent_agent"), get(self, TV_NAME("_parent_agent"))}}));
    if (has_privacy) set_item(state, TV_NAME("privacy_context"), v[kPrivacyContext]);
    if (has_identity)
        set_item(state, TV_NAME("identity_context"),
                 make_dict({{TV_NAME("intermediate_outputs"), v[kIntermediateOutputs]},
                            {TV_NAME("output_text"), v[kOutputText]}}));
    if (has_memory) {
        // dict(x) always copies; the values inside stay shared.
        PyObject* copy =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.v[kMemoryState]);
        if (!copy) throw py::error_already_set();
        auto memory = py::reinterpret_steal<py::dict>(copy);
        if (has_memory_writes) set_item(memory, TV_NAME("memory_writes"), v[kMemoryWrites]);
        set_item(state, TV_NAME("memory_state"), memory);
    }
    if (has_tools) {
        PyObject* names = PySequence_List(v.v[kToolsUsed]);
        if (!names) throw py::error_already_set();
        set_item(state, TV_NAME("tools_used"), py::reinterpret_steal<py::object>(names));
    }
    return state;
}

py::object build_conversation_state_op(Args a) {
    return build_conversation_state(a[0]);
}

} // namespace tv::governance
