"""The recorders under threads (distinct positions, deduplication whichever report comes first)
and over many calls (no growth of memory or objects)."""

import gc
import logging
import threading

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
