"""Exception attributes on tracing spans."""

from __future__ import annotations

from typing import Any


def set_exception_attrs(span: Any, exc: BaseException, *, escaped: bool = False) -> None:
    """Describe ``exc`` on ``span``; ``escaped`` tells whether it left the span's scope."""
    span.set_attribute("exception.type", type(exc).__name__)
    span.set_attribute("exception.message", str(exc))
    span.set_attribute("exception.escaped", bool(escaped))
