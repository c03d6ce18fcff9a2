"""The run context active in the current thread or asynchronous task."""

from contextvars import ContextVar
from typing import Any

_current_context: ContextVar[Any] = ContextVar("telvor_current_context", default=None)
