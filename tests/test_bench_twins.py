"""The benchmark's plain-Python twins leave the same records as the native context.

The speed table compares the native context with a twin doing the same work; a twin that drifts
(a key more or less, another order, another value) would make the comparison meaningless. Every
line of the table is run here on both contexts and their records are compared in key order.
"""

from __future__ import annotations

import builtins
import sys
import types
from pathlib import Path

import pytest
from opentelemetry import trace

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import bench_context  # noqa: E402
import lines_recording  # noqa: E402
import lines_signals  # noqa: E402
from lines import first_difference, line_records, ordered, state_snapshot  # noqa: E402
from null_client import NullClient  # noqa: E402
from plain_context import PlainContext  # noqa: E402

import telvor_revuvar.context as ctxmod  # noqa: E402
from conftest import RecordingClient  # noqa: E402
from telvor_revuvar.context import TelvorContext  # noqa: E402
from telvor_revuvar.instrumentors._context_var import _current_context  # noqa: E402
from telvor_revuvar.tracing import spans  # noqa: E402

TABLE_LINES = [*lines_recording.LINES, *lines_signals.LINES, *bench_context._run_lines()]


@pytest.mark.parametrize("line", TABLE_LINES, ids=[line.name for line in TABLE_LINES])
def test_twin_leaves_the_native_records(line):
    client = NullClient()
    native = line_records(line, TelvorContext, client)
    plain = line_records(line, PlainContext, client)
    assert [stage for stage, _ in native] == [stage for stage, _ in plain]
    for (stage, ours), (_, theirs) in zip(native, plain):
        assert first_difference(ours, theirs) is None, stage
        assert ours == theirs, stage


@pytest.mark.parametrize(
    "line",
    [line for line in lines_recording.LINES if line.entered],
    ids=[line.name for line in lines_recording.LINES if line.entered],
)
def test_recorder_line_records_something(line):
    # A line whose call recorded nothing would compare equal on both sides and prove nothing.
    client = NullClient()
    with TelvorContext("agent", client=client) as fresh:
        untouched = ordered(state_snapshot(fresh))
    (_, during), _ = line_records(line, TelvorContext, client)
    assert during != untouched


class _StepKeysReordered(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        record = self._steps[-1]
        self._steps[-1] = {key: record[key] for key in reversed(record)}


class _StepPositionAsFloat(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        self._steps[-1]["position"] = float(self._steps[-1]["position"])


class _StepSpanWithExtraKey(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        self._spans[-1]["events"] = []


@pytest.mark.parametrize(
    "drifted, equal_as_mappings, equal_as_ordered",
    [
        # Mapping equality ignores key order; the ordered form does not.
        (_StepKeysReordered, True, False),
        # Equality takes 1.0 for 1; only the strict comparison tells them apart.
        (_StepPositionAsFloat, True, True),
        (_StepSpanWithExtraKey, False, False),
    ],
)
def test_records_comparison_catches_drift(drifted, equal_as_mappings, equal_as_ordered):
    (step_line,) = [line for line in lines_recording.LINES if line.name == "record_step"]
    client = NullClient()
    (_, native), _ = line_records(step_line, TelvorContext, client)
    (_, plain), _ = line_records(step_line, drifted, client)
    assert first_difference(native, plain) is not None
    assert (native == plain) is equal_as_ordered

    as_mappings = []
    for ctx_cls in (TelvorContext, drifted):
        with ctx_cls("agent", client=client) as ctx:
            for bundle in step_line.make_args(2):
                step_line.call(ctx, bundle)
            as_mappings.append(state_snapshot(ctx))
    assert (as_mappings[0] == as_mappings[1]) is equal_as_mappings


# -- the same answers off the table's lines ----------------------------------------------------
# Each scenario runs on one class of context and returns what it observed: errors by type and
# text, records in their ordered form, and what the process holds afterwards.


def _outcome(call):
    try:
        return ("returned", call())
    except Exception as exc:
        return (type(exc).__name__, str(exc))


def _delegation_depth(depth):
    def scenario(ctx_cls, monkeypatch):
        with ctx_cls("agent", client=NullClient()) as ctx:
            refused = _outcome(lambda: ctx.record_delegation(delegate="helper", depth=depth))
            return refused, ordered(state_snapshot(ctx))
    return scenario


def _flush_verdict(action):
    verdict = {"governance": {"action": action, "reason": "over budget", "evaluations": [
        {"policy_name": "pii", "action": "warn", "category": "privacy", "reason": "email",
         "duration_ms": 12},
        {"policy_name": "budget"},
        3,  # unreadable: the others are still recorded
    ]}}

    def scenario(ctx_cls, monkeypatch):
        with ctx_cls("agent", client=RecordingClient(results={"record_steps": verdict})) as ctx:
            ctx.record_step("plan")
            flushed = _outcome(ctx.flush_sync)
            return flushed, ordered(state_snapshot(ctx))
    return scenario


class _Unreadable:
    def __bool__(self):
        raise RuntimeError("no truth value")


def _no_clock():
    raise RuntimeError("no clock")


def _failing_exit(name, value):
    # `name` set to `value` in the body makes the exit fail before it has said how the run ended.
    def scenario(ctx_cls, monkeypatch):
        outer, printed = trace.get_current_span(), builtins.print
        ctx = ctx_cls("agent", client=RecordingClient())
        ctx._log_capture_stdout = True

        def run():
            with ctx:
                setattr(ctx, name, value)

        left = _outcome(run)
        return (left, builtins.print is printed, ctx._stdout_capture, ctx._otel_token,
                getattr(ctx._span, "end_time", None) is not None,
                trace.get_current_span() is outer, _current_context.get())
    return scenario


def _capture_flag_of_the_loaded_tracing_module(ctx_cls, monkeypatch):
    started = []

    class Ended:
        def end(self):
            pass

    def start_llm_span(**kwargs):
        started.append(kwargs["capture_content"])
        return Ended()

    monkeypatch.setattr(ctxmod, "start_llm_span", start_llm_span)
    monkeypatch.setattr(spans, "start_llm_span", start_llm_span)
    loaded = types.ModuleType("telvor_revuvar.tracing")
    loaded._capture_content = True
    with ctx_cls("agent", client=NullClient()) as ctx:
        with monkeypatch.context() as swapped:
            swapped.setitem(sys.modules, "telvor_revuvar.tracing", loaded)
            ctx.record_llm_call(model="m", tokens_in=1, tokens_out=2, prompt_preview="hi",
                                full_messages=[{"role": "user", "content": "hi"}],
                                full_response="hello")
    return started, ordered(state_snapshot(ctx))


SCENARIOS = [
    *[pytest.param(_delegation_depth(depth), id=f"record_delegation depth={depth!r}")
      for depth in (b"3", bytearray(b"3"), "3", None, 2.9)],
    pytest.param(_flush_verdict("warn"), id="flush verdict warn: evaluations recorded"),
    pytest.param(_flush_verdict("block"), id="flush verdict block"),
    pytest.param(_failing_exit("_elapsed_ms", _no_clock),
                 id="exit restores after a failing elapsed time"),
    pytest.param(_failing_exit("_determine_exit_status", lambda *a: ("error", "x")),
                 id="exit restores after a status that does not unpack"),
    pytest.param(_failing_exit("_log_outputs", _Unreadable()),
                 id="exit restores after a failing outcome line"),
    pytest.param(_capture_flag_of_the_loaded_tracing_module,
                 id="content flag of the tracing module loaded now"),
]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_twin_answers_as_the_native_context(scenario, monkeypatch, otel_spans):
    native = scenario(TelvorContext, monkeypatch)
    plain = scenario(PlainContext, monkeypatch)
    assert first_difference(native, plain) is None
    assert native == plain
