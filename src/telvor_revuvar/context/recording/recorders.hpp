// Execution recorders: bodies bound by recording/recorder_ops.cpp, and the small pieces they
// share (record building, the guarded tracing span, the mid-execution trigger).
#pragma once

#include "runtime/context_state.hpp"
#include "runtime/decl.hpp"
#include "runtime/errors.hpp"
#include "runtime/log_calls.hpp"
#include "runtime/py.hpp"
#include "runtime/text.hpp"

namespace tv::recording {

// LLM calls and the instrumentor hooks.
py::object record_llm_call(Args a);
py::object annotate_framework(Args a);
py::object record_integration(Args a);
// Module function: a JSON-safe form of an LLM payload.
py::object safe_json_payload(Args a);
// `_safe_json_payload(value)` through the module namespace, as the module's own code calls it.
py::object safe_json_payload_by_name(py::handle value);
// The function that importing the module binds as `_safe_json_payload`: while the namespace
// holds it, calls by name run its body directly.
void adopt_own_payload_function(py::handle fn);

// Tools and retrievals.
py::object record_tool_call(Args a);
py::object record_retrieval(Args a);

// The agent's own reasoning.
py::object record_decision(Args a);
py::object record_reasoning(Args a);
py::object record_retry(Args a);

// Scores. The declaration is shared: the body reads its slots from it, and the decision recorder
// calls the body through it.
inline constexpr Param score_params[] = {
    {"self"},
    {"name", "str"},
    {"value", "float | str | bool"},
    {"data_type", "str", str_default("numeric")},
    {"comment", "str", str_default("")},
};
py::object record_score(Args a);

// Code executions, with the human review when the run asks for it.
py::object record_code_execution(Args a);
// Raises when the reviewer denies; returns when no review applies or the reviewer approves.
void review_code_execution(py::handle self, py::handle language, py::handle code);

// --- shared pieces -------------------------------------------------------------------------

// The number of characters of a text, as an interpreter integer.
py::object char_count(py::handle text);

// `value` when it is true by its truth value, else None.
py::object or_none(py::handle value);

// `list_or_none` when it is a non-empty list, else a new empty list.
py::object list_or_new(py::handle list_or_none);

// Starts a tracing span with the module global `starter`, called with `kwargs` by the keyword
// names `kwnames` (made with TV_KWNAMES), lets `finish` set its attributes, then ends it.
// Ordinary failures are dropped without a log line: tracing never breaks the agent. Call with
// `_lock` released.
template <class F>
void immediate_span(py::handle starter, PyObject* kwnames, std::initializer_list<py::handle> kwargs,
                    F&& finish) {
    guarded([&] {
        py::object span = vcall(glob(starter), kwargs, kwnames);
        finish(span);
        call_method(span, TV_NAME("end"));
    });
}
inline void immediate_span(py::handle starter, PyObject* kwnames,
                           std::initializer_list<py::handle> kwargs) {
    immediate_span(starter, kwnames, kwargs, [](py::handle) {});
}

// `span.set_attribute(key, value)`.
inline void set_attribute(py::handle span, py::handle key, py::handle value) {
    call_method(span, TV_NAME("set_attribute"), {key, value});
}

} // namespace tv::recording
