"""Step and span names made from a repeating text (an action, a delegate) are kept for the texts
seen lately; every other text, and every text once it has given way, is joined afresh with the
same result."""

import pytest


def delegation_names(ctx, text):
    ctx.record_delegation(delegate=text)
    return [ctx._steps[-1]["step_name"]]


def interaction_names(ctx, text):
    ctx.record_human_interaction(prompt="p", action=text)
    return [ctx._spans[-1]["name"], ctx._steps[-1]["step_name"],
            ctx._spans[-1]["attributes"]["io.action"]]


RECORDERS = {
    "delegation": (delegation_names, lambda t: ["delegate:" + t]),
    "human interaction": (interaction_names,
                          lambda t: ["human_turn:" + t, "io:human_turn:" + t, t]),
}

# More distinct texts than are kept, so the first ones give way before they come back; texts
# equal to a kept one but made apart; texts of the same length in wider characters; a long text,
# which is never kept.
TEXTS = (
    [f"agent-{i}" for i in range(12)]
    + ["".join(["agent-", "0"]), "agent-11", "agént-1", "agent\U0001f600-2", "x" * 65, "x" * 65]
    + [f"agent-{3}", "agent-0"]
)


@pytest.mark.parametrize("record, expected", RECORDERS.values(), ids=RECORDERS.keys())
def test_names_follow_every_text(m, client, record, expected):
    ctx = m.TelvorContext("agent", client=client)
    for text in TEXTS:
        names = record(ctx, text)
        assert names == expected(text)
        assert all(type(n) is str for n in names)


# A retry's span name joins its strategy and its attempt: the kept names are told apart by both.
# Strategies as above; attempts repeating, growing past what is kept, negative, and wider than 64
# bits (never kept); an integer subclass, which the binder turns into an exact integer.
class Count(int):
    pass


PAIRS = (
    [("retry", a) for a in (1, 2, 3, 1, 2, 3)]
    + [(t, i % 3) for i, t in enumerate(TEXTS)]
    + [("retry", a) for a in range(20)]
    + [("retry", -1), ("retry", 2**64), ("retry", 2**64), ("retry", -(2**63)), ("retry", 2**63 - 1)]
    + [("".join(["re", "try"]), 1), ("retry", Count(7)), ("retry", 7), ("x" * 65, 1)]
)


def test_retry_span_names_follow_strategy_and_attempt(m, client):
    ctx = m.TelvorContext("agent", client=client)
    for strategy, attempt in PAIRS:
        ctx.record_retry(attempt=attempt, reason="timeout", strategy=strategy)
        name = ctx._spans[-1]["name"]
        assert name == f"{strategy}:{int(attempt)}"
        assert type(name) is str
