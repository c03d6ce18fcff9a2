"""Exceptions raised by the package."""

from __future__ import annotations

from typing import Any, Optional


class PolicyViolationError(Exception):
    """A governance policy blocked the run; ``reason`` says why."""

    def __init__(self, reason: str, policy_check_result: Optional[Any] = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.policy_result = policy_check_result

    def __str__(self) -> str:
        return str(self.reason)
