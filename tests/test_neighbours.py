import asyncio
import re
import threading
import types

import pytest

from telvor_revuvar.approval import handle_policy_block, handle_policy_block_sync
from telvor_revuvar.client import TelvorRevuvarClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.tracing._compat import _safe_attr


def test_in_memory_client_records_runs_and_ids():
    client = TelvorRevuvarClient()

    policy = client.check_policy_sync(agent_name="a", workflow_name="w")
    assert policy.blocked is False and policy.evaluations == []

    info = client.start_run_sync(
        agent_name="a", workflow_name="w", inputs={"q": 1}, metadata={}, user_id="u",
        user_group="", session_id="s", parent_workflow_id="", root_workflow_id="",
        pre_execution_evaluations=None,
    )
    assert re.fullmatch(r"run_[0-9a-f]{32}", info.run_id)
    assert re.fullmatch(r"wf_[0-9a-f]{32}", info.workflow_id)

    calls = [{"model": "m"}]
    assert client.record_llm_calls_sync(run_id=info.run_id, calls=calls) is None
    calls.append({"model": "later"})  # the caller's buffer keeps growing after the send
    assert asyncio.run(client.record_steps(run_id=info.run_id, steps=[{"step_name": "s"}])) is None
    client.record_spans_sync(run_id=info.run_id, spans=[{"name": "x"}])
    client.record_scores_sync(run_id=info.run_id, scores=[{"name": "q", "value": 1.0}])
    client.record_events_sync(events=[{"event": "approval_requested"}])
    done = asyncio.run(client.complete_run(run_id=info.run_id, status="success", result={"ok": 1}))
    assert done and done.governance_action == "allow" and done.governance_reason == ""

    with pytest.raises(TypeError):
        client.record_steps_sync(info.run_id, [])  # keywords only

    assert [name for name, _ in client.calls] == [
        "check_policy_sync", "start_run_sync", "record_llm_calls_sync", "record_steps",
        "record_spans_sync", "record_scores_sync", "record_events_sync", "complete_run",
    ]
    assert client.calls[2][1] == {"run_id": info.run_id, "calls": [{"model": "m"}],
                                  "conversation_state": None}
    run = client.runs[info.run_id]
    assert run["workflow_id"] == info.workflow_id
    assert run["start"]["session_id"] == "s"
    assert run["llm_calls"] == [{"model": "m"}]
    assert run["steps"] == [{"step_name": "s"}]
    assert run["spans"] == [{"name": "x"}] and run["scores"][0]["name"] == "q"
    assert run["completion"]["status"] == "success" and run["completion"]["error"] == ""
    assert client.events == [{"event": "approval_requested"}]
    assert client.start_run_sync(agent_name="a", workflow_name="w").run_id != info.run_id


class _Verdict:
    def __init__(self, approved):
        self.approved = approved


async def _async_yes(error):
    return True


@pytest.mark.parametrize(
    "handler, approved",
    [
        (None, False),
        (lambda e: True, True),
        (lambda e: False, False),
        (lambda e: _Verdict(1), True),
        (lambda e: _Verdict(0), False),
        (lambda e: "yes", True),
        (lambda e: 0, False),
        (lambda e: None, False),
    ],
)
def test_approval_decision_table(handler, approved):
    error = PolicyViolationError("blocked", object())
    assert handle_policy_block_sync(handler, error).approved is approved
    assert asyncio.run(handle_policy_block(handler, error)).approved is approved


def test_approval_async_handler_and_failures():
    error = PolicyViolationError("blocked")
    assert error.policy_result is None and str(error) == "blocked"
    assert asyncio.run(handle_policy_block(_async_yes, error)).approved is True
    with pytest.raises(TypeError, match="awaitable"):
        handle_policy_block_sync(_async_yes, error)

    seen = []

    def boom(e):
        seen.append(e)
        raise RuntimeError("handler failed")

    with pytest.raises(RuntimeError, match="handler failed"):
        handle_policy_block_sync(boom, error)
    assert seen == [error]


def test_span_processor_captures_into_active_context():
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry.trace import Status, StatusCode

    from telvor_revuvar.tracing.processor import TelvorSpanProcessor

    provider = TracerProvider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(TelvorSpanProcessor())
    provider.add_span_processor(SimpleSpanProcessor(exporter))

    ctx = types.SimpleNamespace(_otel_spans=[], _lock=threading.Lock())
    token = _current_context.set(ctx)
    try:
        # An instrumented library's spans: the package's own are not captured.
        tool = provider.get_tracer("lib").start_span(
            "tool:search", attributes={"telvor.span.kind": "tool", "telvor.tool.type": "http"},
        )
        llm = provider.get_tracer("lib").start_span(
            "chat", context=trace.set_span_in_context(tool),
            attributes={"gen_ai.request.model": "gpt-4o"},
        )
        llm.set_status(Status(StatusCode.ERROR, "rate limited"))
        llm.end()
        tool.end()
    finally:
        _current_context.reset(token)
    provider.get_tracer("lib").start_span("outside").end()  # no active context: not captured

    finished = {s.name: s for s in exporter.get_finished_spans()}
    child, parent = ctx._otel_spans
    assert set(child) == {
        "name", "kind", "status", "duration_ms", "attributes", "input_data", "output_data",
        "_otel_start_ns", "_otel_end_ns", "_otel_span_id", "_otel_parent_id",
    }
    assert (child["name"], child["kind"], child["status"]) == ("chat", "llm", "error")
    assert child["attributes"]["model"] == "gpt-4o"
    assert isinstance(child["duration_ms"], float) and child["duration_ms"] >= 0.0
    assert child["_otel_span_id"] == format(finished["chat"].context.span_id, "016x")
    assert re.fullmatch(r"[0-9a-f]{16}", child["_otel_span_id"])
    assert child["_otel_parent_id"] == parent["_otel_span_id"]
    assert child["_otel_start_ns"] == finished["chat"].start_time > 0
    assert (parent["name"], parent["kind"], parent["status"]) == ("tool:search", "tool", "ok")
    assert parent["attributes"]["telvor.tool.type"] == "http"
    assert parent["_otel_parent_id"] == ""
    assert parent["input_data"] is None and parent["output_data"] is None


class _Unprintable:
    def __str__(self):
        return "unprintable"


_circular = []
_circular.append(_circular)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("text", "text"),
        (True, True),
        (3, 3),
        (2.5, 2.5),
        (None, ""),
        (("a", "b"), ["a", "b"]),
        ([1, 2], [1, 2]),
        ([], []),
        ([1, "a"], '[1, "a"]'),
        ({"k": [1, None]}, '{"k": [1, null]}'),
        ([_Unprintable()], '["unprintable"]'),
        (_circular, "[[...]]"),
    ],
)
def test_safe_attr(value, expected):
    assert _safe_attr(value) == expected
