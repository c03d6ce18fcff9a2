"""What the tracing layer needs when OpenTelemetry may be missing."""

from __future__ import annotations

import json
from typing import Any

try:
    import opentelemetry.trace  # noqa: F401

    _HAS_OTEL = True
except ImportError:
    _HAS_OTEL = False


class NoOpSpan:
    """A span that records nothing."""

    def set_attribute(self, key: str, value: Any) -> None:
        pass

    def set_status(self, status: Any, description: Any = None) -> None:
        pass

    def record_exception(self, exception: BaseException, *args: Any, **kwargs: Any) -> None:
        pass

    def end(self, end_time: Any = None) -> None:
        pass

    def get_span_context(self) -> None:
        return None

    def is_recording(self) -> bool:
        return False

    def __enter__(self) -> "NoOpSpan":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        return None


_PRIMITIVES = (str, bool, int, float)


def _safe_attr(value: Any) -> Any:
    """Turn ``value`` into something a span attribute accepts."""
    if value is None:
        return ""
    if isinstance(value, _PRIMITIVES):
        return value
    if isinstance(value, (list, tuple)):
        # Span attributes take sequences of one primitive type only.
        kinds = {type(v) for v in value}
        if len(kinds) <= 1 and all(isinstance(v, _PRIMITIVES) for v in value):
            return list(value)
    try:
        return json.dumps(value, default=str)
    except (TypeError, ValueError):
        return str(value)
