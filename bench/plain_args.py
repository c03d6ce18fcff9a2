"""Argument tests of the plain-Python run context, the same tests the native binder applies.

Declared text, mapping and list parameters take exactly their type; integer parameters take any
number but text and keep its whole part; floating-point parameters go through the host's float
conversion of a number (text is not a number here).
"""

from __future__ import annotations

from numbers import Number
from typing import Any


def check_type(name: str, value: Any, expected: type, none_ok: bool = False) -> None:
    # Declared parameters take exactly their type: a subclass is refused too.
    if type(value) is expected or (none_ok and value is None):
        return
    raise TypeError(
        f"{name} must be {expected.__name__}{' or None' if none_ok else ''} "
        f"(subclasses are not accepted), not {type(value).__name__}"
    )


def as_int(name: str, value: Any, none_ok: bool = False) -> Any:
    """An integer parameter: an exact int as it is, another number truncated, else refused."""
    if type(value) is int or (none_ok and value is None):
        return value
    if isinstance(value, Number) and not isinstance(value, str):
        return int(value)
    raise TypeError(f"{name} must be a number{' or None' if none_ok else ''}, not {type(value).__name__}")


def as_float(name: str, value: Any, none_ok: bool = False) -> Any:
    """A floating-point parameter. Without none, a value that is no number fails in the float
    conversion itself; with none, it is refused by name first."""
    if type(value) is float or (none_ok and value is None):
        return value
    if isinstance(value, (str, bytes, bytearray)) or (none_ok and not isinstance(value, Number)):
        raise TypeError(f"{name} must be a number{' or None' if none_ok else ''}, not {type(value).__name__}")
    return float(value)
