"""The explicit asynchronous governance check: when it sends, what it sends, verdicts, the sticky
block and failures."""

import asyncio
import inspect
import logging

import pytest

from conftest import RecordingClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo


def started(m, client, **kwargs):
    ctx = m.TelvorContext("agent", client=client, **kwargs)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx


def with_signal(ctx):
    ctx.set_output_text(text="Hello, I am your assistant")
    return ctx


def check(ctx):
    return asyncio.run(ctx.check_governance())


def test_is_a_coroutine_method(m):
    assert inspect.iscoroutinefunction(m.TelvorContext.check_governance)
    assert str(inspect.signature(m.TelvorContext.check_governance)) == "(self) -> 'None'"


def test_an_argument_fails_at_the_call(m, client):
    with pytest.raises(TypeError):
        started(m, client).check_governance(1)


def test_sends_the_synthetic_step_and_leaves_the_buffers(m, client):
    ctx = with_signal(started(m, client))
    ctx.record_step("plan")
    ctx._llm_calls.append({"model": "m"})
    client.calls.clear()
    assert check(ctx) is None
    [(name, kw)] = client.calls
    assert name == "record_steps"
    assert list(kw) == ["run_id", "steps", "conversation_state"]
    assert kw["run_id"] == "run-1"
    # The position repeats the last positioned record's; the counter does not move.
    assert kw["steps"] == [{"step_name": "__governance_check", "output": {}, "position": 1}]
    assert ctx._step_counter == 1
    assert kw["conversation_state"]["identity_context"]["output_text"] == "Hello, I am your assistant"
    assert len(ctx._steps) == 1 and ctx._llm_calls == [{"model": "m"}]


def test_sends_without_mid_execution_governance(m, client):
    check(with_signal(started(m, client, mid_execution_governance=False)))
    assert client.names() == ["record_steps"]


@pytest.mark.parametrize("make", [
    lambda m, c: with_signal(started(m, c, enforce_policy=False)),
    lambda m, c: with_signal(m.TelvorContext("agent", client=c)),
    lambda m, c: started(m, c),
], ids=["enforce_policy off", "no run", "nothing recorded"])
def test_sends_nothing(m, client, make):
    ctx = make(m, client)
    assert check(ctx) is None
    assert client.calls == []


def test_awaits_a_suspending_client(m):
    client = RecordingClient(suspend=True)
    check(with_signal(started(m, client)))
    assert client.names() == ["record_steps"]


VERDICTS = {
    "none": None,
    "empty": {},
    "warn": {"governance": {"action": "warn", "evaluations": [
        {"policy_name": "identity", "action": "warn", "category": "identity", "reason": "r"},
        "not a mapping",
        {"policy_name": "tone", "action": "allow"},
    ]}},
}


@pytest.mark.parametrize("response", VERDICTS.values(), ids=VERDICTS.keys())
def test_non_blocking_verdicts(m, response):
    ctx = with_signal(started(m, RecordingClient(results={"record_steps": response})))
    assert check(ctx) is None
    assert ctx._governance_blocked is False
    evaluations = (response or {}).get("governance", {}).get("evaluations", [])
    recorded = ctx._governance_spans
    assert len(recorded) == len([e for e in evaluations if isinstance(e, dict)])
    for span in recorded:
        assert span["attributes"]["phase"] == "mid_execution"


@pytest.mark.parametrize("verdict, reason", [
    ({"action": "block", "reason": "claims to be human"}, "claims to be human"),
    ({"action": "block"}, "Policy violation"),
])
def test_block_verdict_is_sticky(m, verdict, reason):
    client = RecordingClient(results={"record_steps": {"governance": verdict}})
    ctx = with_signal(started(m, client))
    ctx._mid_execution_governance = True
    with pytest.raises(PolicyViolationError, match=reason):
        check(ctx)
    assert ctx._governance_blocked is True and ctx._governance_reason == reason
    client.calls.clear()
    with pytest.raises(PolicyViolationError, match=reason):
        ctx.record_bias_flag(flag="x")
    assert ctx._bias_flags == ["x"]
    with pytest.raises(PolicyViolationError, match=reason):
        check(ctx)
    assert client.calls == []


def test_policy_violation_from_the_client_passes_unchanged(m):
    error = PolicyViolationError("server said no")
    ctx = with_signal(started(m, RecordingClient(raises={"record_steps": error})))
    with pytest.raises(PolicyViolationError) as caught:
        check(ctx)
    assert caught.value is error


FAILURES = {
    "connection error": (RecordingClient(raises={"record_steps": ConnectionError("connection refused")}),
                         "connection refused"),
    "verdict not a mapping": (RecordingClient(results={"record_steps": {"governance": "block"}}), None),
    "evaluations none": (RecordingClient(results={"record_steps": {"governance": {"evaluations": None}}}),
                         None),
}


@pytest.mark.parametrize("client, text", FAILURES.values(), ids=FAILURES.keys())
def test_failures_are_logged_once_and_the_agent_goes_on(m, caplog, client, text):
    ctx = with_signal(started(m, client))
    with caplog.at_level(logging.WARNING, logger="telvor_revuvar.context"):
        assert check(ctx) is None
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.exc_info is None
    assert record.getMessage().startswith("Async governance check failed: ")
    if text:
        assert record.getMessage() == "Async governance check failed: " + text
    assert ctx._governance_blocked is False


def test_a_failing_conversation_state_reaches_the_caller(m, client):
    ctx = with_signal(started(m, client))

    def broken():
        raise RuntimeError("state")
    ctx._build_conversation_state = broken
    with pytest.raises(RuntimeError, match="state"):
        check(ctx)
    assert client.calls == []


def test_cancellation_while_awaiting_the_send_passes(m, caplog):
    async def main():
        ctx = with_signal(started(m, RecordingClient(suspend=True)))
        task = asyncio.ensure_future(ctx.check_governance())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    with caplog.at_level(logging.WARNING):
        asyncio.run(main())
    assert caplog.records == []
