"""Code execution recording: the execution record, step and span records, the tracing span, the
log line, the mid-execution trigger, and the human review when the run requires it."""

import logging
import math

import pytest

from conftest import RecordedSpan, RecordingClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import PolicyCheckResult, RunInfo


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


class Reviewer:
    """A policy-block handler that answers as told and keeps what it was shown."""

    def __init__(self, approve):
        self.approve, self.seen = approve, []

    def __call__(self, error):
        self.seen.append(error)
        return self.approve


def reviewed(m, approve):
    reviewer = Reviewer(approve)
    ctx = m.TelvorContext("agent", client=RecordingClient(), on_policy_block=reviewer)
    ctx._code_review_required = True
    return ctx, reviewer


@pytest.fixture
def tool_starter(m, monkeypatch):
    started = []

    def start_tool_span(**kwargs):
        log = []
        started.append((list(kwargs.items()), log))
        return RecordedSpan(log)
    monkeypatch.setattr(m, "start_tool_span", start_tool_span)
    return started


# --- the records ------------------------------------------------------------------------------

def test_records_of_a_clean_execution(ctx):
    ctx.record_step("plan")
    ctx.record_code_execution(language="python", code="print(1)")
    assert ctx._code_executions == [{
        "language": "python", "code": "print(1)", "execution_time": 0.0, "output_size_kb": 0,
        "paths": [], "packages": [],
    }]
    assert ctx._steps[-1] == {
        "step_name": "code_exec:python", "position": 2,
        "output": {"_kind": "code_execution", "language": "python", "code_preview": "print(1)",
                   "output_preview": "", "error": "", "packages": []},
    }
    assert ctx._spans[-1] == {
        "name": "code_exec:python", "kind": "tool", "status": "ok", "duration_ms": None,
        "position": 2, "start_offset_ms": 0, "parent_position": 1,
        "attributes": {"tool_type": "code_execution", "language": "python", "code_length": 8},
        "input_data": {"language": "python", "code": "print(1)", "packages": [], "paths": []},
        "output_data": None,
    }


def test_records_of_a_failed_execution(ctx):
    paths, packages = ["/tmp/x"], ["numpy"]
    ctx.record_code_execution(language="python", code="x", execution_time=1.2345,
                              output_size_kb=2.7, output="o" * 3000, error="e" * 800,
                              paths=paths, packages=packages)
    (execution,) = ctx._code_executions
    assert execution["paths"] is paths and execution["packages"] is packages
    assert execution["output_size_kb"] == 2
    step = ctx._steps[0]["output"]
    assert step["output_preview"] == "o" * 500 and step["error"] == "e" * 500
    assert step["packages"] is packages
    record = ctx._spans[0]
    assert (record["status"], record["duration_ms"]) == ("error", 1234)
    assert record["input_data"]["paths"] is paths
    assert record["output_data"] == {"output": "o" * 2000, "error": "e" * 500,
                                     "execution_time": 1.2345, "output_size_kb": 2}


def test_error_without_output(ctx):
    ctx.record_code_execution(language="sh", code="false", error="exit 1")
    assert ctx._spans[0]["output_data"] == {"output": None, "error": "exit 1",
                                            "execution_time": 0.0, "output_size_kb": 0}


@pytest.mark.parametrize("seconds, whole", [(0.0015, 1), (1.2345, 1234), (-0.0019, -1), (0, None)])
def test_duration_in_whole_milliseconds(ctx, seconds, whole):
    ctx.record_code_execution(language="py", code="", execution_time=seconds)
    assert ctx._spans[0]["duration_ms"] == whole
    assert type(ctx._code_executions[0]["execution_time"]) is float


@pytest.mark.parametrize("seconds", [math.inf, math.nan])
def test_time_that_is_not_finite_stores_nothing(ctx, seconds):
    with pytest.raises((OverflowError, ValueError)):
        ctx.record_code_execution(language="py", code="", execution_time=seconds)
    assert ctx._code_executions == [] and ctx._step_counter == 0


def test_long_code_is_cut_where_each_record_says(ctx, tool_starter):
    code = "é" * 1500
    ctx.record_code_execution(language="python", code=code)
    assert ctx._code_executions[0]["code"] is code
    assert ctx._steps[0]["output"]["code_preview"] == code[:500]
    assert ctx._spans[0]["input_data"]["code"] == code
    assert ctx._spans[0]["attributes"]["code_length"] == 1500
    attributes = dict(a for a in tool_starter[0][1] if a != "end")
    assert attributes["telvor.code.preview"] == code[:500]
    assert attributes["telvor.code.length"] == 1500


# --- tracing span and log line ----------------------------------------------------------------

def test_tracing_span_attributes(ctx, tool_starter):
    ctx.record_code_execution(language="python", code="run()", output="ok", error="warn")
    ctx.record_code_execution(language="python", code="quiet()")
    (first, first_log), (second, second_log) = tool_starter
    assert first == [("tool_name", "code_exec:python"), ("tool_type", "code_execution")]
    assert first_log == [("telvor.code.language", "python"), ("telvor.code.length", 5),
                         ("telvor.code.preview", "run()"), ("telvor.code.output_preview", "ok"),
                         ("telvor.code.error", "warn"), "end"]
    assert [a for a, _ in second_log[:-1]] == ["telvor.code.language", "telvor.code.length",
                                               "telvor.code.preview"]


def test_skip_otel(ctx, tool_starter, caplog):
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_code_execution(language="py", code="x", _skip_otel=True)
    assert tool_starter == [] and len(ctx._spans) == 1 and len(caplog.records) == 1


def test_real_tracing_span(ctx, otel_spans):
    ctx.record_code_execution(language="python", code="x")
    (span,) = otel_spans.get_finished_spans()
    assert span.name == "tool:code_exec:python"
    assert span.attributes["telvor.code.language"] == "python"


def test_failing_starter_is_swallowed(m, ctx, monkeypatch, caplog):
    def broken(**kwargs):
        raise RuntimeError("tracer down")
    monkeypatch.setattr(m, "start_tool_span", broken)
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_code_execution(language="py", code="x")
    assert len(ctx._spans) == 1 and len(caplog.records) == 1


@pytest.mark.parametrize("error, tail", [("", ""), ("E" * 150, " | " + "E" * 100)])
def test_log_line_is_always_written(ctx, caplog, error, tail):
    ctx._log_steps = ctx._log_tool_calls = False  # no audit switch gates this line
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_code_execution(language="python", code="ü" * 10, error=error)
    (record,) = caplog.records
    assert record.msg == "Code execution: %s (%d bytes)%s"
    assert record.getMessage() == "Code execution: python (10 bytes)" + tail


# --- arguments --------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [
    (("python", "x"), {}),
    ((), {"language": "python"}),
    ((), {"language": None, "code": "x"}),
    ((), {"language": "py", "code": "x", "output_size_kb": "2"}),
    ((), {"language": "py", "code": "x", "execution_time": "1"}),
    ((), {"language": "py", "code": "x", "paths": "/tmp"}),
])
def test_refused_arguments_store_nothing(ctx, args, kwargs):
    with pytest.raises(TypeError):
        ctx.record_code_execution(*args, **kwargs)
    assert ctx._code_executions == [] and ctx._step_counter == 0


# --- human review -----------------------------------------------------------------------------

def test_no_review_by_default(m):
    reviewer = Reviewer(False)
    ctx = m.TelvorContext("agent", client=RecordingClient(), on_policy_block=reviewer)
    ctx.record_code_execution(language="python", code="x")
    assert reviewer.seen == [] and len(ctx._code_executions) == 1


def test_no_review_without_a_handler(ctx):
    ctx._on_policy_block = None
    ctx._code_review_required = True
    ctx.record_code_execution(language="python", code="x")
    assert len(ctx._code_executions) == 1


def test_approved_execution_is_recorded_as_without_review(m):
    ctx, reviewer = reviewed(m, approve=True)
    plain = m.TelvorContext("agent", client=RecordingClient())
    for c in (ctx, plain):
        c.record_code_execution(language="python", code="x", error="e")
    assert len(reviewer.seen) == 1
    assert (ctx._code_executions, ctx._steps) == (plain._code_executions, plain._steps)
    assert ctx._spans[0] | {"start_offset_ms": 0} == plain._spans[0] | {"start_offset_ms": 0}


def test_review_shows_the_code_and_the_policy(m):
    ctx, reviewer = reviewed(m, approve=True)
    code = "c" * 1500
    ctx.record_code_execution(language="python", code=code)
    (error,) = reviewer.seen
    reason = "Code execution review required.\nLanguage: python\nCode:\n" + "c" * 1000
    assert isinstance(error, PolicyViolationError) and error.reason == reason
    policy = error.policy_result
    assert isinstance(policy, PolicyCheckResult)
    assert (policy.action, policy.reason) == ("block", reason)
    assert list(policy.metadata.items()) == [("action_type", "code_execution"), ("language", "python")]


def test_denied_execution_raises_and_stores_nothing(m, otel_spans, caplog):
    ctx, reviewer = reviewed(m, approve=False)
    ctx.record_step("plan")
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        with pytest.raises(PolicyViolationError) as raised:
            ctx.record_code_execution(language="python", code="rm -rf /")
    assert str(raised.value) == "Code execution denied by reviewer (python)"
    assert raised.value.policy_result is None
    assert ctx._code_executions == [] and len(ctx._steps) == len(ctx._spans) == 1
    assert ctx._step_counter == 1
    assert [s.name for s in otel_spans.get_finished_spans()] == ["step:plan"]
    assert caplog.records == []
    with pytest.raises(PolicyViolationError):  # each later call is reviewed again
        ctx.record_code_execution(language="python", code="ls")
    assert len(reviewer.seen) == 2


def test_handler_failure_reaches_the_caller(m):
    def broken(error):
        raise LookupError("reviewer gone")
    ctx = m.TelvorContext("agent", client=RecordingClient(), on_policy_block=broken)
    ctx._code_review_required = True
    with pytest.raises(LookupError):
        ctx.record_code_execution(language="python", code="x")
    assert ctx._code_executions == []


# --- governance after the call ----------------------------------------------------------------

def governed(m, results=None):
    client = RecordingClient(results=results)
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx, client


def test_block_reaches_the_caller_after_everything_is_stored(m, caplog):
    ctx, client = governed(m, {"record_steps": {"governance": {"action": "block", "reason": "no exec"}}})
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        with pytest.raises(PolicyViolationError, match="no exec"):
            ctx.record_code_execution(language="python", code="x")
    assert len(ctx._code_executions) == 1 and len(ctx._spans) == 1
    assert "Code execution: python (1 bytes)" in [r.getMessage() for r in caplog.records]


def test_check_sends_the_code_execution_in_the_conversation_state(m):
    ctx, client = governed(m)
    ctx.record_code_execution(language="python", code="x", packages=["os"])
    (sent,) = client.kwargs_of("record_steps_sync")
    assert [s["step_name"] for s in sent["steps"]] == ["code_exec:python"]
    assert sent["conversation_state"]["code_executions"] == ctx._code_executions


def test_no_check_before_the_run_started(m):
    client = RecordingClient()
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx.record_code_execution(language="python", code="x")
    assert client.calls == []
