"""The mid-execution governance check, verdict reading, the sticky block and the tool pre-check."""

import collections
import logging

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo

LOGGER = "telvor_revuvar.context"
SENDS = ["record_llm_calls_sync", "record_steps_sync"]


def make_ctx(client=None, governed=True, started=True):
    ctx = TelvorContext("agent", client=client or RecordingClient(),
                        mid_execution_governance=governed)
    if started:
        ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx


def with_conversation(ctx):
    ctx.update_conversation_state(user_turns=1, message_count=2)
    return ctx


def block(reason=None, evaluations=()):
    verdict = {"action": "block", "evaluations": list(evaluations)}
    if reason is not None:
        verdict["reason"] = reason
    return {"governance": verdict}


class _ListSubclass(list):
    pass


class TestWhatIsSent:
    def test_no_run_started_sends_nothing(self):
        ctx = with_conversation(make_ctx(started=False))
        ctx._llm_calls.append({"model": "m"})
        ctx._flush_and_check_governance()
        assert ctx.client.calls == [] and len(ctx._llm_calls) == 1

    def test_nothing_buffered_and_no_state_sends_nothing(self):
        ctx = make_ctx()
        ctx._flush_and_check_governance()
        assert ctx.client.calls == []

    def test_nothing_buffered_sends_the_synthetic_step_with_the_state(self):
        ctx = with_conversation(make_ctx())
        ctx._step_counter = 7
        ctx._flush_and_check_governance()
        assert ctx.client.calls == [("record_steps_sync", {
            "run_id": "run-1",
            "steps": [{"step_name": "__governance_check", "output": {}, "position": 7}],
            "conversation_state": ctx._build_conversation_state(),
        })]
        assert ctx._steps == [] and ctx._step_counter == 7

    def test_llm_calls_go_first_then_steps_with_one_state_object(self):
        ctx = with_conversation(make_ctx())
        calls = [{"model": "a"}, {"model": "b"}]
        ctx._llm_calls.extend(calls)
        ctx._steps.append({"step_name": "s", "output": {}, "position": 1})

        ctx._flush_and_check_governance()

        (name1, kw1), (name2, kw2) = ctx.client.calls
        assert [name1, name2] == SENDS
        assert list(kw1) == ["run_id", "calls", "conversation_state"] and kw1["calls"] == calls
        assert list(kw2) == ["run_id", "steps", "conversation_state"]
        assert kw1["conversation_state"] is kw2["conversation_state"]
        assert ctx._llm_calls == [] and ctx._steps == []

    def test_only_steps_buffered_sends_one_step_batch(self):
        ctx = with_conversation(make_ctx())
        ctx._steps.append({"step_name": "s", "output": {}, "position": 1})
        ctx._flush_and_check_governance()
        assert ctx.client.names() == ["record_steps_sync"]
        assert ctx.client.calls[0][1]["steps"][0]["step_name"] == "s"

    def test_llm_calls_alone_send_no_synthetic_step(self):
        ctx = with_conversation(make_ctx())
        ctx._llm_calls.append({"model": "a"})
        ctx._flush_and_check_governance()
        assert ctx.client.names() == ["record_llm_calls_sync"]

    @pytest.mark.parametrize("buffer_type", [list, _ListSubclass, collections.deque])
    def test_records_added_during_a_send_stay_buffered(self, buffer_type):
        ctx = make_ctx()
        ctx._llm_calls = buffer = buffer_type()
        late = {"model": "late"}

        def answer(kwargs):
            ctx._llm_calls.append(late)

        ctx.client.results["record_llm_calls"] = answer
        ctx._llm_calls.extend([{"model": "early"}, {"model": "early"}])
        ctx._flush_and_check_governance()
        assert ctx._llm_calls is buffer and list(buffer) == [late]

    def test_the_lock_is_free_during_sends_and_verdict_reading(self):
        ctx = make_ctx()
        seen = []

        def answer(kwargs):
            free = ctx._lock.acquire(blocking=False)
            if free:
                ctx._lock.release()
            seen.append(free)
            return {"governance": {"action": "warn", "evaluations": [{"policy_name": "p"}]}}

        ctx.client.results["record_llm_calls"] = answer
        ctx.client.results["record_steps"] = answer
        ctx._llm_calls.append({"model": "a"})
        ctx._steps.append({"step_name": "s", "output": {}, "position": 1})
        ctx._flush_and_check_governance()
        assert seen == [True, True] and len(ctx._governance_spans) == 2


def eval_names(ctx):
    return [(r["name"], r["status"], r["attributes"]["phase"]) for r in ctx._governance_spans]


class TestVerdicts:
    @pytest.mark.parametrize("response", [None, {}, 0, "", {"governance": {}}, {"other": 1}])
    def test_responses_without_a_verdict_change_nothing(self, response):
        ctx = make_ctx()
        ctx._check_governance_response(response)
        assert ctx._governance_spans == [] and ctx._governance_blocked is False

    def test_a_warning_records_its_evaluations_and_raises_nothing(self):
        ctx = make_ctx()
        ctx._check_governance_response({"governance": {"action": "warn", "evaluations": [
            {"policy_name": "pii", "action": "warn", "category": "privacy", "reason": "r",
             "duration_ms": 3},
            {"policy_name": "cost", "action": "allow"},
        ]}})
        assert eval_names(ctx) == [("policy:pii", "warn", "mid_execution"),
                                   ("policy:cost", "ok", "mid_execution")]
        assert ctx._governance_spans[0]["duration_ms"] == 3.0
        assert ctx._governance_spans[0]["attributes"]["priority"] == 100
        assert ctx._governance_blocked is False

    def test_evaluation_defaults_and_unreadable_elements(self):
        ctx = make_ctx()
        ctx._check_governance_response({"governance": {"evaluations": [
            {}, "not a mapping", {"policy_name": None}, {"policy_name": "last"},
        ]}})
        assert eval_names(ctx) == [("policy:unknown", "ok", "mid_execution"),
                                   ("policy:last", "ok", "mid_execution")]
        assert ctx._governance_spans[0]["attributes"]["category"] == ""

    def test_a_block_records_first_then_raises_and_sticks(self):
        ctx = make_ctx()
        with pytest.raises(PolicyViolationError) as err:
            ctx._check_governance_response(block(evaluations=[{"policy_name": "p",
                                                               "action": "block"}]))
        assert str(err.value) == "Policy violation" and err.value.args == ("Policy violation",)
        assert ctx._governance_blocked is True and ctx._governance_reason == "Policy violation"
        assert eval_names(ctx) == [("policy:p", "block", "mid_execution")]

    def test_a_later_block_replaces_the_reason(self):
        ctx = make_ctx()
        for reason in ["first", "second"]:
            with pytest.raises(PolicyViolationError):
                ctx._check_governance_response(block(reason))
        assert ctx._governance_reason == "second"

    def test_the_action_is_compared_exactly(self):
        ctx = make_ctx()
        ctx._check_governance_response({"governance": {"action": "BLOCK"}})
        assert ctx._governance_blocked is False

    @pytest.mark.parametrize(
        "response, error",
        [("ok", AttributeError), ({"governance": "x"}, AttributeError),
         ({"governance": {"evaluations": None}}, TypeError)],
    )
    def test_unreadable_responses_reach_the_caller(self, response, error):
        with pytest.raises(error):
            make_ctx()._check_governance_response(response)


class TestStickyBlock:
    def test_a_block_on_the_llm_send_leaves_the_steps_unsent(self):
        ctx = make_ctx(RecordingClient(results={"record_llm_calls": block("too costly")}))
        ctx._llm_calls.append({"model": "a"})
        step = {"step_name": "s", "output": {}, "position": 1}
        ctx._steps.append(step)
        with pytest.raises(PolicyViolationError, match="too costly"):
            ctx._flush_and_check_governance()
        assert ctx.client.names() == ["record_llm_calls_sync"]
        assert ctx._llm_calls == [] and ctx._steps == [step]

    def test_once_blocked_every_check_raises_before_sending(self):
        ctx = make_ctx(RecordingClient(results={"record_steps": block("no more")}))
        with pytest.raises(PolicyViolationError, match="no more"):
            ctx.record_step("first")
        sent = len(ctx.client.calls)

        with pytest.raises(PolicyViolationError, match="no more"):
            ctx.record_step("second")
        with pytest.raises(PolicyViolationError, match="no more"):
            ctx.record_delegation(delegate="helper")
        with pytest.raises(PolicyViolationError, match="no more"):
            ctx.check_tool_before_execution("shell")

        assert len(ctx.client.calls) == sent
        # Each recorder stored its record before the check raised.
        assert [s["step_name"] for s in ctx._steps] == ["second", "delegate:helper"]
        assert "shell" in ctx._tools_used_set

    def test_the_block_raises_even_before_a_run_starts(self):
        ctx = make_ctx(started=False)
        ctx._governance_blocked = True
        ctx._governance_reason = "stop"
        with pytest.raises(PolicyViolationError, match="stop"):
            ctx._flush_and_check_governance()


def send_error(name):
    return lambda ctx: ctx.client.raises.__setitem__(name, ConnectionError("connection refused"))


def unreadable_llm_response(ctx):
    ctx.client.results["record_llm_calls"] = "ok"


def failing_builder(ctx):
    def boom():
        raise ValueError("cannot build")
    ctx._build_conversation_state = boom


class TestFailures:
    @pytest.mark.parametrize(
        "arrange, message, llm_left, steps_left, sent",
        [
            pytest.param(send_error("record_llm_calls_sync"), "connection refused", 1, 1,
                         ["record_llm_calls_sync"], id="llm-send"),
            pytest.param(send_error("record_steps_sync"), "connection refused", 0, 1, SENDS,
                         id="step-send"),
            pytest.param(unreadable_llm_response,
                         "'str' object has no attribute 'get'", 0, 1,
                         ["record_llm_calls_sync"], id="unreadable-response"),
            pytest.param(failing_builder, "cannot build", 1, 1, [], id="builder"),
        ],
    )
    def test_ordinary_failures_are_logged_once_and_keep_unsent_records(
        self, caplog, arrange, message, llm_left, steps_left, sent
    ):
        ctx = make_ctx()
        ctx._llm_calls.append({"model": "a"})
        ctx._steps.append({"step_name": "s", "output": {}, "position": 1})
        arrange(ctx)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            assert ctx._flush_and_check_governance() is None
        assert [(r.levelno, r.getMessage(), r.exc_info) for r in caplog.records] == [
            (logging.WARNING, "Mid-execution governance flush failed: " + message, None)
        ]
        assert (len(ctx._llm_calls), len(ctx._steps)) == (llm_left, steps_left)
        assert ctx.client.names() == sent

    def test_a_failed_send_goes_out_with_the_next_check(self):
        ctx = make_ctx(RecordingClient(raises={"record_llm_calls_sync": ConnectionError("down")}))
        record = {"model": "a"}
        ctx._llm_calls.append(record)
        ctx._flush_and_check_governance()
        del ctx.client.raises["record_llm_calls_sync"]
        ctx._flush_and_check_governance()
        assert ctx.client.kwargs_of("record_llm_calls_sync")[1]["calls"] == [record]
        assert ctx._llm_calls == []

    @pytest.mark.parametrize("make_error", [lambda: PolicyViolationError("client says no"),
                                            KeyboardInterrupt])
    def test_block_errors_and_interrupts_pass_unchanged(self, caplog, make_error):
        error = make_error()
        ctx = make_ctx(RecordingClient(raises={"record_llm_calls_sync": error}))
        ctx._llm_calls.append({"model": "a"})
        with pytest.raises(type(error)) as raised:
            ctx._flush_and_check_governance()
        assert raised.value is error
        assert len(ctx._llm_calls) == 1 and caplog.records == []


class TestToolPreCheck:
    @pytest.mark.parametrize("governed, started", [(False, True), (True, False)])
    def test_it_does_nothing_unless_governed_and_started(self, governed, started):
        ctx = with_conversation(make_ctx(governed=governed, started=started))
        ctx.check_tool_before_execution("search")
        assert ctx._tools_used_set == set() and ctx.client.calls == []

    def test_it_records_the_tool_and_checks(self):
        ctx = make_ctx()
        ctx.check_tool_before_execution(tool_name="search")
        ctx.check_tool_before_execution("search")
        assert ctx._tools_used_set == {"search"}
        (name, kw), _ = ctx.client.calls
        assert name == "record_steps_sync" and kw["conversation_state"] == {
            "tools_used": ["search"]}

    def test_a_block_stops_the_tool(self):
        ctx = make_ctx(RecordingClient(results={"record_steps": block("tool not allowed")}))
        with pytest.raises(PolicyViolationError, match="tool not allowed"):
            ctx.check_tool_before_execution("shell")

    @pytest.mark.parametrize("name", [None, 3])
    def test_a_name_that_is_not_text_is_refused(self, name):
        ctx = make_ctx()
        with pytest.raises(TypeError, match="tool_name"):
            ctx.check_tool_before_execution(name)
        assert ctx._tools_used_set == set()
