// Construction of a run context: the caller's arguments, what a child inherits from the active
// parent, the policy-block handler, and the whole initial state in its fixed order.
#include "lifecycle/lifecycle.hpp"

#include <iterator>

#include "context_state.hpp"
#include "errors.hpp"

namespace tv::lifecycle {

namespace {

// How one state attribute of a new context starts.
enum class Start : unsigned char {
    Given, // from the arguments, the parent or the defaults: written by the constructor
    None,  // the shared constants
    Zero,
    FloatZero,
    Empty,
    False,
    True,
    MaxLogEntries,
    List, // a fresh object for each context
    Dict,
    Set,
    Lock,
    InfoLevel, // logging.INFO, read at each construction
    ScopeImpacts,
};

struct StateField {
    const char* name;
    Start start;
};

// Every state attribute of a new context, in its fixed order.
constexpr StateField kInitialState[] = {
    {"agent_name", Start::Given},
    {"workflow_name", Start::Given},
    {"inputs", Start::Given},
    {"metadata", Start::Given},
    {"enforce_policy", Start::Given},
    {"_mid_execution_governance", Start::Given},
    {"_auto_grounding", Start::Given},
    {"client", Start::Given},
    {"session_id", Start::Given},
    {"user_id", Start::Given},
    {"user_group", Start::Given},
    {"_on_policy_block", Start::Given},
    {"_run_info", Start::None},
    {"_llm_calls", Start::List},
    {"_steps", Start::List},
    {"_spans", Start::List},
    {"_otel_spans", Start::List},
    {"_governance_spans", Start::List},
    {"_result", Start::Dict},
    {"_step_counter", Start::Zero},
    {"_span", Start::None},
    {"_otel_token", Start::None},
    {"_otel_trace_id", Start::Empty},
    {"_otel_span_id", Start::Empty},
    {"_context_start_ms", Start::FloatZero},
    {"_context_start_wall_ms", Start::FloatZero},
    {"_current_step_position", Start::None},
    {"_tags", Start::Dict},
    {"_metadata_kv", Start::Dict},
    {"_scores", Start::List},
    {"_governance_blocked", Start::False},
    {"_governance_reason", Start::Empty},
    {"_content_redacted", Start::False},
    {"_content_redact_fn", Start::None},
    {"_context_token", Start::None},
    {"_root_workflow_id", Start::Empty},
    {"_parent_ctx_ref", Start::None},
    {"_total_tokens_in", Start::Zero},
    {"_total_tokens_out", Start::Zero},
    {"_total_cost", Start::FloatZero},
    {"_total_llm_calls", Start::Zero},
    {"_auto_recorded_counts", Start::Dict},
    {"_detected_integrations", Start::Dict},
    {"_lock", Start::Lock},
    {"_conversation_user_turns", Start::Zero},
    {"_conversation_message_count", Start::Zero},
    {"_conversation_assistant_turns", Start::Zero},
    {"_conversation_tool_results", Start::Zero},
    {"_context_tokens_used", Start::Zero},
    {"_context_utilization_pct", Start::FloatZero},
    {"_system_prompt_hash", Start::Empty},
    {"_last_user_msg_hash", Start::Empty},
    {"_last_agent_resp_hash", Start::Empty},
    {"_log_min_level", Start::InfoLevel},
    {"_log_max_entries", Start::MaxLogEntries},
    {"_log_capture_stdout", Start::False},
    {"_log_inputs", Start::True},
    {"_log_outputs", Start::True},
    {"_log_steps", Start::True},
    {"_log_tool_calls", Start::True},
    {"_log_entry_count", Start::Zero},
    {"_stdout_capture", Start::None},
    {"_tools_used_set", Start::Set},
    {"_code_executions", Start::List},
    {"_code_review_required", Start::False},
    {"_communications", Start::List},
    {"_data_accesses", Start::List},
    {"_network_requests", Start::List},
    {"_scope_impacts", Start::ScopeImpacts},
    {"_grounding_data", Start::List},
    {"_retrieval_results", Start::List},
    {"_decisions_buffer", Start::List},
    {"_reasoning_depth", Start::Zero},
    {"_bias_flags", Start::List},
    {"_delegations", Start::List},
    {"_delegation_depth", Start::Zero},
    {"_concurrent_delegates", Start::Zero},
    {"_is_delegate", Start::False},
    {"_parent_agent", Start::Empty},
    {"_privacy_context", Start::Dict},
    {"_intermediate_outputs", Start::List},
    {"_output_text", Start::Empty},
    {"_memory_state", Start::Dict},
    {"_memory_writes", Start::List},
};

bool is_constant(Start s) {
    return s >= Start::None && s <= Start::MaxLogEntries;
}

// The shared constants and templates, made once and kept for the process lifetime.
struct InitialValues {
    PyObject* zero;
    PyObject* float_zero;
    PyObject* max_log_entries;
    PyObject* names[std::size(kInitialState)]; // interned
    // Every field in order, each constant at its value and every other field None: copied
    // whole for a new exact context, which keeps the order and clones the key table.
    PyObject* state;
    PyObject* scope_impacts;
};

PyObject* constant(const InitialValues& v, Start s) {
    switch (s) {
    case Start::Zero:
        return v.zero;
    case Start::FloatZero:
        return v.float_zero;
    case Start::Empty:
        return TV_NAME("").ptr();
    case Start::False:
        return Py_False;
    case Start::True:
        return Py_True;
    case Start::MaxLogEntries:
        return v.max_log_entries;
    default:
        return Py_None;
    }
}

InitialValues make_initial_values() {
    InitialValues v{};
    v.zero = py::int_(0).release().ptr();
    v.float_zero = py::float_(0.0).release().ptr();
    v.max_log_entries = py::int_(500).release().ptr();
    py::dict state;
    for (std::size_t i = 0; i < std::size(kInitialState); ++i) {
        v.names[i] = intern_forever(kInitialState[i].name);
        set_item(state, v.names[i], constant(v, kInitialState[i].start));
    }
    v.state = state.release().ptr();
    py::handle zero = v.zero;
    v.scope_impacts = make_dict({{TV_NAME("records_modified"), zero},
                                 {TV_NAME("records_deleted"), zero},
                                 {TV_NAME("files_changed"), zero},
                                 {TV_NAME("transaction_total"), v.float_zero},
                                 {TV_NAME("api_writes"), zero}})
                          .release()
                          .ptr();
    return v;
}

const InitialValues& initial_values() {
    static const InitialValues values = make_initial_values();
    return values;
}

py::object steal_new(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// The fresh value of a field that is not a constant.
py::object fresh_value(const InitialValues& v, Start s, py::handle logging) {
    switch (s) {
    case Start::List:
        return steal_new(PyList_New(0));
    case Start::Dict:
        return steal_new(PyDict_New());
    case Start::Set:
        return steal_new(PySet_New(nullptr));
    case Start::Lock:
        return steal_new(
            PyObject_CallNoArgs(get(glob(TV_NAME("threading")), TV_NAME("Lock")).ptr()));
    case Start::InfoLevel:
        return get(logging, TV_NAME("INFO"));
    case Start::ScopeImpacts:
        return steal_new(PyDict_Copy(v.scope_impacts));
    default:
        return py::reinterpret_borrow<py::object>(constant(v, s));
    }
}

// Writes a new context's state, field by field in the fixed order. An exact TelvorContext whose
// dictionary is still empty gets its whole state in one step at the end: a copy of the initial
// state with the per-context values filled in place; any other object (a subclass, whose
// descriptors must be honoured, or a context constructed again) gets every attribute set as
// the interpreter sets it. Either way a construction that fails part-way leaves the attributes
// written before the failure, and only those.
class StateWriter {
  public:
    explicit StateWriter(py::handle self) : self_(self), values_(initial_values()) {
        PyObject* current = state_dict(self.ptr());
        one_step_ = current && PyDict_GET_SIZE(current) == 0;
    }
    ~StateWriter() {
        if (!one_step_ || finished_) return;
        // Runs while C++ unwinds: the error in flight is held by its carrier, so the indicator
        // is clear here. The fields written so far are set as the other path would have set them.
        for (std::size_t i = 0; i < written_; ++i) {
            PyObject* value = held_[i] ? held_[i].ptr() : constant(values_, kInitialState[i].start);
            if (PyObject_SetAttr(self_.ptr(), values_.names[i], value) < 0) {
                PyErr_Clear();
                break;
            }
        }
    }
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // The next given field.
    void set(py::handle value) {
        const std::size_t i = written_;
        if (one_step_)
            held_[i] = py::reinterpret_borrow<py::object>(value);
        else if (PyObject_SetAttr(self_.ptr(), values_.names[i], value.ptr()) < 0)
            throw py::error_already_set();
        written_ = i + 1;
    }

    // The remaining fields, each at its start.
    void set_the_rest(py::handle logging) {
        while (written_ < kFields) {
            const Start start = kInitialState[written_].start;
            if (one_step_ && is_constant(start))
                ++written_; // the initial state already holds it
            else
                set(fresh_value(values_, start, logging));
        }
    }

    void finish() {
        if (one_step_) {
            PyObject* values[kFields];
            for (std::size_t i = 0; i < kFields; ++i)
                values[i] = held_[i].ptr(); // none: the initial state's constant
            py::dict state = fill_template(values_.state, values, kFields);
            if (PyObject_GenericSetDict(self_.ptr(), state.ptr(), nullptr) < 0)
                throw py::error_already_set();
        }
        finished_ = true;
    }

  private:
    static constexpr std::size_t kFields = std::size(kInitialState);
    py::handle self_;
    const InitialValues& values_;
    bool one_step_ = false;
    py::object held_[kFields]; // the per-context values, on the one-step path
    std::size_t written_ = 0;
    bool finished_ = false;
};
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
        return steal_new(PyObject_CallNoArgs(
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
        client = steal_new(PyObject_CallNoArgs(glob(TV_NAME("TelvorRevuvarClient")).ptr()));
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
    py::object start = get(a[0], TV_NAME("_context_start_ms"));
    PyObject* clock = nullptr;
    if (PyFloat_CheckExact(start.ptr())) {
        // The common case in plain arithmetic: the same IEEE operations as the generic path.
        if (PyFloat_AS_DOUBLE(start.ptr()) == 0.0) return py::int_(0);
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
