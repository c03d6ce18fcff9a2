"""Process-wide defaults of the package."""

from __future__ import annotations

from typing import Any, Callable, Optional

_default_on_policy_block: Optional[Callable[..., Any]] = None


def get_default_on_policy_block() -> Optional[Callable[..., Any]]:
    """Return the handler run contexts use when none is given or inherited."""
    return _default_on_policy_block


def set_default_on_policy_block(handler: Optional[Callable[..., Any]]) -> None:
    """Set (or clear, with None) the process-wide policy-block handler."""
    global _default_on_policy_block
    _default_on_policy_block = handler
