"""Blocked runs (recorded, then always raised) and the explicit policy checks."""

import asyncio
import logging

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import PolicyCheckResult, RunInfo

LOGGER = "telvor_revuvar.context"
DEBUG_FORMAT = "Failed to record blocked run for agent=%s: %s"


def _start_run_kwargs(self, parent_workflow_id, root_workflow_id):
    # Stand-in with the lifecycle's contract, for branches where it is not built yet.
    for value in (parent_workflow_id, root_workflow_id):
        if type(value) is not str:
            raise TypeError(f"expected str, got {type(value).__name__}")
    return {
        "agent_name": self.agent_name, "workflow_name": self.workflow_name,
        "inputs": self.inputs, "metadata": self.metadata, "user_id": self.user_id,
        "user_group": self.user_group, "session_id": self.session_id,
        "parent_workflow_id": parent_workflow_id, "root_workflow_id": root_workflow_id,
        "pre_execution_evaluations": self._pre_execution_evaluations or None,
    }


@pytest.fixture(autouse=True)
def start_run_kwargs(monkeypatch):
    if not hasattr(TelvorContext, "_start_run_kwargs"):
        monkeypatch.setattr(TelvorContext, "_start_run_kwargs", _start_run_kwargs, raising=False)


def make_ctx(**client_options):
    ctx = TelvorContext("agent", "wf", inputs={"q": 1}, client=RecordingClient(**client_options))
    ctx._pre_execution_evaluations = [{"policy_name": "p", "action": "block"}]
    return ctx


@pytest.fixture(params=["async", "sync"])
def record_blocked(request):
    """Runs the coroutine form (awaited) or the synchronous twin, returning what it raised."""

    def run(ctx, policy, parent="", root=""):
        with pytest.raises(BaseException) as raised:
            if request.param == "async":
                asyncio.run(ctx._record_blocked_and_raise(policy, parent, root))
            else:
                ctx._record_blocked_and_raise_sync(policy, parent, root)
        return raised.value

    run.suffix = "" if request.param == "async" else "_sync"
    return run


POLICY = PolicyCheckResult(blocked=True, reason="budget exceeded")


class TestBlockedRun:
    def test_a_started_run_is_completed_as_blocked_and_the_block_raised(self, record_blocked):
        ctx = make_ctx(results={"start_run": RunInfo(run_id="run-9", workflow_id="wf-9")})
        error = record_blocked(ctx, POLICY, "wf-parent", "wf-root")

        assert type(error) is PolicyViolationError
        assert error.args == ("budget exceeded",) and error.policy_result is POLICY
        s = record_blocked.suffix
        (start, start_kw), (complete, complete_kw) = ctx.client.calls
        assert (start, complete) == ("start_run" + s, "complete_run" + s)
        assert start_kw == _start_run_kwargs(ctx, "wf-parent", "wf-root")
        assert list(start_kw) == list(_start_run_kwargs(ctx, "", ""))
        assert list(complete_kw.items()) == [
            ("run_id", "run-9"), ("status", "blocked"),
            ("error", "Policy violation: budget exceeded"),
            ("result", {"blocked_by": "budget exceeded"}),
        ]
        assert ctx._run_info is None

    @pytest.mark.parametrize("started", [None, RunInfo(run_id="", workflow_id="wf"), 0])
    def test_no_completion_without_a_run_id(self, record_blocked, caplog, started):
        ctx = make_ctx(results={"start_run": started})
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            error = record_blocked(ctx, POLICY)
        assert type(error) is PolicyViolationError
        assert ctx.client.names() == ["start_run" + record_blocked.suffix]
        assert caplog.records == []

    @pytest.mark.parametrize(
        "raises, sent",
        [
            pytest.param({"start_run": ConnectionError("down")}, ["start_run"], id="start"),
            pytest.param({"complete_run": ConnectionError("down")}, ["start_run", "complete_run"],
                         id="complete"),
            pytest.param({"start_run": PolicyViolationError("client block")}, ["start_run"],
                         id="client-block"),
        ],
    )
    def test_a_failed_record_is_logged_with_its_exception(self, record_blocked, caplog, raises,
                                                          sent):
        ctx = make_ctx(raises=raises)
        (caught,) = raises.values()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            error = record_blocked(ctx, POLICY)

        assert type(error) is PolicyViolationError and error is not caught
        assert error.policy_result is POLICY
        assert ctx.client.names() == [name + record_blocked.suffix for name in sent]
        (record,) = caplog.records
        assert record.levelno == logging.DEBUG
        assert (record.msg, record.args) == (DEBUG_FORMAT, ("agent", "budget exceeded"))
        assert record.exc_info[1] is caught
        assert "NoneType: None" not in caplog.text

    def test_a_workflow_id_that_is_not_text_is_refused_inside_the_guard(self, record_blocked,
                                                                        caplog):
        ctx = make_ctx()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            error = record_blocked(ctx, POLICY, None, "")
        assert type(error) is PolicyViolationError and ctx.client.calls == []
        assert isinstance(caplog.records[0].exc_info[1], TypeError)

    def test_a_none_reason(self, record_blocked):
        ctx = make_ctx()
        error = record_blocked(ctx, PolicyCheckResult(blocked=True, reason=None))
        complete_kw = ctx.client.calls[1][1]
        assert complete_kw["error"] == "Policy violation: None"
        assert complete_kw["result"] == {"blocked_by": None}
        assert error.reason is None

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, asyncio.CancelledError])
    def test_interrupts_pass_without_log_or_block(self, record_blocked, caplog, interrupt):
        error = interrupt()
        ctx = make_ctx(raises={"start_run": error})
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            raised = record_blocked(ctx, POLICY)
        assert raised is error and caplog.records == []

    def test_arguments_are_required_and_bound_at_the_call(self):
        ctx = make_ctx()
        with pytest.raises(TypeError, match="root_workflow_id"):
            ctx._record_blocked_and_raise(POLICY, "")
        with pytest.raises(TypeError, match="root_workflow_id"):
            ctx._record_blocked_and_raise_sync(POLICY, "")
        assert ctx.client.calls == []


@pytest.fixture(params=["async", "sync"])
def check_policy(request):
    def run(ctx):
        if request.param == "async":
            return asyncio.run(ctx.check_policy())
        return ctx.check_policy_sync()

    run.suffix = "" if request.param == "async" else "_sync"
    return run


class TestCheckPolicy:
    def test_the_result_is_handed_back_unchanged_even_when_blocked(self, check_policy):
        verdict = PolicyCheckResult(blocked=True, reason="no")
        ctx = make_ctx(results={"check_policy": verdict})
        assert check_policy(ctx) is verdict
        assert ctx.client.calls == [("check_policy" + check_policy.suffix,
                                     {"agent_name": "agent", "workflow_name": "wf"})]
        assert ctx._governance_blocked is False and ctx._governance_spans == []

    def test_a_client_failure_reaches_the_caller_unchanged(self, check_policy):
        failure = PolicyViolationError("server block")
        ctx = make_ctx(raises={"check_policy": failure})
        with pytest.raises(PolicyViolationError) as raised:
            check_policy(ctx)
        assert raised.value is failure
        # With its traceback: it still runs through the client frame that raised it.
        assert "_answer" in [entry.name for entry in raised.traceback]
