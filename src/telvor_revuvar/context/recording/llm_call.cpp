// The record of one LLM call: deduplicated between the auto-instrumentors and the agent's own
// report, priced, added to the run totals, and kept as an LLM call record and an "llm" span record.
#include <string>

#include "human_io/human_io.hpp"
#include "lifecycle/span_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"
#include "runtime/text.hpp"
#include "runtime/version_cache.hpp"

namespace tv::recording {

namespace {

// Parameter slots, in declaration order (self is 0).
enum Slot : std::size_t {
    kModel = 1,
    kTokensIn,
    kTokensOut,
    kCost,
    kTask,
    kPromptPreview,
    kResponsePreview,
    kDurationMs,
    kProvider,
    kFramework,
    kPromptHash,
    kFullMessages,
    kFullResponse,
    kConfig,
    kPromptVariables,
    kAutoInstrumented,
};

// `a + b`, as the interpreter adds them.
py::object added(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

bool non_empty_mapping(py::handle value) {
    return PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0;
}

// The full name of the package's tracing module, made once from this module's name.
PyObject* tracing_module_name() {
    static PyObject* const name = [] {
        py::str own = glob(TV_NAME("__name__"));
        std::string text = own;
        return intern_forever((text.substr(0, text.rfind('.') + 1) + "tracing").c_str());
    }();
    return name;
}

// The tracing package as sys.modules holds it, or null: one entry, made from sys.modules (given).
// Once loaded it stays the answer while sys.modules is unchanged; the module is borrowed from
// sys.modules, which holds it meanwhile.
VersionCache<NoKey, PyObject*, Depends{.dicts = 1}> g_tracing_module;

py::object loaded_tracing_module() {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return loaded_module(tracing_module_name());
    py::object found;
    PyObject* module = g_tracing_module.get({}, 0, {modules}, {}, [&found](auto&, auto& mod) {
        found = loaded_module(tracing_module_name());
        mod = found.ptr();
        return mod != nullptr;
    });
    return found ? found : py::reinterpret_borrow<py::object>(module);
}

// The tracing layer's content flag, read afresh: an operator may switch it during a run. The
// tracing package is loaded with this module (the span starters come from it), so the loaded
// module answers at once; the full relative import runs only when it is not loaded.
py::object content_flag() {
    py::object module = loaded_tracing_module();
    if (!module) return import_from(TV_NAME("tracing"), TV_NAME("_capture_content"));
    PyObject* tracing = module.ptr();
    if (PyModule_CheckExact(tracing))
        if (PyObject* flag = module_global(tracing, TV_NAME("_capture_content").ptr()))
            return py::reinterpret_borrow<py::object>(flag);
    PyObject* flag = nullptr;
    if (_PyObject_LookupAttr(tracing, TV_NAME("_capture_content").ptr(), &flag) < 0)
        throw py::error_already_set();
    if (!flag) return import_from(TV_NAME("tracing"), TV_NAME("_capture_content"));
    return py::reinterpret_steal<py::object>(flag);
}

// Whether full payloads may be stored; a flag that cannot be read counts as off.
bool full_capture_on() {
    bool on = false;
    guarded([&] { on = truthy(content_flag()); });
    return on;
}

// An automatic report is always kept and leaves one pending match for its signature; a manual
// report that finds a pending match describes a call already kept, and is dropped.
bool keep_after_dedup(py::handle counts, py::handle signature, bool automatic) {
    static PyObject* const zero = PyLong_FromLong(0); // kept for the process lifetime
    static PyObject* const one = PyLong_FromLong(1);
    py::object count = get_item(counts, signature, zero);
    if (automatic) {
        set_item(counts, signature, added(count, one));
        return true;
    }
    const int pending = PyObject_RichCompareBool(count.ptr(), zero, Py_GT);
    if (pending < 0) throw py::error_already_set();
    if (!pending) return true;
    auto less = py::reinterpret_steal<py::object>(PyNumber_Subtract(count.ptr(), one));
    if (!less) throw py::error_already_set();
    set_item(counts, signature, less);
    return false;
}

py::object call_cost(const Args& a) {
    py::handle cost = a[kCost];
    if (PyFloat_AS_DOUBLE(cost.ptr()) != 0.0) return py::reinterpret_borrow<py::object>(cost);
    py::object estimate =
        vcall(glob(TV_NAME("estimate_cost")), {a[kModel], a[kTokensIn], a[kTokensOut]});
    if (PyFloat_CheckExact(estimate.ptr())) return estimate; // float() gives it back itself
    double value = PyFloat_AsDouble(estimate.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(value);
}

void add_to_total(py::handle self, py::handle name, py::handle amount) {
    put(self, name, added(get(self, name), amount));
}

py::dict call_record(const Args& a, py::handle cost, py::handle prompt, py::handle response) {
    py::dict record = make_record(TV_RECORD_SHAPE("model", "tokens_in", "tokens_out", "cost",
                                                  "task", "prompt_preview", "response_preview"),
                                  {a[kModel], a[kTokensIn], a[kTokensOut], cost.ptr(), a[kTask],
                                   prompt.ptr(), response.ptr()});
    if (!is_empty_text(a[kPromptHash])) set_item(record, TV_NAME("prompt_hash"), a[kPromptHash]);
    return record;
}

py::dict llm_attributes(py::handle self, const Args& a, py::handle provider, py::handle cost) {
    py::handle model = a[kModel], task = a[kTask];
    py::object total = added(a[kTokensIn], a[kTokensOut]);
    py::object message_count = get(self, TV_NAME("_conversation_message_count"));
    py::object user_turns = get(self, TV_NAME("_conversation_user_turns"));
    py::object tokens_used = get(self, TV_NAME("_context_tokens_used"));
    py::object utilization = get(self, TV_NAME("_context_utilization_pct"));
    // The optional keys that follow fit in the copy's table without a resize.
    py::dict attributes = make_record(
        TV_RECORD_SHAPE("model", "telvor.llm.model", "gen_ai.provider.name", "tokens_in",
                        "tokens_out", "telvor.llm.input_tokens", "telvor.llm.output_tokens",
                        "total_tokens", "cost", "telvor.llm.cost", "task",
                        "telvor.context.message_count", "telvor.context.user_turns",
                        "telvor.context.tokens_used", "telvor.context.utilization_pct"),
        {model.ptr(), model.ptr(), provider.ptr(), a[kTokensIn], a[kTokensOut], a[kTokensIn],
         a[kTokensOut], total.ptr(), cost.ptr(), cost.ptr(),
         is_empty_text(task) ? Py_None : task.ptr(), message_count.ptr(), user_turns.ptr(),
         tokens_used.ptr(), utilization.ptr()});
    if (!is_empty_text(a[kFramework]))
        set_item(attributes, TV_NAME("telvor.framework"), a[kFramework]);
    if (!is_empty_text(a[kPromptHash]))
        set_item(attributes, TV_NAME("telvor.prompt.hash"), a[kPromptHash]);
    if (non_empty_mapping(a[kPromptVariables]))
        set_item(attributes, TV_NAME("telvor.prompt.variables"), a[kPromptVariables]);
    if (non_empty_mapping(a[kConfig]))
        set_item(attributes, TV_NAME("telvor.llm.config"), a[kConfig]);
    return attributes;
}

py::object input_payload(const Args& a, py::handle prompt, bool capture) {
    py::handle messages = a[kFullMessages];
    const bool has_prompt = !is_empty_text(prompt);
    const bool has_messages = messages.ptr() != Py_None;
    if (!has_prompt && !(capture && has_messages && PyList_GET_SIZE(messages.ptr()) > 0))
        return py::none();
    py::dict payload =
        has_prompt ? make_record(TV_RECORD_SHAPE("prompt_preview"), {prompt.ptr()}) : py::dict();
    if (capture && has_messages)
        set_item(payload, TV_NAME("full_messages"), safe_json_payload_by_name(messages));
    return payload;
}

py::object output_payload(const Args& a, py::handle response, bool capture) {
    py::handle full = a[kFullResponse];
    const bool has_response = !is_empty_text(response);
    const bool has_full = capture && full.ptr() != Py_None && !is_empty_text(full);
    if (!has_response && !has_full) return py::none();
    py::dict payload = has_response
                           ? make_record(TV_RECORD_SHAPE("response_preview"), {response.ptr()})
                           : py::dict();
    if (has_full) set_item(payload, TV_NAME("full_response"), safe_json_payload_by_name(full));
    return payload;
}

void emit_llm_span(const Args& a, py::handle provider, py::handle cost, py::handle prompt,
                   py::handle response) {
    guarded([&] {
        py::object capture = py::bool_(false);
        try {
            capture = content_flag();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
        py::object span =
            vcall(glob(TV_NAME("start_llm_span")),
                  {a[kModel], provider, a[kTokensIn], a[kTokensOut], cost, a[kTask], capture,
                   prompt, response},
                  TV_KWNAMES("model", "provider_name", "tokens_in", "tokens_out", "cost", "task",
                             "capture_content", "input_messages", "output_messages"));
        call_method(span, TV_NAME("end"));
    });
}

} // namespace

py::object record_llm_call(Args a) {
    static JoinedNames chat_names(TV_NAME("chat "));
    py::handle self = a[0];
    const human_io::TextRedaction redact(self);
    py::object prompt = redact(a[kPromptPreview]);
    py::object response = redact(a[kResponsePreview]);

    py::object cost, provider;
    {
        LockHold hold(self);
        auto signature = py::reinterpret_steal<py::object>(
            PyTuple_Pack(3, a[kModel], a[kTokensIn], a[kTokensOut]));
        if (!signature) throw py::error_already_set();
        if (!keep_after_dedup(get(self, TV_NAME("_auto_recorded_counts")), signature,
                              a[kAutoInstrumented] == Py_True))
            return py::none();
        cost = call_cost(a);
        add_to_total(self, TV_NAME("_total_tokens_in"), a[kTokensIn]);
        add_to_total(self, TV_NAME("_total_tokens_out"), a[kTokensOut]);
        add_to_total(self, TV_NAME("_total_cost"), cost);
        static PyObject* const one_call = PyLong_FromLong(1); // kept for the process lifetime
        add_to_total(self, TV_NAME("_total_llm_calls"), one_call);
        py::object position = advance_position(self);
        append_to(self, TV_NAME("_llm_calls"), call_record(a, cost, prompt, response));
        provider = is_empty_text(a[kProvider])
                       ? vcall(glob(TV_NAME("_infer_provider")), {a[kModel]})
                       : py::reinterpret_borrow<py::object>(a[kProvider]);
        py::dict attributes = llm_attributes(self, a, provider, cost);
        const bool capture = full_capture_on();
        py::object input = input_payload(a, prompt, capture);
        py::object output = output_payload(a, response, capture);
        append_span_record_now(self, {
                                         .name = chat_names(a[kModel]),
                                         .kind = TV_NAME("llm"),
                                         .status = TV_NAME("ok"),
                                         .duration_ms = a[kDurationMs],
                                         .position = position,
                                         .attributes = attributes,
                                         .input_data = input,
                                         .output_data = output,
                                     });
    }

    emit_llm_span(a, provider, cost, prompt, response);
    if (truthy(get(self, TV_NAME("_log_steps"))) && !module_log_silent(kInfo)) {
        py::object task_suffix = is_empty_text(a[kTask])
                                     ? py::reinterpret_borrow<py::object>(TV_NAME(""))
                                     : py::object(joined(TV_NAME(" task="), a[kTask]));
        module_log(kInfo, {TV_NAME("LLM call: %s (%s) %d+%d tokens $%.4f%s"), a[kModel], provider,
                           a[kTokensIn], a[kTokensOut], cost, task_suffix});
    }
    return py::none();
}

} // namespace tv::recording
