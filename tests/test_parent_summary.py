"""A finished child's summary span and totals on its parent."""

import threading

import pytest

from telvor_revuvar.types import RunInfo


@pytest.fixture
def family(m):
    parent = m.TelvorContext("parent")
    parent._run_info = RunInfo(run_id="p-run", workflow_id="p-wf")
    parent._context_start_ms = 1000.0
    child = m.TelvorContext("child", workflow_name="wf")
    child._parent_ctx_ref = parent
    child._run_info = RunInfo(run_id="c-run", workflow_id="c-wf")
    child._context_start_ms = 1250.7
    return parent, child


def test_summary_span_and_totals(family):
    parent, child = family
    parent._step_counter, parent._current_step_position = 7, 3
    child._total_tokens_in, child._total_tokens_out = 100, 50
    child._total_cost, child._total_llm_calls = 0.12345678, 2
    child.inputs = {"q": 1}
    child._inject_summary_into_parent("success")
    (span,) = parent._spans
    assert list(span) == ["name", "kind", "status", "duration_ms", "position", "start_offset_ms",
                          "parent_position", "attributes", "input_data", "output_data"]
    assert span["name"] == "child.wf" and span["kind"] == "agent" and span["status"] == "ok"
    assert (span["position"], span["parent_position"], span["start_offset_ms"]) == (8, 3, 250)
    assert isinstance(span["duration_ms"], int)
    assert span["input_data"] is child.inputs and span["output_data"] is None
    assert span["attributes"] == {
        "agent_name": "child", "workflow_name": "wf", "child_run_id": "c-run", "tokens_in": 100,
        "tokens_out": 50, "total_tokens": 150, "cost": 0.123457, "llm_calls": 2}
    assert parent._step_counter == 8
    assert (parent._total_tokens_in, parent._total_tokens_out, parent._total_llm_calls) == (100, 50, 2)
    assert parent._total_cost == pytest.approx(0.12345678)


@pytest.mark.parametrize("status, span_status", [("success", "ok"), ("blocked", "ok"), ("error", "error")])
def test_only_an_error_status_is_an_error(family, status, span_status):
    parent, child = family
    child._inject_summary_into_parent(status)
    assert parent._spans[0]["status"] == span_status


@pytest.mark.parametrize("parent_start, child_start, offset", [
    (1000.0, 1250.7, 250), (1000.0, 900.0, 0), (0.0, 1250.7, 0), (1000.0, 0.0, 0)])
def test_start_offset(family, parent_start, child_start, offset):
    parent, child = family
    parent._context_start_ms, child._context_start_ms = parent_start, child_start
    child._inject_summary_into_parent("success")
    assert parent._spans[0]["start_offset_ms"] == offset


def test_nothing_without_parent_or_started_parent_run(family):
    parent, child = family
    parent._run_info = None
    child._inject_summary_into_parent("success")
    assert parent._spans == [] and parent._step_counter == 0
    child._parent_ctx_ref = None
    child._inject_summary_into_parent("success")


def test_status_must_be_text(family):
    parent, child = family
    with pytest.raises(TypeError, match="Argument 'status'"):
        child._inject_summary_into_parent(None)


def test_concurrent_children_get_distinct_positions(m, family):
    parent, _ = family
    children = []
    for i in range(16):
        c = m.TelvorContext(f"c{i}")
        c._parent_ctx_ref = parent
        c._total_tokens_in = 1
        children.append(c)
    threads = [threading.Thread(target=c._inject_summary_into_parent, args=("success",)) for c in children]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s["position"] for s in parent._spans) == list(range(1, 17))
    assert parent._total_tokens_in == 16


def test_failure_inside_releases_the_parent_lock(family):
    parent, child = family
    child._total_tokens_in = object()  # cannot be added
    with pytest.raises(TypeError):
        child._inject_summary_into_parent("success")
    assert parent._lock.acquire(blocking=False)


def test_an_overridden_elapsed_time_is_used(m, family):
    parent, child = family
    child._elapsed_ms = lambda: 1234
    child._inject_summary_into_parent("success")
    assert parent._spans[0]["duration_ms"] == 1234
