"""Plain-Python twins of the execution recorders, mixed into PlainContext."""

from __future__ import annotations


class PlainRecordersMixin:
    pass
