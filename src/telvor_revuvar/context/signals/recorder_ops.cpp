// The operations of the signal, communication and grounding recorders, as declared data. Every
// parameter after self is keyword-only.
#include "registry.hpp"
#include "signals/recorders.hpp"

namespace tv {

namespace {

using namespace tv::signals;

// The recorder reads these by index, with _skip_otel as a[6], so a parameter added before it
// shifts what the body sees. The empty defaults matter there: an empty recipient is logged as a
// broadcast and gets no tracing attribute.
constexpr Param communication_params[] = {
    {"self"},
    {"channel", "str", required, KW},
    {"recipient", "str", str_default(""), KW},
    {"body", "str", str_default(""), KW},
    {"subject", "str", str_default(""), KW},
    {"metadata", "dict | None", none_default, KW},
    {"_skip_otel", "bool", false_default, KW},
};
// A call that names only its source is recorded with operation "read" and records 0.
constexpr Param data_access_params[] = {
    {"self"},
    {"source", "str", required, KW},
    {"operation", "str", str_default("read"), KW},
    {"records", "int", int_default(0), KW},
};
constexpr Param network_request_params[] = {{"self"}, {"url", "str", required, KW}};
// The order must match the key array in record_scope_impact, which adds argument i + 1 to the
// total under key i; two int parameters swapped here would feed each other's totals without an
// error. The zero defaults leave a total unchanged: with only records_deleted=3, that total grows
// by 3 and the other four by nothing.
constexpr Param scope_impact_params[] = {
    {"self"},
    {"records_modified", "int", int_default(0), KW},
    {"records_deleted", "int", int_default(0), KW},
    {"files_changed", "int", int_default(0), KW},
    {"transaction_total", "float", float_default(0.0), KW},
    {"api_writes", "int", int_default(0), KW},
};
// None and an empty list mean different things to the recorder. Citations left out give no
// citation_count score, while an empty list gives a score of 0.0; empty grounding_scores are kept
// in the record but yield no mean.
constexpr Param grounding_params[] = {
    {"self"},
    {"grounding_scores", "list[float] | None", none_default, KW},
    {"citations", "list[str] | None", none_default, KW},
    {"unsupported_claims", "list[str] | None", none_default, KW},
    {"output_confidence", "float | None", none_default, KW},
};
// The recorder reads relevance_score as a C double without a type check, so this slot has to
// deliver a float. Its default of 0.0 is not above zero, so a document without a score is stored
// but triggers no relevance score.
constexpr Param retrieval_result_params[] = {
    {"self"},
    {"relevance_score", "float", float_default(0.0), KW},
    {"source", "str", str_default(""), KW},
    {"collection", "str", str_default(""), KW},
    {"age_days", "int", int_default(0), KW},
};
constexpr Param bias_flag_params[] = {{"self"}, {"flag", "str", required, KW}};
// The empty default stands for "not given": the recorder skips empty strings, so a value once set
// can be replaced but not cleared through this call.
constexpr Param privacy_params[] = {
    {"self"},
    {"consent_token", "str", str_default(""), KW},
    {"execution_region", "str", str_default(""), KW},
    {"data_purpose", "str", str_default(""), KW},
};
constexpr Param intermediate_output_params[] = {{"self"}, {"output", "str", required, KW}};
constexpr Param output_text_params[] = {{"self"}, {"text", "str", required, KW}};
// Only memory_items keeps its earlier value when left out. The other two are stored on every call,
// so leaving them out sets them back to False and 0. The count is stored as passed, not taken from
// the list's length.
constexpr Param memory_state_params[] = {
    {"self"},
    {"memory_items", "list[dict] | None", none_default, KW},
    {"cross_session_loaded", "bool", false_default, KW},
    {"memory_item_count", "int", int_default(0), KW},
};
constexpr Param memory_write_params[] = {
    {"self"},
    {"memory_type", "str", required, KW},
    {"content", "str", str_default(""), KW},
};

// Each row pairs a Python name with a parameter array and a body. The bodies share one signature
// and read their arguments by index, so the compiler won't notice a row with the wrong array;
// change an array and its body together.
constexpr OpDecl ops[] = {
    {"TelvorContext", "record_communication", Kind::Method, communication_params, "None",
     "Record an outbound communication (a message on a channel to a recipient) for "
     "communication governance, with its step, span and tracing span.",
     record_communication},
    {"TelvorContext", "record_data_access", Kind::Method, data_access_params, "None",
     "Record an access to a data source for data-access governance.", record_data_access},
    {"TelvorContext", "record_network_request", Kind::Method, network_request_params, "None",
     "Record the URL or domain of an outbound network request for network governance.",
     record_network_request},
    {"TelvorContext", "record_scope_impact", Kind::Method, scope_impact_params, "None",
     "Add to the run's scope impact totals (records, files, transactions, API writes).",
     record_scope_impact},
    {"TelvorContext", "record_grounding", Kind::Method, grounding_params, "None",
     "Record grounding and citation data of one retrieval-and-synthesis step, with derived "
     "grounding scores.",
     record_grounding},
    {"TelvorContext", "record_retrieval_result", Kind::Method, retrieval_result_params, "None",
     "Record one retrieved document with its relevance, source, collection and age.",
     record_retrieval_result},
    {"TelvorContext", "record_bias_flag", Kind::Method, bias_flag_params, "None",
     "Record a detected kind of bias for reasoning governance.", record_bias_flag},
    {"TelvorContext", "set_privacy_context", Kind::Method, privacy_params, "None",
     "Set the consent token, execution region and data purpose; empty values keep earlier "
     "ones.",
     set_privacy_context},
    {"TelvorContext", "record_intermediate_output", Kind::Method, intermediate_output_params,
     "None", "Record an intermediate output of the agent for identity governance.",
     record_intermediate_output},
    {"TelvorContext", "set_output_text", Kind::Method, output_text_params, "None",
     "Set the agent's final output text, to be judged before the agent returns it.",
     set_output_text},
    {"TelvorContext", "set_memory_state", Kind::Method, memory_state_params, "None",
     "Set the memory loaded into the agent's context for memory governance.", set_memory_state},
    {"TelvorContext", "record_memory_write", Kind::Method, memory_write_params, "None",
     "Record a write to the agent's memory for memory governance.", record_memory_write},
};

} // namespace

// A view of the static table above, with nothing copied, so it may be kept for as long as the
// program runs.
std::span<const OpDecl> signal_recorder_ops() {
    return ops;
}

} // namespace tv
