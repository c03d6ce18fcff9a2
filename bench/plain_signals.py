"""Plain-Python twins of the signal and human-interaction recorders and the incremental flush,
mixed into PlainContext."""

from __future__ import annotations


class PlainSignalsMixin:
    pass
