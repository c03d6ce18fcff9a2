// The operations of the tracing subsystem, as declared data.
#include "registry.hpp"
#include "tracing/bodies.hpp"

namespace tv {

namespace {

using namespace tv::tracing;

// Shared by the operations whose only argument is the instance; the bodies shown for them read it
// as a[0].
constexpr Param self_only[] = {{"self"}};
// The order is a contract with end_otel_span, which reads a[0], a[1] and a[2] as self, exc_type
// and exc_val. A false exc_type such as None ends the span OK, as does a subclass of
// PolicyViolationError; ValueError ends it with ERROR.
constexpr Param end_span_params[] = {
    {"self"}, {"exc_type", "Optional[type]"}, {"exc_val", "Optional[BaseException]"}};
constexpr Param tag_params[] = {{"self"}, {"key", "str"}, {"value", "str"}};
// Kept apart from tag_params because the value is declared Any here and str there.
constexpr Param metadata_params[] = {{"self"}, {"key", "str"}, {"value", "Any"}};
constexpr Param enrich_params[] = {{"self"}, {"model", "str"}, {"otel_span", "dict"}};
// No self entry: the operation is bound as a static method, so the span record is the first
// argument.
constexpr Param placeholder_params[] = {{"span", "dict"}};

// The name strings matter beyond this table. create_otel_span calls _extract_otel_trace_context by
// name on the instance, and the flush looks up _deduplicate_retrieval_spans by name before
// choosing between the direct body and a method call. Renaming an entry means changing those
// lookups too.
constexpr OpDecl ops[] = {
    {"TelvorContext", "_create_otel_span", Kind::Method, self_only, "None",
     "Open the agent span, keep its trace ids and make it the current tracing context.",
     create_otel_span},
    {"TelvorContext", "_extract_otel_trace_context", Kind::Method, self_only, "tuple[str, str]",
     "The agent span's (trace id, span id) in lower-case hex, or (\"\", \"\") without a real "
     "span.",
     extract_otel_trace_context},
    {"TelvorContext", "_end_otel_span", Kind::Method, end_span_params, "None",
     "Set the agent span's final status (ERROR for an exception other than a policy block) and "
     "end it.",
     end_otel_span},
    {"TelvorContext", "_detach_otel_context", Kind::Method, self_only, "None",
     "Restore the tracing context that was current before the agent span was attached.",
     detach_otel_context},
    {"TelvorContext", "_emit_governance_otel_spans", Kind::Method, self_only, "None",
     "Emit one governance span for each pre-execution evaluation that did not allow the run.",
     emit_governance_otel_spans},
    {"TelvorContext", "set_tag", Kind::Method, tag_params, "None",
     "Tag the run. The key should be letters, digits, underscores and hyphens; the tag goes on "
     "the agent span as \"telvor.tag.<key>\".",
     set_tag},
    {"TelvorContext", "set_metadata", Kind::Method, metadata_params, "None",
     "Attach a metadata entry to the run. The value should be JSON-serialisable; it goes on "
     "the agent span as \"telvor.meta.<key>\".",
     set_metadata},
    {"TelvorContext", "_merge_otel_spans", Kind::Method, self_only, "None",
     "Merge the captured tracing spans into the run's span records.", merge_otel_spans},
    {"TelvorContext", "_enrich_manual_span", Kind::Method, enrich_params, "None",
     "Lend a captured LLM span's missing attributes and duration to the first recorded LLM "
     "span of the same model.",
     enrich_manual_span},
    {"TelvorContext", "_deduplicate_retrieval_spans", Kind::Method, self_only, "None",
     "Drop placeholder retrieval records of sources that also have a real retrieval record.",
     deduplicate_retrieval_spans},
    {"TelvorContext", "_is_placeholder_retrieval", Kind::StaticMethod, placeholder_params, "bool",
     "Whether a retrieval span record holds no documents but synthetic ids such as "
     "\"hit_0\".",
     is_placeholder_retrieval},
};

} // namespace

// Returns a view, not a copy; it stays valid after the call because the table has static storage
// duration.
std::span<const OpDecl> tracing_ops() {
    return ops;
}

} // namespace tv
