"""Span processor that hands finished spans to the active run context.

Spans of auto-instrumented libraries (LLM clients, HTTP, databases, ...) end
while a run context is active; they are copied into that context so that the
run reports them with its own records. The package's own spans are left out:
the run context keeps its own records of what they describe, and a captured
copy would report each event twice.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

from ..instrumentors._context_var import _current_context
from .attributes import TelvorAttributes
from .spans import _TRACER_NAME

try:
    from opentelemetry.sdk.trace import SpanProcessor
    from opentelemetry.trace import StatusCode
except ImportError:  # without the SDK there is nothing to register this with
    SpanProcessor = object  # type: ignore[assignment,misc]
    StatusCode = None  # type: ignore[assignment]


def _captured_record(span: Any) -> Dict[str, Any]:
    attrs = dict(span.attributes or {})
    kind = attrs.get(TelvorAttributes.SPAN_KIND)
    if not kind:
        kind = "llm" if ("gen_ai.request.model" in attrs or "model" in attrs) else "chain"
    if "model" not in attrs and "gen_ai.request.model" in attrs:
        attrs["model"] = attrs["gen_ai.request.model"]

    is_error = StatusCode is not None and span.status.status_code is StatusCode.ERROR
    start, end = span.start_time, span.end_time
    parent = span.parent
    return {
        "name": span.name,
        "kind": kind,
        "status": "error" if is_error else "ok",
        "duration_ms": (end - start) / 1e6 if start is not None and end is not None else None,
        "attributes": attrs,
        "input_data": None,
        "output_data": None,
        "_otel_start_ns": start or 0,
        "_otel_end_ns": end or 0,
        "_otel_span_id": format(span.context.span_id, "016x"),
        "_otel_parent_id": format(parent.span_id, "016x") if parent else "",
    }


def _is_own_span(span: Any) -> bool:
    scope = getattr(span, "instrumentation_scope", None)
    return scope is not None and scope.name == _TRACER_NAME


class TelvorSpanProcessor(SpanProcessor):
    """Appends a record of every span that ends inside an active run context."""

    def on_start(self, span: Any, parent_context: Optional[Any] = None) -> None:
        pass

    def on_end(self, span: Any) -> None:
        # Never let tracing break the traced program.
        try:
            if _is_own_span(span):
                return
            ctx = _current_context.get()
            if ctx is None or not hasattr(ctx, "_otel_spans") or not hasattr(ctx, "_lock"):
                return
            record = _captured_record(span)
            with ctx._lock:
                ctx._otel_spans.append(record)
        except Exception:
            pass

    def shutdown(self) -> None:
        pass

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
