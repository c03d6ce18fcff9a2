"""Lines of the signal and human-interaction recorders, and of the incremental flush."""

from __future__ import annotations

from typing import List

from lines import Line

LINES: List[Line] = []
