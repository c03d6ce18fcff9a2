"""Decision, reasoning and retry recording: typed steps, span records, tracing spans, the
decision record and its confidence score, and the reasoning depth."""

import logging

import pytest

from conftest import RecordingClient, replace_starters
from telvor_revuvar.types import RunInfo


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def starters(m, monkeypatch):
    """Replaces the three starters; records (starter, keywords, span calls)."""
    return replace_starters(m, monkeypatch, "start_decision_span", "start_reasoning_span",
                            "start_retry_span")


# --- decisions --------------------------------------------------------------------------------

def test_decision_records(ctx, starters):
    options = ["a", "b", "c"]
    ctx.record_step("plan")
    ctx.record_decision(name="route", options=options, chosen="b", reasoning="cheapest",
                        confidence=0.91237, instrumentation_type="auto")
    assert ctx._steps[-1] == {
        "step_name": "decision:route",
        "output": {"_kind": "decision", "name": "route", "chosen": "b", "confidence": 0.91237},
        "position": 2,
    }
    assert ctx._spans[-1] == {
        "name": "route", "kind": "decision", "status": "ok", "duration_ms": None, "position": 2,
        "start_offset_ms": 0, "parent_position": 1,
        "attributes": {"instrumentation_source": "auto", "confidence": 0.91237},
        "input_data": {"options": options, "reasoning": "cheapest"},
        "output_data": {"chosen": "b", "confidence": 0.91237},
    }
    assert ctx._spans[-1]["input_data"]["options"] is options
    assert ctx._decisions_buffer == [{"decision": "route", "explanation": "cheapest",
                                      "alternatives": options, "confidence": 0.91237}]
    assert ctx._scores == [{"name": "decision_confidence:route", "data_type": "numeric",
                            "comment": "Chose 'b' from 3 options", "numeric_value": 0.9124}]
    assert starters == [("start_decision_span",
                         [("decision_name", "route"), ("options", options), ("chosen", "b")],
                         ["end"])]


def test_decision_without_confidence(ctx):
    ctx.record_decision(name="d", options=[], chosen="x")
    assert ctx._steps[0]["output"]["confidence"] is None
    assert ctx._spans[0]["attributes"] == {"instrumentation_source": "manual"}
    assert ctx._spans[0]["output_data"]["confidence"] is None
    assert ctx._decisions_buffer[0]["confidence"] is None
    assert ctx._scores == []


@pytest.mark.parametrize("confidence, stored, scored", [(1, 1.0, 1.0), (0, 0.0, 0.0), (0.12345, 0.12345, round(0.12345, 4))])
def test_confidence_is_a_float_and_zero_counts(ctx, confidence, stored, scored):
    ctx.record_decision(name="d", options=["x"], chosen="x", confidence=confidence)
    for value in (ctx._steps[0]["output"]["confidence"], ctx._spans[0]["attributes"]["confidence"],
                  ctx._decisions_buffer[0]["confidence"]):
        assert type(value) is float and value == stored
    assert ctx._scores[0]["numeric_value"] == scored


METADATA = {
    "overrides confidence in place": (
        {"confidence": "high", "model": "m"}, 0.5,
        [("instrumentation_source", "manual"), ("confidence", "high"), ("model", "m")]),
    "overrides the source": ({"instrumentation_source": "llm"}, None, [("instrumentation_source", "llm")]),
    "empty": ({}, None, [("instrumentation_source", "manual")]),
}


@pytest.mark.parametrize("metadata, confidence, expected", METADATA.values(), ids=METADATA.keys())
def test_metadata_merges_into_the_attributes(ctx, metadata, confidence, expected):
    ctx.record_decision(name="d", options=[], chosen="x", confidence=confidence, metadata=metadata)
    assert list(ctx._spans[0]["attributes"].items()) == expected
    if confidence is not None:
        assert ctx._spans[0]["output_data"]["confidence"] == confidence


def test_failing_decision_starter_still_records_buffer_and_score(m, ctx, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("tracer down")
    monkeypatch.setattr(m, "start_decision_span", broken)
    ctx.record_decision(name="d", options=["x"], chosen="x", confidence=0.5)
    assert len(ctx._decisions_buffer) == 1 and len(ctx._scores) == 1


@pytest.mark.parametrize("kwargs", [
    {"name": "d", "options": ("a",), "chosen": "a"},
    {"name": "d", "options": [], "chosen": None},
    {"name": "d", "options": [], "chosen": "a", "confidence": "high"},
    {"name": "d", "options": [], "chosen": "a", "metadata": []},
    {"options": [], "chosen": "a"},
])
def test_decision_refused_arguments(ctx, kwargs):
    with pytest.raises(TypeError):
        ctx.record_decision(**kwargs)
    assert ctx._step_counter == 0 and ctx._decisions_buffer == []


# --- reasoning --------------------------------------------------------------------------------

def test_reasoning_records(ctx, starters):
    thought, evidence = "t" * 500, ["doc 1"]
    ctx.record_reasoning(step="reflect", thought=thought, evidence=evidence, conclusion="go")
    ctx.record_reasoning(step="again", thought="short")
    first, second = ctx._steps
    assert first == {"step_name": "reasoning:reflect", "position": 1,
                     "output": {"_kind": "reasoning", "thought": "t" * 200, "conclusion": "go"}}
    assert second["output"] == {"_kind": "reasoning", "thought": "short", "conclusion": ""}
    record = ctx._spans[0]
    assert (record["name"], record["kind"], record["status"], record["attributes"]) == (
        "reflect", "reasoning", "ok", {})
    assert record["input_data"] == {"thought": thought, "evidence": evidence}
    assert record["input_data"]["evidence"] is evidence
    assert record["output_data"] == {"conclusion": "go"}
    assert ctx._spans[1]["input_data"]["evidence"] == [] and ctx._spans[1]["output_data"] is None
    assert ctx._reasoning_depth == 2
    assert [(s[0], s[1]) for s in starters] == [
        ("start_reasoning_span", [("step_name", "reflect")]),
        ("start_reasoning_span", [("step_name", "again")])]


def test_thought_is_cut_by_characters(ctx):
    ctx.record_reasoning(step="s", thought="ü" * 250)
    assert ctx._steps[0]["output"]["thought"] == "ü" * 200


@pytest.mark.parametrize("kwargs", [{"step": "s"}, {"step": "s", "thought": "t", "evidence": "e"}])
def test_reasoning_refused_arguments(ctx, kwargs):
    with pytest.raises(TypeError):
        ctx.record_reasoning(**kwargs)
    assert ctx._reasoning_depth == 0 and ctx._step_counter == 0


# --- retries ----------------------------------------------------------------------------------

def test_retry_with_fallback_and_error(ctx, starters):
    ctx.record_retry(attempt=2.7, reason="rate limited", strategy="fallback",
                     original_error="429", fallback_to="gpt-4o-mini", max_attempts=0)
    assert ctx._steps[0] == {
        "step_name": "retry:fallback", "position": 1,
        "output": {"_kind": "retry", "attempt": 2, "reason": "rate limited",
                   "strategy": "fallback", "fallback_to": "gpt-4o-mini"},
    }
    record = ctx._spans[0]
    assert (record["name"], record["kind"], record["status"]) == ("fallback:2", "retry", "error")
    assert list(record["attributes"].items()) == [
        ("attempt", 2), ("strategy", "fallback"), ("max_attempts", 0), ("fallback_to", "gpt-4o-mini")]
    assert record["input_data"] == {"reason": "rate limited", "original_error": "429"}
    assert record["output_data"] == {"fallback_to": "gpt-4o-mini"}
    assert starters == [("start_retry_span", [("attempt", 2), ("strategy", "fallback")],
                         [("error.message", "429"), "end"])]


def test_plain_retry(ctx, starters):
    ctx.record_retry(attempt=1, reason="flaky")
    record = ctx._spans[0]
    assert (record["name"], record["status"], record["output_data"]) == ("retry:1", "ok", None)
    assert list(record["attributes"].items()) == [("attempt", 1), ("strategy", "retry")]
    assert starters[0][2] == ["end"]


@pytest.mark.parametrize("extra, attributes", [
    ({"max_attempts": 5}, [("attempt", 1), ("strategy", "retry"), ("max_attempts", 5)]),
    ({"fallback_to": "small"}, [("attempt", 1), ("strategy", "retry"), ("fallback_to", "small")]),
    ({"max_attempts": None, "fallback_to": ""}, [("attempt", 1), ("strategy", "retry")]),
], ids=["limit only", "fallback only", "neither"])
def test_retry_attributes_hold_only_the_optional_keys_given(ctx, extra, attributes):
    ctx.record_retry(attempt=1, reason="flaky", **extra)
    assert list(ctx._spans[0]["attributes"].items()) == attributes


@pytest.mark.parametrize("attempt, name", [
    (0, "retry:0"), (-3, "retry:-3"), (True, "retry:1"), (2**63 - 1, f"retry:{2**63 - 1}"),
    (-2**63, f"retry:{-2**63}"), (2**70, f"retry:{2**70}"), (7.9, "retry:7"),
], ids=["zero", "negative", "boolean", "largest 64-bit", "smallest 64-bit", "beyond 64 bits",
        "float"])
def test_retry_span_name_writes_the_attempt_as_str_does(ctx, attempt, name):
    ctx.record_retry(attempt=attempt, reason="r")
    assert ctx._spans[0]["name"] == name


@pytest.mark.parametrize("kwargs", [{"attempt": "2", "reason": "r"}, {"attempt": None, "reason": "r"},
                                    {"attempt": 1, "reason": "r", "max_attempts": "3"}])
def test_retry_refused_arguments(ctx, kwargs):
    with pytest.raises(TypeError):
        ctx.record_retry(**kwargs)


# --- shared behaviour -------------------------------------------------------------------------

RECORDERS = {
    "decision": lambda ctx: ctx.record_decision(name="d", options=[], chosen="x", confidence=0.5),
    "reasoning": lambda ctx: ctx.record_reasoning(step="s", thought="t"),
    "retry": lambda ctx: ctx.record_retry(attempt=1, reason="r"),
}


@pytest.mark.parametrize("record", RECORDERS.values(), ids=RECORDERS.keys())
def test_no_governance_check_and_no_log_line(m, caplog, record):
    client = RecordingClient(results={"record_steps": {"governance": {"action": "block"}}})
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    with caplog.at_level(logging.DEBUG, "telvor_revuvar.context"):
        record(ctx)
    assert client.calls == [] and not caplog.records


@pytest.mark.parametrize("record", RECORDERS.values(), ids=RECORDERS.keys())
def test_real_tracing_span_is_ended(ctx, otel_spans, record):
    record(ctx)
    assert len(otel_spans.get_finished_spans()) == 1


@pytest.mark.parametrize("record", RECORDERS.values(), ids=RECORDERS.keys())
def test_step_and_span_share_a_position(ctx, record):
    ctx.record_tool_call(name="before")
    record(ctx)
    assert ctx._steps[-1]["position"] == ctx._spans[-1]["position"] == 2
