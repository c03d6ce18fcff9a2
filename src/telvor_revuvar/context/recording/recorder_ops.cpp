// The operations of the execution recorders, as declared data.
#include "recording/recorders.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::recording;

// No default here, so the payload must be given; None is itself a payload, and since JSON can
// carry it, it comes back unchanged.
constexpr Param safe_json_params[] = {{"value", "Any"}};
// The empty default for model makes annotate_framework take the newest "llm" record whatever its
// model; a named model skips newer records of other models.
constexpr Param annotate_params[] = {
    {"self"}, {"framework", "str"}, {"model", "str", str_default("")}};
// The body stores category under name in a mapping, so registering the same name again replaces
// the earlier category.
constexpr Param integration_params[] = {{"self"}, {"name", "str"}, {"category", "str"}};

// The order must match the Slot enum in llm_call.cpp, which counts from 1 after self: duration_ms
// is the eighth entry and kDurationMs is 8. Defaults carry meaning in the body: a cost of 0.0 asks
// for an estimate, so an explicit zero is estimated too, and an empty provider is inferred from
// the model. The body reads cost with an unchecked float macro, so it relies on receiving a real
// float object.
constexpr Param llm_call_params[] = {
    {"self"},
    {"model", "str", required, KW},
    {"tokens_in", "int", required, KW},
    {"tokens_out", "int", required, KW},
    {"cost", "float", float_default(0.0), KW},
    {"task", "str", str_default(""), KW},
    {"prompt_preview", "str", str_default(""), KW},
    {"response_preview", "str", str_default(""), KW},
    {"duration_ms", "int | None", none_default, KW},
    {"provider", "str", str_default(""), KW},
    {"framework", "str", str_default(""), KW},
    {"prompt_hash", "str", str_default(""), KW},
    {"full_messages", "list[dict] | None", none_default, KW},
    {"full_response", "str | None", none_default, KW},
    {"config", "dict | None", none_default, KW},
    {"prompt_variables", "dict | None", none_default, KW},
    {"_auto_instrumented", "bool", false_default, KW},
};

// The two payloads default to empty text rather than None, while duration_ms uses None, which
// keeps an unmeasured call distinct from one that took 0 ms.
constexpr Param tool_call_params[] = {
    {"self"},
    {"name", "str", required, KW},
    {"input", "dict | str", str_default(""), KW},
    {"output", "dict | str", str_default(""), KW},
    {"duration_ms", "int | None", none_default, KW},
    {"status", "str", str_default("ok"), KW},
    {"tool_type", "str", str_default("function"), KW},
    {"error", "str", str_default(""), KW},
    {"_skip_otel", "bool", false_default, KW},
    {"_skip_step", "bool", false_default, KW},
};

// None for top_k and scores keeps "not given" apart from a zero or an empty list; documents has no
// default, so a retrieval that found nothing must pass an empty list.
constexpr Param retrieval_params[] = {
    {"self"},
    {"query", "str", required, KW},
    {"documents", "list[dict]", required, KW},
    {"source", "str", str_default(""), KW},
    {"duration_ms", "int | None", none_default, KW},
    {"top_k", "int | None", none_default, KW},
    {"scores", "list[float] | None", none_default, KW},
};

// A confidence of None means none was stated, which differs from a stated 0.0.
constexpr Param decision_params[] = {
    {"self"},
    {"name", "str", required, KW},
    {"options", "list[str]", required, KW},
    {"chosen", "str", required, KW},
    {"reasoning", "str", str_default(""), KW},
    {"confidence", "float | None", none_default, KW},
    {"metadata", "dict | None", none_default, KW},
    {"instrumentation_type", "str", str_default("manual"), KW},
};

// Read by position through the Slot enum in reasoning.cpp, so both change together. Evidence left
// as None becomes a new empty list in the span record.
constexpr Param reasoning_params[] = {
    {"self"},
    {"step", "str", required, KW},
    {"thought", "str", required, KW},
    {"evidence", "list[str] | None", none_default, KW},
    {"conclusion", "str", str_default(""), KW},
};

// The text options use empty text for "not given", whereas max_attempts uses None, so a limit of 0
// stays distinguishable from no stated limit.
constexpr Param retry_params[] = {
    {"self"},
    {"attempt", "int", required, KW},
    {"reason", "str", required, KW},
    {"strategy", "str", str_default("retry"), KW},
    {"original_error", "str", str_default(""), KW},
    {"fallback_to", "str", str_default(""), KW},
    {"max_attempts", "int | None", none_default, KW},
};

// An omitted execution_time is 0.0 and an omitted output_size_kb is 0, so neither can be told from
// a measured zero; paths and packages use None and can be told from an empty list.
constexpr Param code_execution_params[] = {
    {"self"},
    {"language", "str", required, KW},
    {"code", "str", required, KW},
    {"execution_time", "float", float_default(0.0), KW},
    {"output_size_kb", "int", int_default(0), KW},
    {"output", "str", str_default(""), KW},
    {"error", "str", str_default(""), KW},
    {"paths", "list[str] | None", none_default, KW},
    {"packages", "list[str] | None", none_default, KW},
    {"_skip_otel", "bool", false_default, KW},
};

// Each row ties a Python name to its parameter table and native body. Bodies take their arguments
// by index, so a row pairing a body with another table would still compile but read the wrong
// slots. The module function has no owning class, hence nullptr. score_params comes from
// recorders.hpp because the decision recorder calls the same body through it.
constexpr OpDecl ops[] = {
    {nullptr, "_safe_json_payload", Kind::Function, safe_json_params, "Any",
     "A JSON-serialisable form of an LLM payload: the value itself when it serialises, else a "
     "copy in which what JSON cannot carry is replaced by a placeholder text.",
     safe_json_payload},
    {"TelvorContext", "record_llm_call", Kind::Method, llm_call_params, "None",
     "Record one LLM call. A zero cost is estimated from the model and token counts; a manual "
     "report of a call that an auto-instrumentor already recorded is dropped.",
     record_llm_call},
    {"TelvorContext", "_annotate_framework", Kind::Method, annotate_params, "None",
     "Tag the most recent LLM span record (of the given model, when one is named) with the AI "
     "framework that made the call, unless it already names one.",
     annotate_framework},
    {"TelvorContext", "_record_integration", Kind::Method, integration_params, "None",
     "Register an integration detected and instrumented during the run, with its category.",
     record_integration},
    {"TelvorContext", "record_tool_call", Kind::Method, tool_call_params, "None",
     "Record one tool call with its input, output, status and duration.", record_tool_call},
    {"TelvorContext", "record_retrieval", Kind::Method, retrieval_params, "None",
     "Record one retrieval with its query, documents and relevance scores.", record_retrieval},
    {"TelvorContext", "record_decision", Kind::Method, decision_params, "None",
     "Record a decision among options; a confidence is also recorded as a score.", record_decision},
    {"TelvorContext", "record_reasoning", Kind::Method, reasoning_params, "None",
     "Record one step of reasoning or reflection.", record_reasoning},
    {"TelvorContext", "record_retry", Kind::Method, retry_params, "None",
     "Record a retry, fallback or circuit break.", record_retry},
    {"TelvorContext", "record_score", Kind::Method, score_params, "None",
     "Record a score of the run: \"numeric\" (the default), \"categorical\" or \"boolean\".",
     record_score},
    {"TelvorContext", "record_code_execution", Kind::Method, code_execution_params, "None",
     "Record a code execution for the code-execution policies; when the run requires code "
     "review, the policy-block handler approves it first.",
     record_code_execution},
};

} // namespace

// Returns a view, not a copy; the table has static storage, so the span stays valid for the life
// of the program.
std::span<const OpDecl> execution_recorder_ops() {
    return ops;
}

} // namespace tv
