"""Lines of the execution recorders (LLM calls, tools, retrievals, reasoning, scores, code)."""

from __future__ import annotations

from typing import List

from lines import Line

LINES: List[Line] = []
