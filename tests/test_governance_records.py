"""Governance span records of policy checks and approvals, their tracing spans and events."""

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext
from telvor_revuvar.types import RunInfo


@pytest.fixture
def ctx():
    ctx = TelvorContext("agent", "wf", client=RecordingClient())
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx


def spans_of(exporter):
    return [(s.name, {k: v for k, v in s.attributes.items() if k != "telvor.span.kind"})
            for s in exporter.get_finished_spans()]


class TestPolicyCheck:
    def test_an_allow_is_stored_and_not_traced(self, ctx, otel_spans):
        ctx._step_counter = 3
        ctx.record_policy_check(policy_name="budget", action="allow")
        assert ctx._governance_spans == [{
            "name": "policy:budget", "kind": "governance", "status": "ok", "duration_ms": None,
            "position": 3,
            "attributes": {"policy_name": "budget", "category": "", "action": "allow",
                           "priority": 100, "phase": "pre_execution"},
            "input_data": {"phase": "pre_execution"}, "output_data": {"action": "allow"},
        }]
        assert list(ctx._governance_spans[0]) == [
            "name", "kind", "status", "duration_ms", "position", "attributes", "input_data",
            "output_data"]
        assert otel_spans.get_finished_spans() == ()
        assert ctx.client.calls == []

    @pytest.mark.parametrize(
        "reason, output, span_attrs",
        [("over budget", {"action": "block", "reason": "over budget"},
          {"telvor.policy.reason": "over budget"}),
         ("", {"action": "block"}, {})],
    )
    def test_another_action_is_traced(self, ctx, otel_spans, reason, output, span_attrs):
        ctx.record_policy_check(policy_name="budget", action="block", category="cost",
                                reason=reason, duration_ms=12)
        (record,) = ctx._governance_spans
        assert (record["status"], record["duration_ms"], record["output_data"]) == (
            "block", 12.0, output)
        assert spans_of(otel_spans) == [("governance:budget", {
            "telvor.policy.name": "budget", "telvor.policy.action": "block",
            "telvor.policy.category": "cost", **span_attrs})]

    def test_numbers_are_converted(self, ctx):
        ctx.record_policy_check(policy_name="p", action="allow", priority=2.9, duration_ms=0)
        (record,) = ctx._governance_spans
        assert record["attributes"]["priority"] == 2 and record["duration_ms"] is None

    @pytest.mark.parametrize(
        "call",
        [lambda c: c.record_policy_check("p", "allow"),
         lambda c: c.record_policy_check(policy_name=None, action="allow"),
         lambda c: c.record_policy_check(policy_name="p", action="allow", priority="high"),
         lambda c: c.record_approval_request(action_type="x", approvers=("a",)),
         lambda c: c.record_approval_response(action_type="x", decision="approved",
                                              elapsed_seconds="2")],
    )
    def test_refused_arguments_store_nothing(self, ctx, call):
        with pytest.raises(TypeError):
            call(ctx)
        assert ctx._governance_spans == [] and ctx.client.calls == []


class TestApprovalRequest:
    def test_record_span_and_event(self, ctx, otel_spans):
        approvers = ["ops@example.test"]
        ctx.record_approval_request(action_type="delete", approvers=approvers,
                                    timeout_minutes=5, reason="destructive",
                                    metadata={"ticket": "T-1"})
        (record,) = ctx._governance_spans
        assert record == {
            "name": "approval:request:delete", "kind": "governance", "status": "pending",
            "duration_ms": None, "position": 0,
            "attributes": {"approval.action_type": "delete", "approval.phase": "request"},
            "input_data": {"action_type": "delete", "approvers": approvers},
            "output_data": {"event": "approval_requested", "reason": "destructive"},
        }
        assert record["input_data"]["approvers"] is approvers
        assert spans_of(otel_spans) == [("governance:approval:delete", {
            "telvor.policy.name": "approval:delete", "telvor.policy.action": "approval_requested",
            "telvor.policy.category": "approval", "telvor.approval.reason": "destructive",
            "telvor.approval.action_type": "delete"})]
        assert ctx.client.events == [{
            "workflow_id": "wf-1", "agent_name": "agent", "workflow_name": "wf",
            "event": "approval_requested",
            "metadata": {"action_type": "delete", "approvers": approvers,
                         "timeout_minutes": 5.0, "ticket": "T-1"},
        }]
        assert list(ctx.client.events[0]) == [
            "workflow_id", "agent_name", "workflow_name", "event", "metadata"]

    @pytest.mark.parametrize(
        "kwargs, metadata",
        [({}, {"action_type": "x", "approvers": []}),
         ({"approvers": [], "timeout_minutes": 0}, {"action_type": "x", "approvers": [],
                                                    "timeout_minutes": 0.0}),
         ({"metadata": {"approvers": "all", "extra": 1}},
          {"action_type": "x", "approvers": "all", "extra": 1})],
    )
    def test_event_metadata(self, ctx, kwargs, metadata):
        ctx.record_approval_request(action_type="x", **kwargs)
        event_metadata = ctx.client.events[0]["metadata"]
        assert list(event_metadata.items()) == list(metadata.items())
        assert ctx._governance_spans[0]["input_data"]["approvers"] == kwargs.get("approvers", [])

    @pytest.mark.parametrize("run_info, client", [(None, RecordingClient()), ("started", None)])
    def test_no_event_before_the_run_or_without_a_client(self, ctx, otel_spans, run_info, client):
        if run_info is None:
            ctx._run_info = None
        sent_to = ctx.client
        if client is None:
            ctx.client = 0
        ctx.record_approval_request(action_type="delete")
        assert len(ctx._governance_spans) == 1 and len(otel_spans.get_finished_spans()) == 1
        assert sent_to.calls == []


class TestApprovalResponse:
    def test_approved(self, ctx, otel_spans):
        ctx.record_approval_response(action_type="delete", decision="approved",
                                     elapsed_seconds=2.0)
        (record,) = ctx._governance_spans
        event = ctx.client.events[0]
        assert (record["name"], record["status"], record["duration_ms"]) == (
            "approval:approved:delete", "ok", 2000.0)
        assert record["attributes"] == {"approval.action_type": "delete",
                                        "approval.phase": "approved"}
        assert record["input_data"] == {"action_type": "delete"}
        assert event["event"] == "approval_granted"
        assert event["metadata"] == {"action_type": "delete", "decision": "approved",
                                     "elapsed_seconds": 2.0}
        assert record["output_data"] is event["metadata"]
        assert spans_of(otel_spans) == [("governance:approval:delete", {
            "telvor.policy.name": "approval:delete", "telvor.policy.action": "approval_granted",
            "telvor.policy.category": "approval", "telvor.approval.action_type": "delete",
            "telvor.approval.phase": "approved", "telvor.approval.elapsed_seconds": 2.0})]

    @pytest.mark.parametrize(
        "decision, status, event",
        [("denied", "denied", "approval_denied"), ("timeout", "timeout", "approval_timeout"),
         ("pending", "pending", "approval_pending"), ("", "", "approval_")],
    )
    def test_decisions(self, ctx, decision, status, event):
        ctx.record_approval_response(action_type="x", decision=decision)
        assert ctx._governance_spans[0]["status"] == status
        assert ctx.client.events[0]["event"] == event

    def test_approver_and_zero_elapsed(self, ctx, otel_spans):
        ctx.record_approval_response(action_type="x", decision="denied", approver="ana",
                                     elapsed_seconds=0)
        assert ctx._governance_spans[0]["duration_ms"] is None
        assert list(ctx.client.events[0]["metadata"].items()) == [
            ("action_type", "x"), ("decision", "denied"), ("approver", "ana"),
            ("elapsed_seconds", 0.0)]
        attrs = spans_of(otel_spans)[0][1]
        assert attrs["telvor.approval.approver"] == "ana"
        assert attrs["telvor.approval.elapsed_seconds"] == 0.0

    def test_caller_metadata_replaces_in_place_but_not_the_record_fields(self, ctx):
        ctx.record_approval_response(action_type="x", decision="approved",
                                     metadata={"decision": "denied"})
        assert list(ctx.client.events[0]["metadata"].items()) == [
            ("action_type", "x"), ("decision", "denied")]
        record = ctx._governance_spans[0]
        assert (record["name"], record["status"], record["attributes"]["approval.phase"]) == (
            "approval:approved:x", "ok", "approved")


class TestPositionsAndFailures:
    def test_no_recorder_advances_the_counter(self, ctx):
        ctx._step_counter = 5
        ctx.record_policy_check(policy_name="p", action="warn")
        ctx.record_approval_request(action_type="x")
        ctx.record_approval_response(action_type="x", decision="approved")
        assert ctx._step_counter == 5
        assert [r["position"] for r in ctx._governance_spans] == [5, 5, 5]

    def test_failing_tracing_and_client_leave_the_records(self, ctx, m, monkeypatch):
        def broken_starter(**kwargs):
            raise RuntimeError("tracing down")

        monkeypatch.setattr(m, "start_governance_span", broken_starter)
        ctx.client.raises["record_events_sync"] = ConnectionError("down")
        assert ctx.record_policy_check(policy_name="p", action="block") is None
        assert ctx.record_approval_request(action_type="x") is None
        assert ctx.record_approval_response(action_type="x", decision="denied") is None
        assert len(ctx._governance_spans) == 3 and len(ctx.client.calls) == 2

    def test_an_interrupt_from_the_client_passes(self, ctx):
        ctx.client.raises["record_events_sync"] = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            ctx.record_approval_request(action_type="x")
        assert len(ctx._governance_spans) == 1
