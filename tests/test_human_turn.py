"""Human-in-the-loop interactions: record_human_interaction, the input() replacement, human_turn
and HumanTurn."""

import builtins
import io
import math
import sys
from decimal import Decimal
from fractions import Fraction

import pytest


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def clock(m, monkeypatch):
    """The module's `time` replaced by a clock whose readings the test lists in advance."""
    class Clock:
        readings = []

        @classmethod
        def monotonic(cls):
            return cls.readings.pop(0)
    monkeypatch.setattr(m, "time", Clock)
    return Clock.readings


@pytest.fixture
def terminal(monkeypatch):
    """Stdin holding the given lines; returns the captured stdout text when called."""
    out = io.StringIO()

    def feed(text):
        monkeypatch.setattr(sys, "stdin", io.StringIO(text))
        monkeypatch.setattr(sys, "stdout", out)
        return out
    return feed


def test_interaction_records(ctx):
    ctx.record_step("review")
    ctx.record_human_interaction("Deploy?", "yes", "slack", "approve", 1500.4, {"ticket": "T-1"})
    assert ctx._steps[-1] == {"step_name": "io:human_turn:approve",
                              "output": {"_kind": "human_interaction", "preview": "yes"}, "position": 2}
    assert ctx._spans[-1] == {
        "name": "human_turn:approve", "kind": "io", "status": "ok", "duration_ms": 1500,
        "position": 2, "start_offset_ms": 0, "parent_position": 1,
        "attributes": {"io.direction": "interactive", "io.channel": "slack", "io.action": "approve",
                       "ticket": "T-1"},
        "input_data": {"prompt": "Deploy?"}, "output_data": {"response": "yes"},
    }


class Wait(float):
    def __round__(self, ndigits=None):
        return 99


@pytest.mark.parametrize("elapsed, duration", [
    (2.5, 2), (3.5, 4), (-2.5, -2), (-0.4, 0), (0.49999999999999994, 0), (1e300, round(1e300)),
    (4503599627370497.0, 4503599627370497),  # odd integers above 2**52 stay as they are
    # Not exact floats: rounded by `round`, so each type rounds as it rounds itself.
    (7, 7), (Fraction(5, 2), 2), (Decimal("3.5"), 4), (Wait(1.2), 99), (None, None),
])
def test_wait_is_rounded_half_to_even(ctx, elapsed, duration):
    ctx.record_human_interaction(elapsed_ms=elapsed)
    assert ctx._spans[0]["duration_ms"] == duration
    assert type(ctx._spans[0]["duration_ms"]) is type(duration)


PAYLOADS = {
    "empty answer": ("Continue?", "", "Continue?", {"prompt": "Continue?"}, None),
    "both empty": ("", "", "", None, None),
    "long answer": ("p", "a" * 700, "a" * 500, {"prompt": "p"}, {"response": "a" * 700}),
    "kept as given": ("\x1b[1mQ\x1b[0m ", "  ok \x1b[0m", "  ok \x1b[0m",
                      {"prompt": "\x1b[1mQ\x1b[0m "}, {"response": "  ok \x1b[0m"}),
}


@pytest.mark.parametrize("prompt, response, preview, input_data, output_data", PAYLOADS.values(),
                         ids=PAYLOADS.keys())
def test_preview_and_payloads(ctx, prompt, response, preview, input_data, output_data):
    ctx.record_human_interaction(prompt=prompt, response=response)
    assert ctx._steps[0]["output"]["preview"] == preview
    assert ctx._spans[0]["input_data"] == input_data
    assert ctx._spans[0]["output_data"] == output_data


def test_empty_action_and_metadata_order(ctx):
    ctx.record_human_interaction(metadata={"io.channel": "pager", "extra": 1})
    assert ctx._spans[0]["name"] == "human_turn"
    assert ctx._steps[0]["step_name"] == "io:human_turn"
    assert list(ctx._spans[0]["attributes"].items()) == [
        ("io.direction", "interactive"), ("io.channel", "pager"), ("extra", 1)]


def test_interactions_take_consecutive_positions(ctx):
    ctx.record_human_interaction()
    ctx.record_human_interaction()
    assert [s["position"] for s in ctx._spans] == [1, 2]


@pytest.mark.parametrize("elapsed, error", [
    (math.inf, OverflowError), (-math.inf, OverflowError), (math.nan, ValueError)])
def test_a_wait_that_has_no_integer_records_nothing(ctx, elapsed, error):
    with pytest.raises(error, match="cannot convert float"):
        ctx.record_human_interaction(elapsed_ms=elapsed)
    assert ctx._steps == [] and ctx._spans == [] and not ctx._lock.locked()


@pytest.mark.parametrize("kwargs, error", [
    ({"elapsed_ms": "12"}, "doesn't define __round__"),
    ({"channel": None}, r"Argument 'channel' .*expected str, got NoneType"),
    ({"metadata": []}, r"Argument 'metadata' .*expected dict, got list"),
])
def test_refused_interactions_record_nothing(ctx, kwargs, error):
    with pytest.raises(TypeError, match=error):
        ctx.record_human_interaction(**kwargs)
    assert ctx._steps == [] and ctx._spans == [] and ctx._step_counter == 0


def test_input_shows_the_prompt_and_records_it_clean(ctx, terminal, clock):
    out = terminal("  yes please \n")
    clock.extend([10.0, 10.0125])
    prompt = "\x1b[1mShip it?\x1b[0m "
    assert ctx.input(prompt) == "  yes please "
    assert out.getvalue() == prompt
    span = ctx._spans[0]
    assert span["name"] == "human_turn:input"
    assert ctx._steps[0]["step_name"] == "io:human_turn:input"
    assert span["attributes"] == {"io.direction": "interactive", "io.channel": "terminal",
                                  "io.action": "input"}
    assert span["input_data"] == {"prompt": "Ship it?"}
    assert span["output_data"] == {"response": "  yes please "}
    assert span["duration_ms"] == 12


def test_input_records_through_the_instance(m, terminal):
    calls = []

    class Recording(m.TelvorContext):
        def record_human_interaction(self, **kwargs):
            calls.append(kwargs)
    terminal("ok\n")
    assert Recording("agent").input(action="confirm") == "ok"
    [kwargs] = calls
    assert list(kwargs) == ["prompt", "response", "channel", "action", "elapsed_ms"]
    assert kwargs["action"] == "confirm" and kwargs["prompt"] == ""


def test_input_uses_the_builtin_of_import_time(ctx, terminal, monkeypatch):
    terminal("real\n")
    monkeypatch.setattr(builtins, "input", lambda *a: "fake")
    assert ctx.input("? ") == "real"


def test_end_of_input_records_nothing(ctx, terminal):
    terminal("")
    with pytest.raises(EOFError):
        ctx.input("? ")
    assert ctx._steps == [] and ctx._spans == []


def test_human_turn_passes_the_context_and_keywords(m, ctx, monkeypatch):
    made = []
    monkeypatch.setattr(m, "HumanTurn", lambda *a, **k: made.append((a, k)) or "turn")
    assert ctx.human_turn("Approve?", "github", metadata={"pr": 7}) == "turn"
    assert made == [((ctx,), {"prompt": "Approve?", "channel": "github", "action": "",
                              "metadata": {"pr": 7}})]


def test_turn_records_the_exchange_when_the_block_ends(ctx, clock):
    clock.extend([5.0, 5.00390625])
    with ctx.human_turn(prompt="Merge?", channel="github", action="review") as turn:
        turn.set_response("first")
        turn.set_response("lgtm")
    span = ctx._spans[0]
    assert span["duration_ms"] == 4
    assert span["name"] == "human_turn:review"
    assert span["attributes"] == {"io.direction": "interactive", "io.channel": "github",
                                  "io.action": "review"}
    assert span["output_data"] == {"response": "lgtm"}


def test_turn_records_then_lets_the_error_through(ctx):
    with pytest.raises(ValueError, match="reviewer left"):
        with ctx.human_turn(prompt="Merge?", channel="github"):
            raise ValueError("reviewer left")
    assert ctx._spans[0]["output_data"] is None
    assert ctx._steps[0]["output"]["preview"] == "Merge?"


def test_turn_metadata_is_read_at_exit(ctx):
    metadata = {"pr": 7}
    turn = ctx.human_turn(metadata=metadata)
    metadata["reviewer"] = "ann"
    with turn:
        pass
    assert ctx._spans[0]["attributes"] == {"io.direction": "interactive", "io.channel": "terminal",
                                           "pr": 7, "reviewer": "ann"}
    with ctx.human_turn():
        pass
    assert ctx._spans[1]["attributes"] == {"io.direction": "interactive", "io.channel": "terminal"}


def test_turn_state_and_reuse(m, clock):
    calls = []

    class Target:
        def record_human_interaction(self, **kwargs):
            calls.append(kwargs)
    turn = m.HumanTurn(Target(), "p", "ui", "", None)
    assert (turn._response, turn._start, turn._metadata) == (None, 0.0, {})
    clock.extend([2.0, 1.0, 3.0, 3.0, 3.5, 4.0])
    turn.__exit__()  # without entry: measured from 0.0
    with turn as entered:
        assert entered is turn
    with turn:
        turn.set_response("done")
    assert [c["elapsed_ms"] for c in calls] == [2000, 2000, 500]
    assert [c["response"] for c in calls] == ["", "", "done"]
    assert list(calls[0]) == ["prompt", "response", "channel", "action", "elapsed_ms", "metadata"]
    assert turn.__exit__(ValueError, ValueError("x"), None) is False


@pytest.mark.parametrize("call, error", [
    (lambda m, ctx: m.HumanTurn(ctx, "p", "c", "a"), "missing 1 required positional argument: 'metadata'"),
    (lambda m, ctx: m.HumanTurn(ctx, "p", None, "a", None), r"Argument 'channel' .*got NoneType"),
    (lambda m, ctx: ctx.human_turn().set_response(None), r"Argument 'response' .*got NoneType"),
])
def test_refused_turn_arguments(m, ctx, call, error):
    with pytest.raises(TypeError, match=error):
        call(m, ctx)
