"""Rough cost estimate of an LLM call, for calls that report no cost of their own."""

from __future__ import annotations

# USD per 1K tokens as (input, output), matched by model-name prefix. More
# specific prefixes come first so that e.g. "gpt-4o-mini" is not priced as "gpt-4o".
_PRICES_PER_1K = (
    ("gpt-4o-mini", (0.00015, 0.0006)),
    ("gpt-4o", (0.0025, 0.01)),
    ("gpt-4", (0.03, 0.06)),
    ("gpt-3.5", (0.0005, 0.0015)),
    ("o1", (0.015, 0.06)),
    ("o3", (0.002, 0.008)),
    ("claude-3-haiku", (0.00025, 0.00125)),
    ("claude-3-opus", (0.015, 0.075)),
    ("claude", (0.003, 0.015)),
    ("gemini", (0.00125, 0.005)),
    ("mistral", (0.002, 0.006)),
    ("llama", (0.0002, 0.0002)),
)
_DEFAULT_PER_1K = (0.001, 0.002)


def estimate_cost(model: str, tokens_in: int, tokens_out: int) -> float:
    """Estimated USD cost of ``tokens_in`` prompt and ``tokens_out`` completion tokens."""
    name = str(model or "").lower()
    price_in, price_out = _DEFAULT_PER_1K
    for prefix, prices in _PRICES_PER_1K:
        if name.startswith(prefix):
            price_in, price_out = prices
            break
    return float(tokens_in) / 1000.0 * price_in + float(tokens_out) / 1000.0 * price_out
