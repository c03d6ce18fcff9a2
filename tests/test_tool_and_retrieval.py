"""Tool-call and retrieval recording: typed steps, span records, redaction of tool payloads,
score statistics, tracing spans, log lines, and the governance that follows each call."""

import functools
import logging
import operator

import pytest

from conftest import RecordingClient, replace_starters
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo

BLOCK = {"governance": {"action": "block", "reason": "tool misuse"}}


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


def governed(m, results=None, **options):
    """A context with mid-execution governance and a started run; its client answers as given."""
    client = RecordingClient(results=results)
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True, **options)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx, client


@pytest.fixture
def starters(m, monkeypatch):
    """Replaces the tool and retrieval starters; records (starter, keywords, span calls)."""
    return replace_starters(m, monkeypatch, "start_tool_span", "start_retrieval_span")


# --- tool calls -------------------------------------------------------------------------------

def test_tool_call_records(ctx):
    ctx.record_step("plan")
    ctx.record_tool_call(name="search", input={"q": "x"}, output="found", duration_ms=120.7,
                         status="failed", error="partial")
    assert ctx._steps[-1] == {
        "step_name": "tool:search",
        "output": {"_kind": "tool_call", "name": "search", "status": "failed", "error": "partial"},
        "position": 2,
    }
    record = ctx._spans[-1]
    assert record == {
        "name": "search", "kind": "tool", "status": "failed", "duration_ms": 120, "position": 2,
        "start_offset_ms": 0, "parent_position": 1,
        "attributes": {"tool_type": "function", "error": "partial"},
        "input_data": {"q": "x"}, "output_data": {"raw": "found"},
    }
    assert ctx._tools_used_set == {"search"}


# value given as input -> the span record's "input_data"
PAYLOAD_FORMS = {
    "default": (None, None),
    "empty text": ("", None),
    "text": ("q", {"raw": "q"}),
    "zero": (0, None),
    "number": (3, {"raw": 3}),
    "list": ([1], {"raw": [1]}),
    "empty list": ([], None),
    "mapping": ({"a": 1}, {"a": 1}),
    "empty mapping": ({}, {}),
}


@pytest.mark.parametrize("given, expected", PAYLOAD_FORMS.values(), ids=PAYLOAD_FORMS.keys())
def test_payload_form_of_input_and_output(ctx, given, expected):
    kwargs = {} if given is None else {"input": given, "output": given}
    ctx.record_tool_call(name="t", **kwargs)
    assert ctx._spans[0]["input_data"] == ctx._spans[0]["output_data"] == expected


def test_tool_payloads_are_redacted_copies(ctx):
    ctx._setup_content_redaction({"q": "Bob"}, {"q": "[REDACTED:NAME]"})
    given = {"who": ["Bob"]}
    ctx.record_tool_call(name="lookup", input=given, output="Bob found")
    record = ctx._spans[0]
    assert record["input_data"] == {"who": ["[REDACTED:NAME]"]} and given == {"who": ["Bob"]}
    assert record["output_data"] == {"raw": "[REDACTED:NAME] found"}


def test_skip_step_still_takes_the_position(ctx):
    ctx.record_tool_call(name="a", _skip_step=True)
    ctx.record_tool_call(name="b")
    assert [s["position"] for s in ctx._spans] == [1, 2]
    assert [s["step_name"] for s in ctx._steps] == ["tool:b"]
    assert ctx._tools_used_set == {"a", "b"}


def test_tool_tracing_span(ctx, starters):
    ctx.record_tool_call(name="fetch", tool_type="http", error="timeout")
    ctx.record_tool_call(name="quiet", _skip_otel=True)
    assert starters == [("start_tool_span", [("tool_name", "fetch"), ("tool_type", "http")],
                         [("error.message", "timeout"), "end"])]
    assert len(ctx._spans) == 2


def test_tool_tracing_span_with_the_sdk(ctx, otel_spans):
    ctx.record_tool_call(name="fetch", error="timeout")
    (span,) = otel_spans.get_finished_spans()
    assert span.name == "tool:fetch" and span.attributes["error.message"] == "timeout"


def test_failing_tool_starter_is_swallowed(m, ctx, monkeypatch, caplog):
    def broken(**kwargs):
        raise RuntimeError("tracer down")
    monkeypatch.setattr(m, "start_tool_span", broken)
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_tool_call(name="t")
    assert [r.getMessage() for r in caplog.records] == ["Tool call: t (function)"]


# (status, duration_ms, level, message)
TOOL_LINES = {
    "error status": ("error", 5, logging.WARNING, "Tool call failed: t (function) timeout"),
    "other failure status": ("failed", None, logging.INFO, "Tool call: t (function)"),
    "zero duration": ("ok", 0, logging.INFO, "Tool call: t (function)"),
    "duration": ("ok", 120, logging.INFO, "Tool call: t (function) 120ms"),
}


@pytest.mark.parametrize("status, duration, level, message", TOOL_LINES.values(), ids=TOOL_LINES.keys())
def test_tool_log_lines(ctx, caplog, status, duration, level, message):
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_tool_call(name="t", status=status, duration_ms=duration, error="timeout")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, message)]
    assert ctx._spans[0]["duration_ms"] == duration


def test_no_tool_log_line_when_switched_off(ctx, caplog):
    ctx._log_tool_calls = False
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_tool_call(name="t", status="error")
    assert not caplog.records


@pytest.mark.parametrize("kwargs", [
    {"input": "x"},  # the name is required
    {"name": None},
    {"name": "t", "status": None},
    {"name": "t", "duration_ms": "5"},
    {"name": "t", "tool_type": type("S", (str,), {})("http")},
])
def test_tool_call_refused_arguments(ctx, kwargs):
    with pytest.raises(TypeError):
        ctx.record_tool_call(**kwargs)
    assert ctx._step_counter == 0 and ctx._tools_used_set == set()


def test_tool_name_by_position_is_refused(ctx):
    with pytest.raises(TypeError):
        ctx.record_tool_call("t")


# --- retrievals -------------------------------------------------------------------------------

def test_retrieval_records(ctx):
    docs, scores = [{"id": "a"}, {"id": "b"}], [1, 3]
    ctx.record_step("plan")
    ctx.record_retrieval(query="q", documents=docs, source="kb", top_k=5.9, duration_ms=40,
                         scores=scores)
    assert ctx._steps[-1] == {
        "step_name": "retrieval:kb", "output": {"_kind": "retrieval", "query": "q", "doc_count": 2},
        "position": 2,
    }
    record = ctx._spans[-1]
    assert (record["name"], record["kind"], record["status"]) == ("retrieve:kb", "retriever", "ok")
    assert (record["duration_ms"], record["position"], record["parent_position"]) == (40, 2, 1)
    assert list(record["attributes"].items()) == [
        ("source", "kb"), ("telvor.retrieval.source", "kb"), ("top_k", 5), ("doc_count", 2),
        ("telvor.retrieval.results_count", 2), ("top_score", 3), ("avg_score", 2.0),
    ]
    assert record["input_data"] == {"query": "q", "top_k": 5}
    assert record["output_data"] == {"documents": docs, "scores": scores}
    assert record["output_data"]["documents"] is docs and record["output_data"]["scores"] is scores


def test_retrieval_without_source_or_scores(ctx, starters):
    ctx.record_retrieval(query="q", documents=[], scores=[])
    assert ctx._steps[0]["step_name"] == "retrieval:search"
    record = ctx._spans[0]
    assert record["name"] == "retrieve:search"
    assert record["attributes"] == {"source": "", "doc_count": 0,
                                    "telvor.retrieval.results_count": 0}
    assert record["input_data"] == {"query": "q", "top_k": None}
    assert record["output_data"] == {"documents": []}
    assert starters == [("start_retrieval_span", [("query", "q"), ("source", "")], ["end"])]


SCORE_STATS = {
    "ties keep the first": ([2, 2.0, 1], 2, int),
    "floats": ([0.5, 0.25], 0.5, float),
    "booleans count": ([True, False], True, bool),
}


@pytest.mark.parametrize("scores, top, top_type", SCORE_STATS.values(), ids=SCORE_STATS.keys())
def test_score_statistics(ctx, scores, top, top_type):
    ctx.record_retrieval(query="q", documents=[], scores=scores)
    attributes = ctx._spans[0]["attributes"]
    assert attributes["top_score"] == top and type(attributes["top_score"]) is top_type
    assert attributes["avg_score"] == sum(scores) / len(scores)


FLOAT_SCORES = {
    "the first of equal largest": [0.5, 0.75, 0.75, 0.1],
    "not a number never wins": [0.5, float("nan"), 0.25],
    "not a number first stays": [float("nan"), 0.9],
    "added in order, uncompensated": [1e16, 1.0, -1e16],
    "negative zero": [-0.0],
    "an integer among floats": [0.5, 1, 0.25],
}


@pytest.mark.parametrize("scores", FLOAT_SCORES.values(), ids=FLOAT_SCORES.keys())
def test_score_statistics_are_those_of_max_and_addition_in_turn(ctx, scores):
    ctx.record_retrieval(query="q", documents=[], scores=scores)
    attributes = ctx._spans[0]["attributes"]
    assert attributes["top_score"] is max(scores)
    mean = functools.reduce(operator.add, scores, 0) / len(scores)
    assert repr(attributes["avg_score"]) == repr(mean)  # nan and -0.0 compared exactly


@pytest.mark.parametrize("scores", [[0.5], None], ids=["scores", "no scores"])
@pytest.mark.parametrize("top_k", [3, None], ids=["top_k", "no top_k"])
@pytest.mark.parametrize("source", ["kb", ""], ids=["source", "no source"])
def test_retrieval_attributes_in_order_for_every_combination(ctx, source, top_k, scores):
    ctx.record_retrieval(query="q", documents=[{}], source=source, top_k=top_k, scores=scores)
    expected = [("source", source)]
    expected += [("telvor.retrieval.source", source)] if source else []
    expected += [("top_k", top_k)] if top_k is not None else []
    expected += [("doc_count", 1), ("telvor.retrieval.results_count", 1)]
    expected += [("top_score", 0.5), ("avg_score", 0.5)] if scores else []
    assert list(ctx._spans[0]["attributes"].items()) == expected
    output = ctx._spans[0]["output_data"]
    assert list(output) == (["documents", "scores"] if scores else ["documents"])


def test_scores_that_cannot_be_combined_raise_after_the_step(ctx):
    with pytest.raises(TypeError):
        ctx.record_retrieval(query="q", documents=[], scores=[1, "high"])
    assert ctx._step_counter == 1 and len(ctx._steps) == 1 and ctx._spans == []
    assert ctx._lock.acquire(blocking=False)
    ctx._lock.release()


@pytest.mark.parametrize("kwargs", [
    {"query": "q"},
    {"query": "q", "documents": ({"id": 1},)},
    {"query": "q", "documents": [], "scores": (1,)},
    {"query": None, "documents": []},
    {"query": "q", "documents": [], "top_k": "3"},
])
def test_retrieval_refused_arguments(ctx, kwargs):
    with pytest.raises(TypeError):
        ctx.record_retrieval(**kwargs)
    assert ctx._step_counter == 0


def test_retrieval_writes_no_log_line(ctx, caplog):
    with caplog.at_level(logging.DEBUG, "telvor_revuvar.context"):
        ctx.record_retrieval(query="q", documents=[])
    assert not caplog.records


# --- governance after the call ----------------------------------------------------------------

@pytest.mark.parametrize("record", [
    lambda ctx: ctx.record_tool_call(name="t"),
    lambda ctx: ctx.record_retrieval(query="q", documents=[]),
], ids=["tool call", "retrieval"])
def test_block_reaches_the_caller_after_the_records(m, record):
    ctx, client = governed(m, results={"record_steps": BLOCK})
    with pytest.raises(PolicyViolationError, match="tool misuse"):
        record(ctx)
    assert client.names() == ["record_steps_sync"]
    assert len(ctx._spans) == 1 and ctx._governance_blocked
    with pytest.raises(PolicyViolationError):  # the block holds for every later trigger
        record(ctx)
    assert len(ctx._spans) == 2 and client.names() == ["record_steps_sync"]


@pytest.mark.parametrize("mid_execution, run_started", [(True, False), (False, True)],
                         ids=["run not started", "governance off"])
def test_no_check_without_governance_or_run(m, mid_execution, run_started):
    client = RecordingClient(results={"record_steps": BLOCK})
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=mid_execution)
    if run_started:
        ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx.record_tool_call(name="t")
    ctx.record_retrieval(query="q", documents=[])
    assert client.calls == []


def test_tool_call_sends_the_steps_with_the_tools_used(m):
    ctx, client = governed(m)
    ctx.record_tool_call(name="search")
    (sent,) = client.kwargs_of("record_steps_sync")
    assert [s["step_name"] for s in sent["steps"]] == ["tool:search"]
    assert sent["conversation_state"]["tools_used"] == ["search"]


def test_automatic_grounding_takes_over_the_trigger(m):
    ctx, client = governed(m, auto_grounding=True)
    handed = []
    ctx.record_grounding = lambda *args, **kwargs: handed.append((args, kwargs))
    scores = [0.9, 0.4]
    ctx.record_retrieval(query="q", documents=[], scores=scores)
    assert handed == [((), {"grounding_scores": scores})]
    assert handed[0][1]["grounding_scores"] is scores
    assert client.calls == []  # the grounding recorder runs the check in its place


@pytest.mark.parametrize("scores", [None, []])
def test_automatic_grounding_without_scores_runs_the_trigger(m, scores):
    ctx, client = governed(m, auto_grounding=True)
    ctx.record_grounding = lambda **kwargs: pytest.fail("handed over without scores")
    ctx.record_retrieval(query="q", documents=[], scores=scores)
    assert client.names() == ["record_steps_sync"]


def test_grounding_runs_the_check_once(m):
    ctx, client = governed(m, auto_grounding=True)
    if not hasattr(ctx, "record_grounding"):
        pytest.skip("the grounding recorder is not built on this branch yet")
    ctx.record_retrieval(query="q", documents=[], scores=[0.9])
    assert client.names().count("record_steps_sync") == 1
    assert any(s["step_name"] == "grounding_check" for s in ctx._steps + client.kwargs_of(
        "record_steps_sync")[0]["steps"])
