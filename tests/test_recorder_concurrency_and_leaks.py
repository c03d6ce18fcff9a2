"""The recorders under threads (distinct positions, deduplication whichever report comes first,
the context's lock taken and given back whatever kind of lock it is) and over many calls (no
growth of memory or objects)."""

import gc
import logging
import sys
import threading
import time

import pytest

import psutil

import telvor_revuvar.tracing as tracing

THREADS, CALLS = 8, 200


def test_threads_get_distinct_positions_and_deduplicate(m, client):
    ctx = m.TelvorContext("agent", client=client)
    barrier = threading.Barrier(THREADS)

    def work(t):
        # Threads come in pairs reporting the same calls: one as the auto-instrumentor, one as
        # the agent, so the two reports of one call race each other.
        barrier.wait()
        for i in range(CALLS):
            ctx.record_llm_call(model=f"m{t // 2}", tokens_in=i, tokens_out=1, cost=1.0,
                                _auto_instrumented=bool(t % 2))
            ctx.record_tool_call(name=f"tool{t}")
            ctx.record_decision(name="d", options=[], chosen="x", confidence=0.5)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    positions = [s["position"] for s in ctx._spans]
    assert sorted(positions) == list(range(1, len(positions) + 1))
    # Per call: automatic first keeps one record and no pending match; manual first keeps both
    # and leaves one match pending. So records = calls + pending, whatever the interleaving.
    assert len(ctx._llm_calls) == THREADS // 2 * CALLS + sum(ctx._auto_recorded_counts.values())
    assert ctx._total_llm_calls == len(ctx._llm_calls)
    by_position = {s["position"]: s for s in ctx._spans}
    for step in ctx._steps:
        assert by_position[step["position"]]["name"] == step["step_name"].split(":", 1)[1]
    assert len(ctx._scores) == len(ctx._decisions_buffer) == THREADS * CALLS


# recorder -> a call of it, and how many times it takes the context's lock
LOCKED_CALLS = {
    "llm call": (lambda ctx: ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1), 1),
    "tool call": (lambda ctx: ctx.record_tool_call(name="t", input={"a": 1}), 1),
    "retrieval": (lambda ctx: ctx.record_retrieval(query="q", documents=[]), 1),
    "decision": (lambda ctx: ctx.record_decision(name="d", options=["a"], chosen="a",
                                                 confidence=0.5), 3),
    "reasoning": (lambda ctx: ctx.record_reasoning(step="s", thought="t"), 2),
    "retry": (lambda ctx: ctx.record_retry(attempt=1, reason="r"), 1),
    "score": (lambda ctx: ctx.record_score("s", 1.0), 1),
    "code execution": (lambda ctx: ctx.record_code_execution(language="py", code="x"), 1),
}


class LockDouble:
    """A lock of another kind: the recorders must take it through its own methods."""

    def __init__(self):
        self.events = []

    def acquire(self):
        self.events.append("acquire")
        return True

    def release(self):
        self.events.append("release")


@pytest.mark.parametrize("call, times", LOCKED_CALLS.values(), ids=LOCKED_CALLS.keys())
def test_recorders_take_a_lock_of_another_kind_through_its_methods(m, client, call, times):
    ctx = m.TelvorContext("agent", client=client)
    ctx._lock = lock = LockDouble()
    call(ctx)
    assert lock.events == ["acquire", "release"] * times
    ctx._lock = threading.RLock()
    call(ctx)
    assert ctx._lock.acquire(blocking=False)  # given back


@pytest.mark.parametrize("call, times", LOCKED_CALLS.values(), ids=LOCKED_CALLS.keys())
def test_recorders_wait_for_a_lock_held_by_another_thread(m, client, call, times):
    ctx = m.TelvorContext("agent", client=client)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(ctx), done.set()))
    with ctx._lock:
        worker.start()
        time.sleep(0.05)
        assert not done.is_set()  # waiting, with the interpreter free for this thread
    worker.join()  # a worker left waiting fails at the suite's deadlock timeout
    assert done.is_set()
    assert ctx._lock.acquire(blocking=False)


def test_the_lock_is_seen_held_inside_a_section_and_free_after(m, client):
    ctx = m.TelvorContext("agent", client=client)
    seen = []
    ctx._elapsed_ms = lambda: (seen.append(ctx._lock.locked()), 0)[1]
    ctx.record_tool_call(name="t")
    assert seen == [True] and not ctx._lock.locked()
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        ctx._lock.release()


def test_a_lock_released_by_someone_else_meanwhile_is_reported_on_release(m, client,
                                                                          monkeypatch):
    ctx = m.TelvorContext("agent", client=client)
    ctx._elapsed_ms = lambda: (ctx._lock.release(), 7)[1]  # runs with the lock held
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    ctx.record_reasoning(step="s", thought="t")
    assert ctx._spans[0]["start_offset_ms"] == 7
    (error,) = reported  # the first section's; the second takes and gives back the lock again
    assert isinstance(error, RuntimeError) and "release unlocked lock" in str(error)
    # Still a lock: taken once, and then held.
    assert ctx._lock.acquire(blocking=False) and not ctx._lock.acquire(blocking=False)


class Model:
    def model_dump(self):
        return {"image": b"\x89PNG", "tags": {"a"}}


def record_everything(m):
    ctx = m.TelvorContext("agent")
    ctx._setup_content_redaction({"q": "Bob"}, {"q": "[REDACTED:NAME]"})
    looped = [1]
    looped.append(looped)
    ctx.record_llm_call(model="gpt-4o", tokens_in=1, tokens_out=2, prompt_preview="Bob",
                        full_messages=[Model(), looped], full_response="r", config={"t": 1},
                        _auto_instrumented=True)
    ctx.record_llm_call(model="gpt-4o", tokens_in=1, tokens_out=2)
    ctx._annotate_framework("langchain", "gpt-4o")
    ctx._record_integration("LangChain", "framework")
    ctx.record_tool_call(name="t", input={"who": ["Bob"]}, output="Bob", status="error", error="e")
    ctx.record_retrieval(query="q", documents=[{"id": 1}], scores=[1, 2.5], top_k=3)
    ctx.record_decision(name="d", options=["a"], chosen="a", confidence=0.5, metadata={"k": 1})
    ctx.record_reasoning(step="s", thought="t", evidence=["e"], conclusion="c")
    ctx.record_retry(attempt=1, reason="r", original_error="e", fallback_to="f")
    ctx.record_score("s", "1.5")
    ctx.record_code_execution(language="py", code="x" * 600, error="e", execution_time=0.5)
    for bad in (lambda: ctx.record_score("s", "many"),
                lambda: ctx.record_retrieval(query="q", documents=[], scores=[1, "x"])):
        try:
            bad()
        except (TypeError, ValueError):
            pass


def test_recorders_do_not_leak(m, monkeypatch):
    monkeypatch.setattr(tracing, "_capture_content", True)
    logging.disable(logging.CRITICAL)
    try:
        for _ in range(1000):
            record_everything(m)
        gc.collect()
        rss_before = psutil.Process().memory_info().rss
        objects_before = len(gc.get_objects())
        for _ in range(10000):
            record_everything(m)
        gc.collect()
    finally:
        logging.disable(logging.NOTSET)
    grown = psutil.Process().memory_info().rss - rss_before
    assert grown < 8 * 1024 * 1024, f"resident memory grew by {grown} bytes"
    assert len(gc.get_objects()) - objects_before < 200
