"""An exit that cannot say how the run ended still gives the process back before its error leaves."""

import asyncio
import builtins
import logging

import pytest
from opentelemetry import trace

from conftest import RecordingClient
from telvor_revuvar.instrumentors._context_var import _current_context


class Unprintable(Exception):
    """An agent error whose text cannot be made: the exit status cannot be computed."""

    def __str__(self):
        raise RuntimeError("this error has no text")


def three_values(*args):
    return ("error", "x", "ValueError")


def fail_in_body(ctx):
    raise Unprintable()


def fail_in_status(ctx):
    ctx._determine_exit_status = three_values
    raise ValueError("plain")


def fail_in_elapsed_time(ctx):
    def no_clock():
        raise ArithmeticError("no clock")
    ctx._elapsed_ms = no_clock


def fail_in_outcome_line(ctx):
    ctx._total_tokens_in = None  # the completed line's token total cannot be added up


def capturing_context(m, client, seen):
    ctx = m.TelvorContext("agent", client=client)
    ctx._log_capture_stdout = True
    seen.append(ctx)
    return ctx


def leave_sync(m, client, body, seen):
    with capturing_context(m, client, seen) as ctx:
        assert builtins.print is not m._original_print
        body(ctx)


def leave_async(m, client, body, seen):
    async def main():
        async with capturing_context(m, client, seen) as ctx:
            assert builtins.print is not m._original_print
            body(ctx)
    asyncio.run(main())


FORMS = [pytest.param(leave_sync, id="with"), pytest.param(leave_async, id="async-with")]


def print_restored(m, ctx, otel_spans, outer_span):
    assert builtins.print is m._original_print
    assert ctx._stdout_capture is None


def agent_span_ended_and_detached(m, ctx, otel_spans, outer_span):
    span_id = ctx._span.get_span_context().span_id
    assert [s.name for s in otel_spans.get_finished_spans() if s.context.span_id == span_id] == [
        "agent:agent.default"]
    assert trace.get_current_span() is outer_span
    assert ctx._otel_token is None


def active_context_cleared(m, ctx, otel_spans, outer_span):
    assert _current_context.get() is None and ctx._context_token is None
    with m.TelvorContext("next") as following:
        pass
    assert following._parent_ctx_ref is None  # the failed run is nobody's parent


RESTORED = [
    pytest.param(print_restored, id="print"),
    pytest.param(agent_span_ended_and_detached, id="agent-span"),
    pytest.param(active_context_cleared, id="active-context"),
]


@pytest.mark.parametrize("restored", RESTORED)
@pytest.mark.parametrize("leave", FORMS)
def test_unprintable_error_still_tears_down(m, otel_spans, leave, restored):
    client = RecordingClient()
    outer_span = trace.get_current_span()
    seen = []
    with pytest.raises(RuntimeError, match="this error has no text") as info:
        leave(m, client, fail_in_body, seen)
    assert isinstance(info.value.__context__, Unprintable)  # raised while leaving the body
    ctx, = seen
    # The status error stopped the exit before anything was sent.
    assert client.names()[-1].startswith("start_run")
    restored(m, ctx, otel_spans, outer_span)


@pytest.mark.parametrize("body, error, match", [
    (fail_in_status, ValueError, "not enough values to unpack"),
    (fail_in_elapsed_time, ArithmeticError, "no clock"),
    (fail_in_outcome_line, TypeError, "unsupported operand"),
], ids=["status that does not unpack", "elapsed time", "outcome line"])
@pytest.mark.parametrize("leave", FORMS)
def test_an_exit_stopped_before_its_sends_still_tears_down(m, otel_spans, leave, body, error,
                                                           match):
    outer_span = trace.get_current_span()
    client = RecordingClient()
    seen = []
    with pytest.raises(error, match=match):
        leave(m, client, body, seen)
    ctx, = seen
    assert client.names()[-1].startswith("start_run")
    for restored in (print_restored, agent_span_ended_and_detached, active_context_cleared):
        restored(m, ctx, otel_spans, outer_span)


@pytest.mark.parametrize("leave", FORMS)
def test_a_failing_restore_step_leaves_the_others_and_the_status_error(
        m, otel_spans, leave, caplog):
    outer_span = trace.get_current_span()

    def body(ctx):
        def broken_detach():
            raise OSError("print cannot be given back")
        ctx._detach_stdout_capture = broken_detach
        raise Unprintable()

    seen = []
    with caplog.at_level(logging.WARNING, "telvor_revuvar.context"), \
            pytest.raises(RuntimeError, match="this error has no text"):
        leave(m, RecordingClient(), body, seen)
    ctx, = seen
    agent_span_ended_and_detached(m, ctx, otel_spans, outer_span)
    active_context_cleared(m, ctx, otel_spans, outer_span)
    record, = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert record.getMessage() == "Failed to restore process state at exit for agent=agent"
    assert isinstance(record.exc_info[1], OSError)
