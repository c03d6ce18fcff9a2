"""Whole runs, synchronous and asynchronous: what reaches the client, in which order."""

import asyncio
import builtins
import logging

import pytest
from opentelemetry import trace

from conftest import CompletionResult, RecordingClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.types import PolicyCheckResult, RunInfo

START_KEYS = ["agent_name", "workflow_name", "inputs", "metadata", "user_id", "user_group",
              "session_id", "parent_workflow_id", "root_workflow_id", "pre_execution_evaluations"]
COMPLETE_KEYS = ["run_id", "result", "status", "error", "error_type", "traceback", "trace_id",
                 "root_span_id", "conversation_state"]
SPAN_KEYS = ["name", "kind", "status", "duration_ms", "position", "start_offset_ms",
             "parent_position", "attributes", "input_data", "output_data"]


def per_agent_runs(kw):
    name = kw["agent_name"]
    return RunInfo(run_id=f"run-{name}", workflow_id=f"wf-{name}")


def run_sync(m, client, body=None, **kwargs):
    with m.TelvorContext("agent", client=client, **kwargs) as ctx:
        if body:
            body(ctx)
    return ctx


def run_async(m, client, body=None, **kwargs):
    async def main():
        async with m.TelvorContext("agent", client=client, **kwargs) as ctx:
            if body:
                body(ctx)
        return ctx
    return asyncio.run(main())


FORMS = [pytest.param(run_sync, "_sync", id="with"), pytest.param(run_async, "", id="async-with")]

EMPTY_RUN_ID_WARNING = (
    "start_run returned empty run_id for agent=%s \u2014 the controlplane may be down or "
    "returned an error. Telemetry for this run will be dropped.")


def capturing_print_check():
    """A clean policy check whose audit evaluation switches print capture on for the run."""
    return PolicyCheckResult(evaluations=[
        {"category": "audit", "metadata": {"log_config": {"capture_stdout": True}}}])


def steps_and_result(ctx):
    ctx.record_step("plan", {"n": 1})
    ctx.record_step("act")
    ctx.set_result({"answer": 42})


@pytest.mark.parametrize("runner, suffix", [(run_sync, "_sync"), (run_async, "")])
def test_clean_run(m, runner, suffix, otel_spans):
    client = RecordingClient()
    ctx = runner(m, client, steps_and_result, workflow_name="wf", inputs={"q": 1})
    assert client.names() == [n + suffix for n in
                              ("check_policy", "start_run", "record_steps", "record_spans", "complete_run")]
    check, = client.kwargs_of("check_policy" + suffix)
    assert check == {"agent_name": "agent", "workflow_name": "wf", "inputs": {"q": 1},
                     "user_id": "", "user_group": ""}
    start, = client.kwargs_of("start_run" + suffix)
    assert list(start) == START_KEYS
    assert (start["parent_workflow_id"], start["root_workflow_id"]) == ("", "")
    assert start["pre_execution_evaluations"] is None
    steps, = client.kwargs_of("record_steps" + suffix)
    assert list(steps) == ["run_id", "steps"] and steps["run_id"] == "run-1"
    assert [s["step_name"] for s in steps["steps"]] == ["plan", "act"]
    spans = client.kwargs_of("record_spans" + suffix)[0]["spans"]
    root = spans[0]
    assert list(root) == SPAN_KEYS
    assert (root["name"], root["kind"], root["status"], root["position"], root["start_offset_ms"],
            root["parent_position"]) == ("agent.wf", "agent", "ok", 0, 0, None)
    assert root["attributes"] == {"agent_name": "agent", "workflow_name": "wf"}
    assert root["input_data"] == {"q": 1} and root["output_data"] == {"answer": 42}
    assert [s["name"] for s in spans[1:]] == ["plan", "act"]
    complete, = client.kwargs_of("complete_run" + suffix)
    assert list(complete) == COMPLETE_KEYS
    assert (complete["status"], complete["error"], complete["error_type"], complete["traceback"]) == (
        "success", "", "", "")
    assert complete["result"] == {"answer": 42}
    agent_span = [s for s in otel_spans.get_finished_spans() if s.name.startswith("agent")][-1]
    assert complete["trace_id"] == format(agent_span.context.trace_id, "032x")
    assert complete["root_span_id"] == format(agent_span.context.span_id, "016x")
    assert _current_context.get() is None and ctx._context_token is None


@pytest.mark.parametrize("runner, suffix", [(run_sync, "_sync"), (run_async, "")])
def test_failed_run(m, runner, suffix, caplog):
    client = RecordingClient()

    def body(ctx):
        ctx.record_step("plan")
        raise ValueError("broken tool")

    with pytest.raises(ValueError, match="broken tool"), caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        runner(m, client, body)
    complete, = client.kwargs_of("complete_run" + suffix)
    assert (complete["status"], complete["error"], complete["error_type"]) == ("error", "broken tool", "ValueError")
    assert "ValueError: broken tool" in complete["traceback"]
    root = client.kwargs_of("record_spans" + suffix)[0]["spans"][0]
    assert list(root) == SPAN_KEYS + ["events"]
    assert root["status"] == "error"
    assert root["attributes"]["error.type"] == "ValueError"
    assert root["attributes"]["error.message"] == "broken tool"
    event, = root["events"]
    assert event["name"] == "exception"
    assert list(event["attributes"]) == ["exception.type", "exception.message", "exception.stacktrace"]
    assert event["attributes"]["exception.stacktrace"] == complete["traceback"]
    failed = [r for r in caplog.records if r.getMessage().startswith("Agent execution failed")]
    assert failed and failed[0].levelno == logging.ERROR
    assert "agent.default (ValueError: broken tool)" in failed[0].getMessage()


@pytest.mark.parametrize("runner, suffix", [(run_sync, "_sync"), (run_async, "")])
def test_blocked_at_entry(m, runner, suffix):
    policy = PolicyCheckResult(blocked=True, reason="no tools today",
                               evaluations=[{"policy_name": "p", "action": "block"}])
    client = RecordingClient(results={"check_policy": policy})
    ran = []
    with pytest.raises(PolicyViolationError) as info:
        runner(m, client, ran.append, on_policy_block=None)
    assert str(info.value) == "no tools today" and info.value.policy_result is policy
    assert ran == []
    assert client.names() == [n + suffix for n in ("check_policy", "start_run", "complete_run")]
    complete, = client.kwargs_of("complete_run" + suffix)
    assert complete == {"run_id": "run-1", "status": "blocked",
                        "error": "Policy violation: no tools today",
                        "result": {"blocked_by": "no tools today"}}
    assert _current_context.get() is None


@pytest.mark.parametrize("runner", [run_sync, run_async])
def test_approved_block_runs_with_its_evaluations(m, runner):
    evaluations = [{"policy_name": "p", "action": "block", "category": "safety"}]
    client = RecordingClient(results={"check_policy": PolicyCheckResult(
        blocked=True, reason="r", evaluations=evaluations)})
    ctx = runner(m, client, steps_and_result, on_policy_block=lambda error: True)
    assert ctx.enforce_policy is False
    start = client.calls[1][1]
    assert start["pre_execution_evaluations"] == evaluations
    assert client.calls[-1][1]["status"] == "success"


def test_run_without_run_id_sends_nothing_at_exit(m):
    client = RecordingClient(results={"start_run": None})
    ctx = run_sync(m, client, steps_and_result)
    assert client.names() == ["check_policy_sync", "start_run_sync"]
    assert ctx._run_info is None and ctx.run_id == ""


@pytest.mark.parametrize("started, warned", [
    pytest.param(None, False, id="no-run-start"),
    pytest.param(RunInfo(run_id="", workflow_id="wf-0"), True, id="empty-run-id"),
])
@pytest.mark.parametrize("runner, suffix", FORMS)
def test_run_without_run_id_still_tears_down(m, runner, suffix, started, warned, caplog,
                                             otel_spans):
    client = RecordingClient(results={"check_policy": capturing_print_check(),
                                      "start_run": started})
    outer_span = trace.get_current_span()

    def body(ctx):
        assert _current_context.get() is ctx and builtins.print is not m._original_print
        steps_and_result(ctx)

    with caplog.at_level(logging.WARNING, "telvor_revuvar.context"):
        ctx = runner(m, client, body)
    assert client.names() == ["check_policy" + suffix, "start_run" + suffix]
    warnings = [(r.levelno, r.msg, r.args) for r in caplog.records
                if r.name == "telvor_revuvar.context"]
    assert warnings == ([(logging.WARNING, EMPTY_RUN_ID_WARNING, ("agent",))] if warned else [])
    # Nothing is sent, yet everything entry took from the process is given back.
    assert _current_context.get() is None and ctx._context_token is None
    with m.TelvorContext("next", client=client) as following:
        pass
    assert following._parent_ctx_ref is None
    assert builtins.print is m._original_print
    assert trace.get_current_span() is outer_span and ctx._otel_token is None
    assert [s.name for s in otel_spans.get_finished_spans()
            if s.name.startswith("agent:agent.")] == ["agent:agent.default"]


@pytest.mark.parametrize("run_info, root, expected_root, warned", [
    pytest.param(None, "", "", False, id="no-run"),
    pytest.param(None, "wf-top", "wf-top", False, id="no-run-under-a-root"),
    pytest.param(RunInfo("run-1", "wf-1"), "", "wf-1", False, id="own-root"),
    pytest.param(RunInfo("run-1", "wf-1"), "wf-top", "wf-top", False, id="inherited-root"),
    pytest.param(RunInfo("", "wf-1"), "", "wf-1", True, id="empty-run-id"),
])
def test_post_start_run(m, caplog, run_info, root, expected_root, warned):
    ctx = m.TelvorContext("support")
    ctx._run_info = run_info
    with caplog.at_level(logging.DEBUG, "telvor_revuvar.context"):
        assert ctx._post_start_run(root) is None
    assert ctx._root_workflow_id == expected_root
    logged = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert logged == ([(logging.WARNING, EMPTY_RUN_ID_WARNING % "support")] if warned else [])


REDACTED = {"q": "[REDACTED:NAME] asks"}


@pytest.mark.parametrize("check, handler, redacts", [
    pytest.param(dict(should_redact=True, redacted_inputs=REDACTED), None, True,
                 id="clean-check-redacts"),
    # Approving a block lets the run go on; it does not make sensitive inputs safe to send.
    pytest.param(dict(blocked=True, reason="r", should_redact=True, redacted_inputs=REDACTED),
                 lambda error: True, True, id="approved-block-redacts"),
    pytest.param(dict(should_redact=True, redacted_inputs={}), None, False,
                 id="asked-but-nothing-redacted"),
    pytest.param(dict(should_redact=False, redacted_inputs=REDACTED), None, False,
                 id="redacted-but-not-asked"),
])
@pytest.mark.parametrize("runner, suffix", FORMS)
def test_redaction_at_entry(m, runner, suffix, check, handler, redacts):
    policy = PolicyCheckResult(**check)
    client = RecordingClient(results={"check_policy": policy})
    inputs = {"q": "Alice asks"}
    ctx = runner(m, client, steps_and_result, inputs=inputs, on_policy_block=handler)

    sent, = client.kwargs_of("check_policy" + suffix)
    assert sent["inputs"] is inputs  # the check itself sees the inputs as given
    start, = client.kwargs_of("start_run" + suffix)
    root = client.kwargs_of("record_spans" + suffix)[0]["spans"][0]
    expected = policy.redacted_inputs if redacts else inputs
    assert start["inputs"] is expected and ctx.inputs is expected
    assert root["input_data"] is expected
    assert ctx._content_redacted is redacts
    # The fragments are learnt from the inputs before they were replaced.
    assert ctx._redact_text("Alice again") == (
        "[REDACTED:NAME] again" if redacts else "Alice again")
    assert inputs == {"q": "Alice asks"}


def test_enforce_policy_off_skips_the_check(m):
    client = RecordingClient()
    run_sync(m, client, enforce_policy=False)
    assert client.names()[0] == "start_run_sync"
    assert client.calls[0][1]["pre_execution_evaluations"] is None


def test_nesting_three_deep(m):
    client = RecordingClient(results={"start_run": per_agent_runs})
    with m.TelvorContext("root", client=client) as root:
        root.record_step("begin")
        with m.TelvorContext("child") as child:
            child._total_tokens_in, child._total_cost, child._total_llm_calls = 10, 0.5, 1
            with m.TelvorContext("grandchild") as grandchild:
                grandchild._total_tokens_out = 5
    starts = {kw["agent_name"]: kw for kw in client.kwargs_of("start_run_sync")}
    assert (starts["child"]["parent_workflow_id"], starts["child"]["root_workflow_id"]) == ("wf-root", "wf-root")
    assert (starts["grandchild"]["parent_workflow_id"], starts["grandchild"]["root_workflow_id"]) == (
        "wf-child", "wf-root")
    assert child.client is client and grandchild._parent_ctx_ref is child
    assert [d["delegate"] for d in root._delegations] == ["child"]
    assert root._delegations[0]["depth"] == 1
    summary = next(s for s in root._spans if s["name"] == "child.default")
    assert summary["kind"] == "agent" and summary["parent_position"] == 1
    assert summary["attributes"]["child_run_id"] == "run-child"
    # The child's totals include the grandchild's and reach the root.
    assert summary["attributes"]["tokens_out"] == 5
    assert (root._total_tokens_in, root._total_tokens_out, root._total_llm_calls) == (10, 5, 1)
    assert root._total_cost == pytest.approx(0.5)
    root_spans = next(kw for kw in client.kwargs_of("record_spans_sync") if kw["run_id"] == "run-root")
    assert "child.default" in [s["name"] for s in root_spans["spans"]]


@pytest.mark.parametrize("failing, sent_after_start", [
    ("record_llm_calls", ["record_llm_calls_sync"]),
    ("record_steps", ["record_llm_calls_sync", "record_steps_sync"]),
    ("record_scores", ["record_llm_calls_sync", "record_steps_sync", "record_scores_sync"]),
    ("record_spans", ["record_llm_calls_sync", "record_steps_sync", "record_scores_sync", "record_spans_sync"]),
    ("complete_run", ["record_llm_calls_sync", "record_steps_sync", "record_scores_sync",
                      "record_spans_sync", "complete_run_sync"]),
])
def test_a_failing_send_skips_the_rest_and_is_logged_once(m, caplog, failing, sent_after_start):
    client = RecordingClient(results={"start_run": per_agent_runs},
                             raises={failing: ConnectionError("controlplane down")})
    with m.TelvorContext("parent", client=client) as parent:
        with caplog.at_level(logging.WARNING, "telvor_revuvar.context"):
            with m.TelvorContext("child") as child:
                child._llm_calls.append({"model": "m"})
                child.record_step("s")
                child._scores.append({"name": "quality", "value": 1.0})
                child.set_result({"ok": True})
            warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    child_calls = [n for n, kw in client.calls if kw.get("run_id") == "run-child"]
    assert child_calls == sent_after_start
    assert warnings == ["Failed to flush revuvar context: controlplane down"]
    assert any(s["name"] == "child.default" for s in parent._spans)  # the summary still follows
    assert child._result == {"ok": True}


def test_a_policy_block_from_a_send_passes_and_skips_the_summary(m):
    client = RecordingClient(results={"start_run": per_agent_runs},
                             raises={"record_spans": PolicyViolationError("late block")})
    with pytest.raises(PolicyViolationError, match="late block"):  # the parent's exit, too
        with m.TelvorContext("parent", client=client) as parent:
            with pytest.raises(PolicyViolationError, match="late block"):
                with m.TelvorContext("child"):
                    pass
    assert not any(s["name"] == "child.default" for s in parent._spans)


@pytest.mark.parametrize("enforce, body_raises, raised", [
    (True, False, True), (False, False, False), (True, True, False)])
def test_post_execution_verdict(m, enforce, body_raises, raised):
    client = RecordingClient(results={"complete_run": CompletionResult("block", "too costly")})

    def body(ctx):
        if body_raises:
            raise KeyError("k")

    expected = PolicyViolationError if raised else (KeyError if body_raises else None)
    if expected:
        with pytest.raises(expected) as info:
            run_sync(m, client, body, enforce_policy=enforce)
        if raised:
            assert str(info.value) == "too costly"
    else:
        run_sync(m, client, body, enforce_policy=enforce)


def test_clean_body_after_a_caught_block_reports_blocked(m):
    client = RecordingClient()

    def body(ctx):
        ctx._governance_blocked, ctx._governance_reason = True, "stop"

    run_sync(m, client, body)
    complete = client.calls[-1][1]
    assert (complete["status"], complete["error"], complete["error_type"]) == (
        "blocked", "stop", "PolicyViolationError")
    assert client.kwargs_of("record_spans_sync")[0]["spans"][0]["status"] == "ok"


def test_flush_between_records_and_exit(m):
    client = RecordingClient()
    with m.TelvorContext("agent", client=client) as ctx:
        ctx.record_step("first")
        ctx.flush_sync()
        ctx.record_step("second")
    steps = [[s["step_name"] for s in kw["steps"]] for kw in client.kwargs_of("record_steps_sync")]
    assert steps == [["first"], ["second"]]
    spans = [[s["name"] for s in kw["spans"]] for kw in client.kwargs_of("record_spans_sync")]
    assert spans == [["first"], ["agent.default", "second"]]
    assert [s["position"] for s in ctx._spans] == [0, 2]


class _Buffer(list):
    """A buffer that is not exactly a list: taken and emptied through the sequence protocol."""


@pytest.mark.parametrize("buffer_type", [list, _Buffer])
def test_flush_empties_each_buffer_in_place(m, buffer_type):
    client = RecordingClient()
    with m.TelvorContext("agent", client=client) as ctx:
        for name in ("_steps", "_spans", "_otel_spans"):
            setattr(ctx, name, buffer_type())
        steps, spans, captured = ctx._steps, ctx._spans, ctx._otel_spans
        ctx.record_step("first")
        ctx.flush_sync()
        assert (ctx._steps, ctx._spans, ctx._otel_spans) == ([], [], [])
        assert ctx._steps is steps and ctx._spans is spans and ctx._otel_spans is captured
    sent, = client.kwargs_of("record_steps_sync")[:1]
    assert type(sent["steps"]) is list and [s["step_name"] for s in sent["steps"]] == ["first"]


@pytest.mark.parametrize("buffer_type", [list, _Buffer])
def test_flush_batch_is_a_list_of_its_own(m, buffer_type):
    # An exact buffer hands its records over to the batch; the buffer goes on as an empty list.
    sent = []
    client = RecordingClient(results={"record_steps_sync": lambda kw: sent.append(kw["steps"])})
    with m.TelvorContext("agent", client=client) as ctx:
        ctx._steps = buffer_type()
        ctx.record_step("first")
        ctx.flush_sync()
        ctx._steps.append({"step_name": "late"})
        ctx._steps.extend([{"step_name": "later"}] * 3)
        assert [s["step_name"] for s in sent[0]] == ["first"]
        assert [s["step_name"] for s in ctx._steps] == ["late", "later", "later", "later"]
        ctx.flush_sync()
    assert [s["step_name"] for s in sent[1]] == ["late", "later", "later", "later"]
    assert sent[0] is not sent[1] and sent[0] is not ctx._steps


class _OwnOperations:
    """Replacements of the context's own operations that the flush calls, recording each call."""

    def __init__(self):
        self.seen = []

    def _deduplicate_retrieval_spans(self, *args):
        self.seen.append("dedup")

    def _build_conversation_state(self, *args):
        self.seen.append("state")
        return {"replaced": True}

    def _check_governance_response(self, *args):
        self.seen.append(("check", args[-1]))


@pytest.mark.parametrize("second_record", ["recorded", "appended"])
@pytest.mark.parametrize("where", ["instance", "subclass", "class"])
@pytest.mark.parametrize(
    "name", ["_deduplicate_retrieval_spans", "_build_conversation_state",
             "_check_governance_response"])
def test_flush_calls_a_replaced_own_operation(m, where, name, second_record, monkeypatch):
    # The flush runs its own operations in place only while they are the module's own; a
    # replacement on the instance, in a subclass or on the class is called instead, at the
    # next flush, also when nothing but the replacement changed the context in between (the
    # second record appended straight into the buffer).
    ops = _OwnOperations()
    expected = {"_deduplicate_retrieval_spans": ["dedup"], "_build_conversation_state": ["state"],
                "_check_governance_response": [("check", {"verdict": 1})]}[name]
    client = RecordingClient(results={"record_steps": {"verdict": 1}})
    cls = m.TelvorContext
    if where == "subclass":
        cls = type("Sub", (m.TelvorContext,), {name: lambda self, *a: getattr(ops, name)(*a)})
    with cls("agent", client=client) as ctx:
        ctx.record_step("first")
        ctx.flush_sync()
        assert ops.seen == (expected if where == "subclass" else [])
        if where == "instance":
            setattr(ctx, name, getattr(ops, name))
        if where == "class":
            monkeypatch.setattr(cls, name, lambda self, *a: getattr(ops, name)(*a))
        if second_record == "recorded":
            ctx.record_step("second")
        else:
            ctx._steps.append({"step_name": "second"})
        ctx.flush_sync()
        assert ops.seen == (expected * 2 if where == "subclass" else expected)
        if where == "class":
            monkeypatch.undo()  # the own operation again, at the flush of the exit
    second_flush = client.kwargs_of("record_steps_sync")[1]
    replaced = name == "_build_conversation_state"
    assert [s["step_name"] for s in second_flush["steps"]] == ["second"]
    assert second_flush["conversation_state"] == ({"replaced": True} if replaced else None)


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("replaced_by, checked", [
    ("record_scores_sync", [{"n": "calls"}, {"n": "steps"}]),
    ("record_steps_sync", [{"n": "steps"}]),
])
def test_a_verdict_check_replaced_during_the_flush_is_called_by_it(m, monkeypatch, where,
                                                                     replaced_by, checked):
    # The check is looked up for each response: a replacement made by a send of the same flush
    # is what checks the responses after it, also when the flush has run the module's own check
    # for an earlier response and nothing else changed the context since.
    seen, replacing = [], []

    def replace():
        if where == "instance":
            ctx._check_governance_response = seen.append
        else:
            monkeypatch.setattr(m.TelvorContext, "_check_governance_response",
                                lambda self, response: seen.append(response))

    answers = {"record_llm_calls_sync": {"n": "calls"}, "record_steps_sync": {"n": "steps"}}

    def answer(name):
        def result(kw):
            if replacing and name == replaced_by:
                replace()
            return answers.get(name)
        return result

    client = RecordingClient(results={name: answer(name) for name in (
        "record_scores_sync", "record_llm_calls_sync", "record_steps_sync")})
    with m.TelvorContext("agent", client=client) as ctx:
        for flush in range(3):  # the module's own check answers the first two
            replacing[:] = [True] if flush == 2 else []
            ctx._scores.append({"name": "quality"})
            ctx._llm_calls.append({"model": "m"})
            ctx._steps.append({"step_name": "s"})
            ctx.flush_sync()
        monkeypatch.undo()
        ctx._run_info = None  # the exit's own sends are not what this test looks at
    assert seen == checked


def _flush_once(m, form, client, caplog):
    """Fills all four buffers, flushes once in the given form and reports what came of it: the
    exception raised (or None), the client operations of the flush with their keyword names in
    order, the flush's warnings, and the context."""
    outcome = []

    def fill(ctx):
        ctx._llm_calls.append({"model": "m"})
        ctx.record_step("s")
        ctx._scores.append({"name": "quality"})
        client.calls.clear()

    def keep(error):
        outcome.append(error)

    async def main():
        async with m.TelvorContext("agent", client=client) as ctx:
            fill(ctx)
            try:
                assert await ctx.flush() is None
                keep(None)
            except BaseException as error:  # noqa: B902 - what left the flush is the result
                keep(error)
            sent = list(client.calls)
            ctx._run_info = None  # the exit's own sends are not what this test looks at
        return ctx, sent

    with caplog.at_level(logging.WARNING, "telvor_revuvar.context"):
        if form == "async":
            ctx, sent = asyncio.run(main())
        else:
            with m.TelvorContext("agent", client=client) as ctx:
                fill(ctx)
                try:
                    assert ctx.flush_sync() is None
                    keep(None)
                except BaseException as error:  # noqa: B902
                    keep(error)
                sent = list(client.calls)
                ctx._run_info = None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    return outcome[0], [(name, list(kw)) for name, kw in sent], warnings, ctx


_FLUSH_SENDS = [("record_scores", ["run_id", "scores"]), ("record_spans", ["run_id", "spans"]),
                ("record_llm_calls", ["run_id", "calls", "conversation_state"]),
                ("record_steps", ["run_id", "steps", "conversation_state"])]
_BLOCK = {"governance": {"action": "block", "reason": "too costly",
                         "evaluations": [{"policy_name": "budget", "action": "block"}]}}


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("results, raises, raised, sent, warning", [
    pytest.param({}, {}, None, 4, None, id="all sent"),
    pytest.param({"record_llm_calls": {"governance": {"action": "warn"}}}, {}, None, 4, None,
                 id="warn verdict"),
    pytest.param({}, {"record_scores": ConnectionError("down")}, None, 1,
                 "Incremental flush failed: down", id="score send fails"),
    pytest.param({}, {"record_spans": ConnectionError("down")}, None, 2,
                 "Incremental flush failed: down", id="span send fails"),
    pytest.param({"record_llm_calls": {"governance": "not a mapping"}}, {}, None, 3,
                 "Incremental flush failed: 'str' object has no attribute 'get'",
                 id="unreadable verdict"),
    pytest.param({"record_llm_calls": _BLOCK}, {}, PolicyViolationError, 3, None,
                 id="block verdict"),
    pytest.param({}, {"record_steps": PolicyViolationError("late")}, PolicyViolationError, 4,
                 None, id="policy violation from a send"),
    pytest.param({}, {"record_llm_calls": KeyboardInterrupt()}, KeyboardInterrupt, 3, None,
                 id="interrupt from a send"),
])
def test_flush_sends_in_order_within_one_guard(m, caplog, form, results, raises, raised, sent,
                                               warning):
    # Scores, spans, LLM calls, steps, each with its keywords in order; a failed send or verdict
    # check drops the batches not sent yet and is one warning, unless it is a policy violation or
    # no Exception at all, which leave the flush as they are.
    client = RecordingClient(results=results, raises=raises)
    error, calls, warnings, ctx = _flush_once(m, form, client, caplog)
    suffix = "_sync" if form == "sync" else ""
    assert calls == [(name + suffix, keys) for name, keys in _FLUSH_SENDS[:sent]]
    assert (type(error) if error else None) is raised
    assert warnings == ([warning] if warning else [])
    assert ctx._governance_blocked is (results.get("record_llm_calls") is _BLOCK)
    if ctx._governance_blocked:
        assert str(error) == "too costly" and ctx._governance_reason == "too costly"
        assert [r["name"] for r in ctx._governance_spans] == ["policy:budget"]
        assert ctx._governance_spans[0]["attributes"]["phase"] == "mid_execution"
    assert (ctx._llm_calls, ctx._steps, ctx._scores, ctx._spans) == ([], [], [], [])


@pytest.mark.parametrize("runner, suffix", FORMS)
def test_flush_takes_the_captured_spans_once(m, runner, suffix, library_tracer):
    client = RecordingClient()
    after_flush = []

    def body(ctx):
        with library_tracer.start_as_current_span("GET /orders"):
            pass
        assert [r["name"] for r in ctx._otel_spans] == ["GET /orders"]
        ctx.flush_sync()
        after_flush.append(list(ctx._otel_spans))
        ctx.flush_sync()  # nothing new: nothing is sent

    ctx = runner(m, client, body)
    assert after_flush == [[]] and ctx._otel_spans == []
    spans = [[s["name"] for s in kw["spans"]] for name, kw in client.calls
             if name.startswith("record_spans")]
    # The flush sends the captured span; the exit sends only its own root span record.
    assert spans == [["GET /orders"], ["agent.default"]]


def test_async_flush_uses_the_awaitable_client(m):
    client = RecordingClient(suspend=True)

    async def main():
        async with m.TelvorContext("agent", client=client) as ctx:
            ctx.record_step("s")
            await ctx.flush()
    asyncio.run(main())
    assert "record_steps" in client.names() and not any(n.endswith("_sync") for n in client.names())


@pytest.mark.parametrize("cancel_at", range(8))
def test_cancelling_async_with_at_each_await(m, caplog, cancel_at):
    client = RecordingClient(suspend=True)

    async def body():
        async with m.TelvorContext("agent", client=client) as ctx:
            ctx.record_step("s")
            await asyncio.sleep(0)

    async def main():
        task = asyncio.ensure_future(body())
        for _ in range(cancel_at):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "finished"

    with caplog.at_level(logging.WARNING, "telvor_revuvar.context"):
        outcome = asyncio.run(main())
    assert outcome in ("cancelled", "finished")
    # A cancelled body ends like any other exception; no send fails and nothing is swallowed.
    assert not [r for r in caplog.records if r.getMessage().startswith("Failed to flush")]
    if outcome == "finished":
        assert client.names()[-1] == "complete_run"


def _reversed_state(ctx):
    state = dict(vars(ctx))
    ctx.__dict__.clear()
    ctx.__dict__.update(reversed(list(state.items())))


def _state_moved_to_the_end(ctx):
    for name in ("agent_name", "_run_info", "_steps", "_log_steps", "_spans"):
        value = ctx.__dict__.pop(name)
        ctx.__dict__[name] = value


def _extra_entries_first(ctx):
    state = dict(vars(ctx))
    ctx.__dict__.clear()
    ctx.__dict__.update({f"extra{i}": i for i in range(5)})
    ctx.__dict__.update(state)


def _sent(client):
    varying = {"duration_ms", "start_offset_ms", "timestamp", "trace_id", "root_span_id"}
    def scrub(value):
        if isinstance(value, dict):
            return {k: "<varies>" if k in varying else scrub(v) for k, v in value.items()}
        if isinstance(value, list):
            return [scrub(v) for v in value]
        return value
    return [(name, list(kw), scrub(kw)) for name, kw in client.calls]


@pytest.mark.parametrize("rearrange", [_reversed_state, _state_moved_to_the_end,
                                       _extra_entries_first])
def test_a_run_whose_state_sits_elsewhere_in_its_dictionary(m, rearrange):
    # State reads try the position every new context has first; a dictionary laid out otherwise
    # is read as usual, with the same results.
    def run(client, change):
        ctx = m.TelvorContext("agent", client=client, inputs={"q": 1})
        change(ctx)
        with ctx:
            steps_and_result(ctx)
            ctx.record_score("quality", 0.5)
        return ctx

    expected, client = RecordingClient(), RecordingClient()
    run(expected, lambda ctx: None)
    ctx = run(client, rearrange)
    assert _sent(client) == _sent(expected)
    assert ctx._step_counter == 2 and ctx.run_id == "run-1"
