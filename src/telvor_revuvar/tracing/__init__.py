"""Tracing layer: span starters, attribute names and the tracing flush.

Importing this package never requires OpenTelemetry; without it the starters
hand out no-op spans.
"""

from __future__ import annotations

# Whether full LLM prompts and responses may be put on spans and records.
# Run contexts read it at each LLM call, so a change takes effect at once.
_capture_content = False


def set_capture_content(flag: bool) -> None:
    """Allow or forbid capture of full LLM payloads."""
    global _capture_content
    _capture_content = bool(flag)


def flush_tracing(*, timeout_millis: int = 30000) -> bool:
    """Flush the global tracer provider; True when there was nothing to flush."""
    try:
        from opentelemetry import trace
    except ImportError:
        return True
    force_flush = getattr(trace.get_tracer_provider(), "force_flush", None)
    if force_flush is None:
        return True
    return bool(force_flush(timeout_millis=timeout_millis))
