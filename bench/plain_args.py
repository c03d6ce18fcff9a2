"""Argument tests of the plain-Python run context, the same tests the native binder applies.

Declared text, mapping and list parameters take exactly their type; integer parameters take any
number but text and keep its whole part, and refuse anything else with the binder's message;
floating-point parameters go through the host's float conversion of a number (text is not a
number here).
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


_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def _type_name(value: Any) -> str:
    """The name of the value's type as the interpreter's own messages give it: a class made in
    Python by its name, a built-in type of a module by its dotted name."""
    t = type(value)
    if t.__flags__ & _HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def _is_number(value: Any) -> bool:
    # What the interpreter counts as a number: a type that converts to an integer or a float,
    # or a complex number.
    t = type(value)
    return (
        hasattr(t, "__index__") or hasattr(t, "__int__") or hasattr(t, "__float__")
        or isinstance(value, complex)
    )


def as_int(name: str, value: Any, none_ok: bool = False) -> Any:
    """An integer parameter, as the native binder takes it: an exact int as it is; any other
    number but text converted by int(), whose own error reaches the caller; anything else (bytes
    included, which int() would parse) refused with the binder's message."""
    if type(value) is int or (none_ok and value is None):
        return value
    if not isinstance(value, str) and _is_number(value):
        return int(value)
    raise TypeError(
        f"Argument '{name}' has incorrect type (expected int, got {_type_name(value)})"
    )


def as_float(name: str, value: Any, none_ok: bool = False) -> Any:
    """A floating-point parameter. Text is never a number here (float() would parse it); without
    none, any other value goes through float() and fails there when it is no number; with none,
    a value that is no number is refused by name."""
    if type(value) is float or (none_ok and value is None):
        return value
    if isinstance(value, (str, bytes, bytearray)) or (none_ok and not isinstance(value, Number)):
        raise _not_a_number(name, value, none_ok)
    return float(value)
