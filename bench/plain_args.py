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


def _not_a_number(name: str, value: Any, none_ok: bool) -> TypeError:
    return TypeError(
        f"{name} must be a number{' or None' if none_ok else ''}, not {type(value).__name__}"
    )


def as_int(name: str, value: Any, none_ok: bool = False) -> Any:
    """An integer parameter: an exact int as it is, another number truncated, else refused."""
    if type(value) is int or (none_ok and value is None):
        return value
    if isinstance(value, Number) and not isinstance(value, str):
        return int(value)
    raise _not_a_number(name, value, none_ok)


def as_float(name: str, value: Any, none_ok: bool = False) -> Any:
    """A floating-point parameter. Text is never a number here (float() would parse it); without
    none, any other value goes through float() and fails there when it is no number; with none,
    a value that is no number is refused by name."""
    if type(value) is float or (none_ok and value is None):
        return value
    if isinstance(value, (str, bytes, bytearray)) or (none_ok and not isinstance(value, Number)):
        raise _not_a_number(name, value, none_ok)
    return float(value)
