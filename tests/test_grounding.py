"""Grounding and retrieval-result recording: records, the grounding step, derived scores and the
governance trigger."""

import math
from collections import UserDict
from fractions import Fraction

import pytest

from conftest import RecordingClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def scores(ctx):
    """The derived-score calls as (args, kwargs), caught on the instance."""
    calls = []
    ctx.record_score = lambda *args, **kwargs: calls.append((args, kwargs))
    return calls


GROUNDING = {
    "scores only": (
        {"grounding_scores": [1.0, 0.0, 0.0]},
        {"grounding_scores": [1.0, 0.0, 0.0]},
        {"grounding_scores": [1.0, 0.0, 0.0], "citation_count": 0, "output_confidence": None},
        [(("grounding_score", 0.3333), {"comment": "Avg of 3 claims"})],
    ),
    "empty citation and claim lists": (
        {"citations": [], "unsupported_claims": []},
        {"citations": [], "unsupported_claims": []},
        {"grounding_scores": [], "citation_count": 0, "output_confidence": None},
        [(("citation_count", 0.0), {})],
    ),
    "empty score list": (
        {"grounding_scores": []},
        {"grounding_scores": []},
        {"grounding_scores": [], "citation_count": 0, "output_confidence": None},
        [],
    ),
    "integer confidence": (
        {"output_confidence": 1},
        {"output_confidence": 1.0},
        {"grounding_scores": [], "citation_count": 0, "output_confidence": 1.0},
        [(("output_confidence", 1.0), {})],
    ),
    "zero confidence counts": (
        {"output_confidence": 0.0},
        {"output_confidence": 0.0},
        {"grounding_scores": [], "citation_count": 0, "output_confidence": 0.0},
        [(("output_confidence", 0.0), {})],
    ),
    "nothing": ({}, {}, {"grounding_scores": [], "citation_count": 0, "output_confidence": None}, []),
    "everything, in score order": (
        {"unsupported_claims": ["c"], "output_confidence": 0.87654, "citations": ["a", "b"],
         "grounding_scores": [0.5, 1]},
        {"grounding_scores": [0.5, 1], "citations": ["a", "b"], "unsupported_claims": ["c"],
         "output_confidence": 0.87654},
        {"grounding_scores": [0.5, 1], "citation_count": 2, "output_confidence": 0.87654},
        [(("grounding_score", 0.75), {"comment": "Avg of 2 claims"}),
         (("output_confidence", 0.8765), {}),
         (("citation_count", 2.0), {}),
         (("unsupported_claims", 1.0), {})],
    ),
}


@pytest.mark.parametrize("kwargs, record, output, expected_scores", GROUNDING.values(),
                         ids=GROUNDING.keys())
def test_grounding_record_step_and_scores(ctx, scores, kwargs, record, output, expected_scores):
    ctx.record_grounding(**kwargs)
    assert ctx._grounding_data == [record]
    assert list(ctx._grounding_data[0]) == list(record)
    assert ctx._steps == [{"step_name": "grounding_check",
                           "output": {"_kind": "grounding_data", **output}, "position": 1}]
    assert list(ctx._steps[0]["output"]) == ["_kind", "grounding_scores", "citation_count",
                                             "output_confidence"]
    assert scores == expected_scores
    for (_, value), _ in scores:
        assert type(value) is float
    assert ctx._spans == []


def test_grounding_keeps_the_callers_lists(ctx, scores):
    grounding, citations = [0.9], ["doc"]
    ctx.record_grounding(grounding_scores=grounding, citations=citations)
    assert ctx._grounding_data[0]["grounding_scores"] is grounding
    assert ctx._grounding_data[0]["citations"] is citations
    assert ctx._steps[0]["output"]["grounding_scores"] is grounding
    ctx.record_grounding(grounding_scores=[])
    assert ctx._steps[1]["output"]["grounding_scores"] is not ctx._grounding_data[1]["grounding_scores"]
    assert ctx._steps[1]["position"] == 2


def test_non_numeric_score_fails_after_the_records(ctx, scores):
    with pytest.raises(TypeError):
        ctx.record_grounding(grounding_scores=[0.5, "high"], output_confidence=0.9)
    assert len(ctx._grounding_data) == 1 and len(ctx._steps) == 1
    assert scores == []


REFUSED = {
    "confidence text": ({"output_confidence": "0.9"},
                        r"Argument 'output_confidence' has incorrect type \(expected float, got str\)"),
    "scores tuple": ({"grounding_scores": (0.5,)}, r"Argument 'grounding_scores' .*expected list, got tuple"),
    "citations text": ({"citations": "doc"}, r"Argument 'citations' .*expected list, got str"),
}


@pytest.mark.parametrize("kwargs, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_grounding_arguments_record_nothing(ctx, scores, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ctx.record_grounding(**kwargs)
    assert ctx._grounding_data == [] and ctx._steps == [] and ctx._step_counter == 0 and scores == []


def test_retrieval_result_record(ctx, scores):
    ctx.record_retrieval_result(relevance_score=1, source="kb/a.md", collection="docs", age_days=2.9)
    assert ctx._retrieval_results == [{"relevance_score": 1.0, "source": "kb/a.md",
                                       "collection": "docs", "age_days": 2}]
    assert type(ctx._retrieval_results[0]["relevance_score"]) is float
    assert ctx._steps == [] and ctx._spans == [] and ctx._step_counter == 0


def test_retrieval_relevance_is_a_running_mean_of_positive_scores(ctx, scores):
    for value in (0.8, 0.0, 0.6, -0.5, math.nan, 0.1):
        ctx.record_retrieval_result(relevance_score=value)
    assert scores == [
        (("retrieval_relevance", 0.8), {"comment": "Avg across 1 documents"}),
        (("retrieval_relevance", 0.7), {"comment": "Avg across 3 documents"}),
        (("retrieval_relevance", 0.5), {"comment": "Avg across 6 documents"}),
    ]
    assert len(ctx._retrieval_results) == 6


class Score(float):
    pass


EARLIER_RESULTS = {
    # Records put in the buffer by other code: the mean reads them as the interpreter would.
    "an integer score": ([{"relevance_score": 1}], 0.8),
    "a fraction and a float subclass": (
        [{"relevance_score": Fraction(1, 2)}, {"relevance_score": Score(0.3)}], 0.4667),
    "a mapping of another type": ([UserDict(relevance_score=0.2)], 0.4),
    "only floats, some not above zero": (
        [{"relevance_score": 0.2}, {"relevance_score": -1.0}, {"relevance_score": 0.0}], 0.4),
}


@pytest.mark.parametrize("earlier, mean", EARLIER_RESULTS.values(), ids=EARLIER_RESULTS.keys())
def test_running_mean_over_records_of_any_kind(ctx, scores, earlier, mean):
    ctx._retrieval_results.extend(earlier)
    ctx.record_retrieval_result(relevance_score=0.6)
    count = len(earlier) + 1
    assert scores == [(("retrieval_relevance", mean), {"comment": f"Avg across {count} documents"})]
    assert type(scores[0][0][1]) is float


def test_a_record_without_a_score_stops_the_mean_after_the_record_is_kept(ctx, scores):
    ctx._retrieval_results.append({"source": "kb/no-score.md"})
    with pytest.raises(KeyError, match="relevance_score"):
        ctx.record_retrieval_result(relevance_score=0.6)
    assert len(ctx._retrieval_results) == 2 and scores == []
    assert not ctx._lock.locked()


@pytest.mark.parametrize("kwargs, error", [
    ({"relevance_score": "0.5"}, "must be real number, not str"),
    ({"relevance_score": None}, "must be real number, not NoneType"),
    ({"age_days": "3"}, r"Argument 'age_days' .*expected int, got str"),
    ({"source": None}, r"Argument 'source' .*expected str, got NoneType"),
])
def test_refused_retrieval_result_arguments(ctx, scores, kwargs, error):
    with pytest.raises(TypeError, match=error):
        ctx.record_retrieval_result(**kwargs)
    assert ctx._retrieval_results == [] and scores == []


def test_derived_scores_reach_the_score_buffer(ctx):
    ctx.record_grounding(grounding_scores=[0.2, 0.4], citations=["a"])
    ctx.record_retrieval_result(relevance_score=0.9)
    assert [(s["name"], s["numeric_value"], s["comment"]) for s in ctx._scores] == [
        ("grounding_score", 0.3, "Avg of 2 claims"),
        ("citation_count", 1.0, ""),
        ("retrieval_relevance", 0.9, "Avg across 1 documents"),
    ]


def block_verdict(kwargs):
    return {"governance": {"action": "block", "reason": "ungrounded answer"}}


@pytest.mark.parametrize("op, kwargs", [
    ("record_grounding", {"grounding_scores": [0.1], "unsupported_claims": ["x"]}),
    ("record_retrieval_result", {"relevance_score": 0.4}),
])
def test_block_verdict_after_everything_is_stored(m, op, kwargs):
    client = RecordingClient(results={"record_steps_sync": block_verdict})
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    calls = []
    ctx.record_score = lambda *a, **k: calls.append(a[0])
    with pytest.raises(PolicyViolationError, match="ungrounded answer"):
        getattr(ctx, op)(**kwargs)
    assert len(ctx._grounding_data) + len(ctx._retrieval_results) == 1
    assert calls
    assert ctx._governance_blocked is True


@pytest.mark.parametrize("op", ["record_grounding", "record_retrieval_result"])
@pytest.mark.parametrize("governed, started, checked", [(False, True, 0), (True, False, 0), (True, True, 1)])
def test_trigger_needs_governance_and_a_run(m, client, op, governed, started, checked):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=governed)
    if started:
        ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx.record_score = lambda *a, **k: None
    checks = []
    ctx._flush_and_check_governance = lambda: checks.append(1)
    getattr(ctx, op)()
    assert len(checks) == checked
