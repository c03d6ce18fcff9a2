"""Asking a policy-block handler whether a blocked run may go on."""

from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any, Callable, Optional

from .errors import PolicyViolationError


@dataclass
class ApprovalDecision:
    """Whether the handler let the blocked action go ahead."""

    approved: bool
    reason: str = ""


def _no_handler() -> ApprovalDecision:
    return ApprovalDecision(approved=False, reason="no policy-block handler")


def _to_decision(result: Any) -> ApprovalDecision:
    # Handlers may answer with a bool, with any object carrying ``approved``
    # (an ApprovalDecision, a reviewer's record), or with anything truth-valued.
    if isinstance(result, bool):
        return ApprovalDecision(approved=result)
    if hasattr(result, "approved"):
        return ApprovalDecision(
            approved=bool(result.approved), reason=str(getattr(result, "reason", "") or "")
        )
    return ApprovalDecision(approved=bool(result))


async def handle_policy_block(
    handler: Optional[Callable[[PolicyViolationError], Any]], error: PolicyViolationError
) -> ApprovalDecision:
    """Run ``handler`` on ``error``, awaiting it when it is asynchronous."""
    if handler is None or not callable(handler):
        return _no_handler()
    result = handler(error)
    if inspect.isawaitable(result):
        result = await result
    return _to_decision(result)


def handle_policy_block_sync(
    handler: Optional[Callable[[PolicyViolationError], Any]], error: PolicyViolationError
) -> ApprovalDecision:
    """Run ``handler`` on ``error``; an asynchronous handler is refused here."""
    if handler is None or not callable(handler):
        return _no_handler()
    result = handler(error)
    if inspect.isawaitable(result):
        close = getattr(result, "close", None)
        if close is not None:
            close()  # never awaited: close it so no warning is left behind
        raise TypeError(
            "on_policy_block returned an awaitable in a synchronous run context; "
            "use 'async with' or give a synchronous handler"
        )
    return _to_decision(result)
