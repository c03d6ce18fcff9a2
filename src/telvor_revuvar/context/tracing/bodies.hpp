// Bodies of the tracing subsystem's operations, bound by tracing/ops.cpp.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::tracing {

// True when `span` is a real agent span: true and not a NoOpSpan. Unguarded: a failure of the
// test reaches the caller.
bool is_real_agent_span(py::handle span);

py::object create_otel_span(Args a);
py::object extract_otel_trace_context(Args a);
py::object end_otel_span(Args a);
py::object detach_otel_context(Args a);

py::object emit_governance_otel_spans(Args a);
py::object set_tag(Args a);
py::object set_metadata(Args a);

py::object merge_otel_spans(Args a);
py::object enrich_manual_span(Args a);

py::object deduplicate_retrieval_spans(Args a);
py::object is_placeholder_retrieval(Args a);

} // namespace tv::tracing
