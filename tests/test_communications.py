"""Communication recording: the record, its step and span records, the tool tracing span, the
log line and the governance trigger."""

import logging

import pytest

from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def comm_log(caplog):
    caplog.set_level(logging.INFO, logger="telvor_revuvar.context")

    def lines():
        return [r for r in caplog.records
                if r.name == "telvor_revuvar.context" and r.msg.startswith("Communication")]
    return lines


def test_records_of_one_communication(ctx):
    meta = {"thread": "t-1"}
    ctx.record_step("plan")
    ctx.record_communication(channel="slack", recipient="#ops", body="deploy done",
                             subject="status", metadata=meta)
    assert ctx._communications == [{"channel": "slack", "recipient": "#ops", "body": "deploy done",
                                    "subject": "status", "metadata": meta}]
    assert ctx._communications[0]["metadata"] is meta
    assert ctx._steps[-1] == {
        "step_name": "comm:slack",
        "output": {"_kind": "communication", "channel": "slack", "recipient": "#ops",
                   "preview": "deploy done"},
        "position": 2,
    }
    assert ctx._spans[-1] == {
        "name": "comm:slack", "kind": "tool", "status": "ok", "duration_ms": 0, "position": 2,
        "start_offset_ms": 0, "parent_position": 1,
        "attributes": {"io.direction": "outbound", "io.channel": "slack"},
        "input_data": {"channel": "slack", "recipient": "#ops", "subject": "status",
                       "body": "deploy done"},
        "output_data": None,
    }
    assert list(ctx._spans[-1]["input_data"]) == ["channel", "recipient", "subject", "body"]


def test_empty_metadata_leaves_no_key(ctx):
    ctx.record_communication(channel="sms", metadata={})
    assert list(ctx._communications[0]) == ["channel", "recipient", "body", "subject"]


def test_consecutive_calls_take_consecutive_positions(ctx):
    ctx.record_communication(channel="a")
    ctx.record_communication(channel="b")
    assert [s["position"] for s in ctx._steps] == [1, 2]
    assert [s["position"] for s in ctx._spans] == [1, 2]
    assert [s["parent_position"] for s in ctx._spans] == [None, None]


def test_long_body_at_each_length(ctx, otel_spans, comm_log):
    body = "".join(chr(0x4E00 + i % 500) for i in range(2500))  # non-ASCII: counts characters
    ctx.record_communication(channel="email", recipient="a@b.c", body=body)
    assert ctx._communications[0]["body"] == body
    assert ctx._spans[0]["input_data"]["body"] == body[:2000]
    assert ctx._steps[0]["output"]["preview"] == body[:500]
    [span] = otel_spans.get_finished_spans()
    assert span.attributes["telvor.comm.body_preview"] == body[:500]
    [line] = comm_log()
    assert line.args == ("email", "a@b.c", body[:100])


def test_empty_recipient_and_body(ctx, otel_spans, comm_log):
    ctx.record_communication(channel="email")
    [line] = comm_log()
    assert line.msg == "Communication: %s \u2192 %s (%s)"
    assert line.args == ("email", "broadcast", "empty")
    assert line.levelno == logging.INFO
    assert ctx._steps[0]["output"]["preview"] == ""
    assert ctx._spans[0]["input_data"]["body"] == ""
    [span] = otel_spans.get_finished_spans()
    assert {k: v for k, v in span.attributes.items() if k.startswith("telvor.comm.")} == {
        "telvor.comm.channel": "email"}


def test_tracing_span_attributes(ctx, otel_spans):
    ctx.record_communication(channel="email", recipient="a@b.c", body="hi", subject="Re")
    [span] = otel_spans.get_finished_spans()
    assert {k: v for k, v in span.attributes.items() if k.startswith("telvor.comm.")} == {
        "telvor.comm.channel": "email", "telvor.comm.recipient": "a@b.c",
        "telvor.comm.body_preview": "hi", "telvor.comm.subject": "Re"}


def test_skip_otel_leaves_out_only_the_span(ctx, otel_spans, comm_log):
    ctx.record_communication(channel="email", _skip_otel=1)
    assert otel_spans.get_finished_spans() == ()
    assert len(ctx._communications) == len(ctx._steps) == len(ctx._spans) == 1
    assert len(comm_log()) == 1


@pytest.mark.parametrize("failure", [RuntimeError("exporter down"), ValueError("bad")])
def test_failing_span_starter_is_silent(m, ctx, monkeypatch, caplog, comm_log, failure):
    def broken(**kwargs):
        raise failure
    monkeypatch.setattr(m, "start_tool_span", broken)
    checks = []
    ctx._mid_execution_governance = True
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._flush_and_check_governance = lambda: checks.append(1)
    ctx.record_communication(channel="email")
    assert len(ctx._communications) == 1 and len(comm_log()) == 1 and checks == [1]
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_interrupt_in_span_starter_passes(m, ctx, monkeypatch):
    def interrupted(**kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(m, "start_tool_span", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ctx.record_communication(channel="email")
    assert len(ctx._communications) == 1


def test_no_check_without_a_started_run(m, client):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._governance_blocked = True  # would raise if the check ran
    ctx.record_communication(channel="email")
    assert client.calls == []


def test_blocked_run_stores_logs_then_raises(m, client, comm_log):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._governance_blocked = True
    ctx._governance_reason = "channel not allowed"
    with pytest.raises(PolicyViolationError, match="channel not allowed"):
        ctx.record_communication(channel="fax", body="x")
    assert len(ctx._communications) == len(ctx._steps) == len(ctx._spans) == 1
    assert len(comm_log()) == 1
    assert client.calls == []


REFUSED = {
    "missing channel": ({}, "missing 1 required keyword-only argument: 'channel'"),
    "recipient none": ({"channel": "c", "recipient": None}, "Argument 'recipient' has incorrect type"),
    "metadata list": ({"channel": "c", "metadata": []}, r"expected dict, got list"),
    "unknown keyword": ({"channel": "c", "cc": "x"}, "unexpected keyword"),
}


@pytest.mark.parametrize("kwargs, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments_record_nothing(ctx, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ctx.record_communication(**kwargs)
    assert ctx._communications == [] and ctx._steps == [] and ctx._step_counter == 0


def test_channel_by_position_is_refused(ctx):
    with pytest.raises(TypeError, match="positional"):
        ctx.record_communication("email")
    assert ctx._communications == []
