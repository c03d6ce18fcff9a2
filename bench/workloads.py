"""The timed workloads, each run `number` times and returning the elapsed nanoseconds.

Every workload takes the run-context class and the client, so the native and the plain-Python
contexts go through exactly the same Python code around them.
"""

from __future__ import annotations

from time import perf_counter_ns
from typing import Any, Callable

STEPS_PER_RUN = 100

Workload = Callable[[type, Any, int], int]


def run_of_100_steps(ctx_cls: type, client: Any, number: int) -> int:
    start = perf_counter_ns()
    for _ in range(number):
        ctx = ctx_cls("agent", client=client)
        with ctx:
            for i in range(STEPS_PER_RUN):
                ctx.record_step(f"s{i}", {"i": i})
    return perf_counter_ns() - start


def record_step_alone(ctx_cls: type, client: Any, number: int) -> int:
    # Names and outputs are made before the clock starts: only the calls are timed.
    names = [f"s{i}" for i in range(number)]
    outputs = [{"i": i} for i in range(number)]
    ctx = ctx_cls("agent", client=client)
    with ctx:
        record_step = ctx.record_step
        start = perf_counter_ns()
        for name, output in zip(names, outputs):
            record_step(name, output)
        elapsed = perf_counter_ns() - start
    return elapsed


def construct_alone(ctx_cls: type, client: Any, number: int) -> int:
    start = perf_counter_ns()
    for _ in range(number):
        ctx_cls("agent", client=client)
    return perf_counter_ns() - start


def enter_and_exit(ctx_cls: type, client: Any, number: int) -> int:
    # Construction is part of it: a context serves one run only.
    start = perf_counter_ns()
    for _ in range(number):
        with ctx_cls("agent", client=client):
            pass
    return perf_counter_ns() - start


def step_span_alone(ctx_cls: type, client: Any, number: int) -> int:
    # The tracing layer's share of one step, which neither context can make cheaper.
    from telvor_revuvar.tracing.spans import start_step_span

    start = perf_counter_ns()
    for i in range(number):
        start_step_span(step_name="s", position=i).end()
    return perf_counter_ns() - start
