// The initial state of a new run context and the writer that gives a context that state.
#include "lifecycle/initial_state.hpp"

#include <iterator>

#include "runtime/context_state.hpp"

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

static_assert(std::size(kInitialState) == kStateFields);

} // namespace

// The shared constants and templates, made once and kept for the process lifetime.
struct InitialValues {
    PyObject* zero;
    PyObject* float_zero;
    PyObject* max_log_entries;
    PyObject* names[kStateFields]; // interned
    // Every field in order, each constant at its value and every other field None: copied
    // whole for a new exact context, which keeps the order and clones the key table.
    RecordShape<kStateFields> state;
    PyObject* scope_impacts;
};

namespace {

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
    ShapeEntry fields[kStateFields];
    for (std::size_t i = 0; i < kStateFields; ++i) {
        v.names[i] = intern_forever(kInitialState[i].name);
        fields[i] = {v.names[i], constant(v, kInitialState[i].start)};
    }
    v.state = record_shape_of(fields);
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

// The fresh value of a field that is not a constant.
py::object fresh_value(const InitialValues& v, Start s, py::handle logging) {
    switch (s) {
    case Start::List:
        return owned(PyList_New(0));
    case Start::Dict:
        return owned(PyDict_New());
    case Start::Set:
        return owned(PySet_New(nullptr));
    case Start::Lock:
        return owned(PyObject_CallNoArgs(get(glob(TV_NAME("threading")), TV_NAME("Lock")).ptr()));
    case Start::InfoLevel:
        return get(logging, TV_NAME("INFO"));
    case Start::ScopeImpacts:
        return owned(PyDict_Copy(v.scope_impacts));
    default:
        return py::reinterpret_borrow<py::object>(constant(v, s));
    }
}

} // namespace

StateWriter::StateWriter(py::handle self) : self_(self), values_(initial_values()) {
    // A new instance has no dict yet, or an empty one once something asked for it. A class that
    // holds a data descriptor of a state name has each field set through attribute access.
    if (Py_TYPE(self.ptr()) == context_type && state_lives_in_dict()) {
        PyObject* current = *context_dict_slot(self.ptr());
        one_step_ = !current || PyDict_GET_SIZE(current) == 0;
    }
}

StateWriter::~StateWriter() {
    if (!one_step_ || finished_) return;
    // Runs while C++ unwinds: the error in flight is held by its carrier, so the indicator is
    // clear here. The fields written so far are set as the other path would have set them.
    for (std::size_t i = 0; i < written_; ++i) {
        PyObject* value = held_[i] ? held_[i].ptr() : constant(values_, kInitialState[i].start);
        if (PyObject_SetAttr(self_.ptr(), values_.names[i], value) < 0) {
            PyErr_Clear();
            break;
        }
    }
}

void StateWriter::set(py::handle value) {
    const std::size_t i = written_;
    if (one_step_)
        held_[i] = py::reinterpret_borrow<py::object>(value);
    else if (PyObject_SetAttr(self_.ptr(), values_.names[i], value.ptr()) < 0)
        throw py::error_already_set();
    written_ = i + 1;
}

void StateWriter::set_the_rest(py::handle logging) {
    while (written_ < kStateFields) {
        const Start start = kInitialState[written_].start;
        if (one_step_ && is_constant(start))
            ++written_; // the initial state already holds it
        else
            set(fresh_value(values_, start, logging));
    }
}

void StateWriter::finish() {
    if (one_step_) {
        PyObject* values[kStateFields];
        for (std::size_t i = 0; i < kStateFields; ++i)
            values[i] = held_[i].ptr(); // none: the initial state's constant
        py::dict state = make_record(values_.state, values);
        if (PyObject_GenericSetDict(self_.ptr(), state.ptr(), nullptr) < 0)
            throw py::error_already_set();
    }
    finished_ = true;
}

} // namespace tv::lifecycle
