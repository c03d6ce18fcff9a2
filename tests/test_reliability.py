"""Leaks, lost records under threads, and a failing client never breaking the agent."""

import builtins
import gc
import threading

import psutil
import pytest

from conftest import RecordingClient
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.types import PolicyCheckResult, RunInfo


class QuietClient:
    """Answers every operation and keeps nothing."""

    _run = RunInfo(run_id="run-q", workflow_id="wf-q")

    def check_policy_sync(self, **kw):
        return PolicyCheckResult()

    def start_run_sync(self, **kw):
        return self._run

    def complete_run_sync(self, **kw):
        return None

    def record_llm_calls_sync(self, **kw):
        return None

    record_steps_sync = record_scores_sync = record_spans_sync = record_llm_calls_sync


def one_full_run(m, client):
    with m.TelvorContext("parent", client=client) as parent:
        parent.record_step("a", {"x": 1})
        with m.TelvorContext("child") as child:
            child.record_step("b")
        parent.flush_sync()
        parent.record_step("c")


def test_full_runs_do_not_leak(m):
    client = QuietClient()
    for _ in range(2000):
        one_full_run(m, client)
    gc.collect()
    rss_before = psutil.Process().memory_info().rss
    objects_before = len(gc.get_objects())
    for _ in range(20000):
        one_full_run(m, client)
    gc.collect()
    grown = psutil.Process().memory_info().rss - rss_before
    assert grown < 10 * 1024 * 1024, f"resident memory grew by {grown} bytes"
    assert len(gc.get_objects()) - objects_before < 500


def test_no_record_is_lost_or_sent_twice_under_threads(m):
    client = RecordingClient()
    threads_n, steps_n = 8, 2000
    with m.TelvorContext("agent", client=client) as ctx:
        stop = threading.Event()

        def flusher():
            while not stop.is_set():
                ctx.flush_sync()

        def recorder(t):
            for i in range(steps_n):
                ctx.record_step(f"t{t}-{i}")

        ctx._log_steps = False
        f = threading.Thread(target=flusher)
        f.start()
        workers = [threading.Thread(target=recorder, args=(t,)) for t in range(threads_n)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        stop.set()
        f.join()
    sent = [s["step_name"] for kw in client.kwargs_of("record_steps_sync") for s in kw["steps"]]
    assert len(sent) == threads_n * steps_n
    assert len(set(sent)) == len(sent)
    positions = [s["position"] for kw in client.kwargs_of("record_spans_sync")
                 for s in kw["spans"] if s["kind"] == "chain"]
    assert sorted(positions) == list(range(1, threads_n * steps_n + 1))


SENDS = ["record_llm_calls", "record_steps", "record_scores", "record_spans", "complete_run"]


@pytest.mark.parametrize("failing", SENDS)
def test_a_failing_send_never_breaks_the_agent(m, failing):
    client = RecordingClient(raises={failing: RuntimeError("boom")})
    ctx = m.TelvorContext("agent", client=client)
    ctx._log_capture_stdout = True
    with ctx:
        ctx._llm_calls.append({"model": "m"})
        ctx._scores.append({"name": "s"})
        ctx.record_step("s")
        ctx.flush_sync()
        ctx._llm_calls.append({"model": "m"})
        ctx.record_step("t")
        ctx.set_result({"value": 1})
    assert ctx._result == {"value": 1}
    assert _current_context.get() is None and ctx._otel_token is None
    assert builtins.print is m._original_print


@pytest.mark.parametrize("failing", ["check_policy", "start_run"])
def test_a_failing_entry_call_reaches_the_caller_and_leaves_nothing_active(m, failing):
    client = RecordingClient(raises={failing: RuntimeError("boom")})
    ran = []
    with pytest.raises(RuntimeError, match="boom"):
        with m.TelvorContext("agent", client=client):
            ran.append(1)
    assert ran == []
    assert _current_context.get() is None
    assert builtins.print is m._original_print
