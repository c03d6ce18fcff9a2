"""Cost of the run context's internal operations, native against plain Python, tracing off.

    PYTHONPATH=build/bench/stage python bench/bench_operations.py [--quick]

Each operation is called on an entered context, as entry, exit and the recorders call it, so
that a slow figure in a whole run can be traced to the operation that makes it.
"""

from __future__ import annotations

import argparse
import gc
import sys
from time import perf_counter_ns
from typing import Any, Callable, Dict, List, Optional

from bench_context import _ensure_package_importable

_ensure_package_importable()

from null_client import NullClient  # noqa: E402
from plain_context import PlainContext  # noqa: E402

CHAIN_RECORDS = 100


def _best_per_call(op: Callable[[], Any], number: int, repeats: int) -> float:
    op()
    best: Optional[int] = None
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            start = perf_counter_ns()
            for _ in range(number):
                op()
            elapsed = perf_counter_ns() - start
        finally:
            gc.enable()
        best = elapsed if best is None or elapsed < best else best
    return best / number


def _operations(ctx: Any) -> Dict[str, Callable[[], Any]]:
    def agent_span_cycle() -> None:
        ctx._create_otel_span()
        ctx._end_otel_span(None, None)
        ctx._detach_otel_context()

    def context_var_cycle() -> None:
        ctx._activate_context_var()
        ctx._clear_context_var()

    return {
        "_get_parent_ctx": type(ctx)._get_parent_ctx,
        "_detect_parent_context": ctx._detect_parent_context,
        "_elapsed_ms": ctx._elapsed_ms,
        "run_id": lambda: ctx.run_id,
        "_start_run_kwargs": lambda: ctx._start_run_kwargs("", ""),
        "_apply_audit_log_config": ctx._apply_audit_log_config,
        "_emit_governance_otel_spans": ctx._emit_governance_otel_spans,
        "_determine_exit_status": lambda: ctx._determine_exit_status(None, None, None),
        "_build_conversation_state": ctx._build_conversation_state,
        "_merge_otel_spans, nothing captured": ctx._merge_otel_spans,
        f"_deduplicate_retrieval_spans, {CHAIN_RECORDS} steps": ctx._deduplicate_retrieval_spans,
        "create + end + detach the agent span": agent_span_cycle,
        "activate + clear the context variable": context_var_cycle,
        "record_delegation": lambda: ctx.record_delegation(delegate="child"),
    }


def measure(ctx_cls: type, number: int, repeats: int) -> Dict[str, float]:
    ctx = ctx_cls("agent", client=NullClient())
    with ctx:
        for i in range(CHAIN_RECORDS):
            ctx.record_step(f"s{i}", {"i": i})
        return {
            name: _best_per_call(op, number, repeats) for name, op in _operations(ctx).items()
        }


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    number, repeats = (500, 3) if args.quick else (3000, 5)

    try:
        from telvor_revuvar.context import TelvorContext
    except ImportError as exc:
        print(f"native module not importable: {exc}")
        return 1
    native = measure(TelvorContext, number, repeats)
    plain = measure(PlainContext, number, repeats)

    print(f"internal operations, ns per call, best of {repeats}, tracing off")
    print(f"  {'':<44}{'native':>9}{'plain':>9}{'nat/pl':>8}")
    for name, native_ns in native.items():
        plain_ns = plain[name]
        print(f"  {name:<44}{native_ns:>9.0f}{plain_ns:>9.0f}{native_ns / plain_ns:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
