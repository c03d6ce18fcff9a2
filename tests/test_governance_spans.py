"""Governance tracing spans of pre-execution evaluations; tags and metadata on the agent span."""

import json

import pytest

from telvor_revuvar.types import RunInfo


@pytest.fixture
def ctx(m, client):
    ctx = m.TelvorContext("support", client=client)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._pre_execution_evaluations = []
    yield ctx
    ctx._detach_otel_context()


def _governance(exporter):
    return [s for s in exporter.get_finished_spans() if s.name.startswith("governance:")]


def _policy_attrs(span):
    keys = ("telvor.policy.name", "telvor.policy.action", "telvor.policy.category",
            "telvor.policy.reason")
    return {k: span.attributes[k] for k in keys if k in span.attributes}


@pytest.mark.parametrize(
    "evaluations, expected",
    [
        pytest.param([], [], id="empty"),
        pytest.param([{"action": "allow", "policy_name": "p"}, {"policy_name": "q"}], [],
                     id="allow-or-missing-action"),
        pytest.param(
            [{"action": "warn"}],
            [{"telvor.policy.name": "unknown", "telvor.policy.action": "warn",
              "telvor.policy.category": ""}],
            id="defaults",
        ),
        pytest.param(
            [{"action": "block", "policy_name": "pii", "category": "privacy", "reason": ""}],
            [{"telvor.policy.name": "pii", "telvor.policy.action": "block",
              "telvor.policy.category": "privacy"}],
            id="empty-reason-not-set",
        ),
        pytest.param(
            [{"action": "allow", "policy_name": "a"},
             {"action": "block", "policy_name": "pii", "category": "privacy", "reason": "SSN"}],
            [{"telvor.policy.name": "pii", "telvor.policy.action": "block",
              "telvor.policy.category": "privacy", "telvor.policy.reason": "SSN"}],
            id="with-reason",
        ),
    ],
)
def test_governance_spans(ctx, otel_spans, evaluations, expected):
    ctx._pre_execution_evaluations = evaluations
    ctx._emit_governance_otel_spans()
    assert [_policy_attrs(s) for s in _governance(otel_spans)] == expected


def test_governance_spans_are_children_of_the_agent_span(ctx, otel_spans):
    ctx._create_otel_span()
    ctx._pre_execution_evaluations = [{"action": "warn", "policy_name": "a"},
                                      {"action": "block", "policy_name": "b"}]
    ctx._emit_governance_otel_spans()
    agent = ctx._span.get_span_context()
    spans = _governance(otel_spans)
    assert [s.name for s in spans] == ["governance:a", "governance:b"]
    assert all(s.parent.span_id == agent.span_id and s.context.trace_id == agent.trace_id
               for s in spans)


def test_failed_governance_span_does_not_stop_the_next(m, ctx, otel_spans, monkeypatch):
    real = m.start_governance_span
    calls = []

    def first_fails(**kwargs):
        calls.append(kwargs)
        if len(calls) == 1:
            raise RuntimeError("exporter down")
        return real(**kwargs)

    monkeypatch.setattr(m, "start_governance_span", first_fails)
    ctx._pre_execution_evaluations = [{"action": "warn", "policy_name": "a"},
                                      {"action": "block", "policy_name": "b", "category": "c"}]
    ctx._emit_governance_otel_spans()
    assert [list(kw.items()) for kw in calls] == [
        [("policy_name", "a"), ("action", "warn"), ("category", "")],
        [("policy_name", "b"), ("action", "block"), ("category", "c")],
    ]
    assert [s.name for s in _governance(otel_spans)] == ["governance:b"]


def test_malformed_evaluation_list_reaches_the_caller(ctx):
    ctx._pre_execution_evaluations = ["not a mapping"]
    with pytest.raises(AttributeError):
        ctx._emit_governance_otel_spans()


def test_tags_and_metadata_reach_the_agent_span(ctx, otel_spans):
    ctx._create_otel_span()
    ctx.set_tag("user_id", "u_0")
    ctx.set_tag(key="user_id", value="u_123")
    meta = {"tier": "gold", "seats": 3}
    ctx.set_metadata("account", meta)
    ctx.set_metadata("region", "eu")
    ctx._end_otel_span(None, None)

    assert ctx._tags == {"user_id": "u_123"}
    assert ctx._metadata_kv["account"] is meta
    [agent] = [s for s in otel_spans.get_finished_spans() if s.name.startswith("agent:")]
    attrs = agent.attributes
    assert attrs["telvor.tag.user_id"] == "u_123"
    assert json.loads(attrs["telvor.meta.account"]) == meta
    assert attrs["telvor.meta.region"] == "eu"


def test_before_entry_values_are_only_stored(ctx, otel_spans):
    ctx.set_tag("team", "search")
    ctx.set_metadata("build", 12)
    ctx._create_otel_span()
    ctx._end_otel_span(None, None)
    attrs = otel_spans.get_finished_spans()[0].attributes
    assert ctx._tags == {"team": "search"} and ctx._metadata_kv == {"build": 12}
    assert not any(k.startswith(("telvor.tag.", "telvor.meta.")) for k in attrs)


def test_noop_span_only_stores(m, ctx):
    ctx._span = m.NoOpSpan()
    ctx.set_tag("a", "b")
    ctx.set_metadata("c", [1])
    assert ctx._tags == {"a": "b"} and ctx._metadata_kv == {"c": [1]}


def test_failing_span_attribute_is_absorbed(ctx):
    class Failing:
        def set_attribute(self, key, value):
            raise RuntimeError("span ended badly")

    ctx._span = Failing()
    ctx.set_tag("a", "b")
    ctx.set_metadata("c", {"d": 1})
    assert ctx._tags == {"a": "b"} and ctx._metadata_kv == {"c": {"d": 1}}


@pytest.mark.parametrize("args", [("n", 5), (5, "v"), ("n", None)])
def test_tag_types_are_refused_before_storing(ctx, args):
    with pytest.raises(TypeError, match="Argument '(key|value)' has incorrect type"):
        ctx.set_tag(*args)
    assert ctx._tags == {}
