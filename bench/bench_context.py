"""Cost of the native run context against a plain-Python twin doing the same work, per operation.

    PYTHONPATH=$(DEV_BUILD_DIR=build/bench tools/devbuild.sh) \
        python bench/bench_context.py [--quick] [--only NAME]

One table: every line of `lines_recording.LINES` and `lines_signals.LINES`, and a whole run of
100 steps with tracing off and with the OpenTelemetry SDK on. Each line runs in a fresh
subprocess of its own, so that no line is timed on a heap left in pieces by the lines before it;
the tracing mode is set there, since the global tracer provider can be set once per process:
"off" uses the OpenTelemetry API's no-op tracer, "sdk" a TracerProvider with a
SimpleSpanProcessor over an exporter that drops spans. Before anything is timed, the records
that a few calls of each line leave on both contexts are compared, and any difference is
printed.

Rounds are interleaved (native, plain, floor, timing loop; then plain, native, floor, timing
loop; ...) and the best of each side is kept, so that a burst of load on a shared machine hits
all sides alike; native and plain take turns going first, since a timing right after the other
side's runs faster. The full mode makes five passes over the lines, each line in a fresh
process every pass, and shows the median of each figure over them: the machine runs a whole
process fast or slow, and a burst can outlast one process's rounds, so the sides are compared
within each process and no single process decides. Figures are per call, less the cost of the
timing loop itself, with the garbage collector paused while the clock runs.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path
from statistics import median
from time import perf_counter_ns
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
SIDES = ("native", "plain", "floor")


def _ensure_package_importable() -> None:
    # Without a staged build on PYTHONPATH, the pure-Python package from the source tree still
    # lets the plain-Python side run (the native module then reports itself missing).
    try:
        import telvor_revuvar  # noqa: F401
    except ImportError:
        sys.path.insert(1, str(HERE.parent / "src"))


_ensure_package_importable()

from lines import Line, first_difference, line_records  # noqa: E402

# Time per timing: long enough to dwarf the clock's resolution, short enough for many rounds.
TARGET_NS = {"full": 5_000_000, "quick": 1_500_000}
ROUNDS = {"full": 41, "quick": 9}
# Passes over all lines, each line in a fresh process every pass; a line shows the median of its
# passes.
PASSES = {"full": 5, "quick": 1}
# Calls per timing, each on one context that keeps its records: at most as many as a long run
# records. Past that, the heap's growth into fresh memory costs both sides alike and dwarfs the
# operations themselves.
MAX_CALLS = 1000

_STEPS_PER_RUN = 100
_RUN_STEPS = [(f"s{i}", {"i": i}) for i in range(_STEPS_PER_RUN)]
_RUN_FLOOR_STEPS = [(name, i + 1) for i, (name, _) in enumerate(_RUN_STEPS)]


def _run_of_100_steps(ctx: Any, client: Any) -> Any:
    run = type(ctx)("agent", client=client)
    with run:
        record_step = run.record_step
        for name, output in _RUN_STEPS:
            record_step(name, output)
    return run


def _run_lines() -> List[Line]:
    from lines_recording import CLIENT, run_floor

    return [
        Line(
            "run of 100 steps",
            _run_of_100_steps,
            lambda client: run_floor(client, _RUN_FLOOR_STEPS),
            lambda n: [CLIENT] * n,
            entered=False,
        )
    ]


def _table_lines() -> List[Line]:
    import lines_recording
    import lines_signals

    return list(lines_recording.LINES) + list(lines_signals.LINES)


# -- worker: one tracing mode, one process ------------------------------------------------------


def _nothing(ctx: Any, bundle: Any) -> None:
    return None


@contextmanager
def entered_side(line: Line, ctx_cls: Optional[type], client: Any) -> Iterator[Any]:
    """The state one side of a line runs in, for as long as the block runs: the context its
    calls are made on (entered and prepared when the line says so), or None for the floor."""
    if ctx_cls is None:
        if not line.entered:
            yield None
            return
        # The outside calls of an operation on an entered context see that context's state: the
        # agent span is the current tracing context and the context variable is set, which
        # changes what the tracing layer does (a span with a parent costs more than one
        # without). So the floor runs inside an entered twin, whose own work stays off the clock.
        from plain_context import PlainContext

        with PlainContext("agent", client=client):
            yield None
        return
    ctx = ctx_cls("agent", client=client)
    if not line.entered:
        yield ctx
        return
    with ctx:
        if line.prepare is not None:
            line.prepare(ctx)
        yield ctx


def _time_calls(line: Line, ctx_cls: Optional[type], client: Any, n: int) -> int:
    """Nanoseconds for n calls of the line on one side: a context class, or None for the floor."""
    bundles = line.make_args(n)
    gc.collect()
    with entered_side(line, ctx_cls, client) as ctx:
        if ctx_cls is None:
            return _timed_floor(line.floor, bundles)
        return _timed_loop(line.call, ctx, bundles)


def _timed_floor(floor: Callable[[Any], None], bundles: List[Any]) -> int:
    gc.disable()
    try:
        start = perf_counter_ns()
        for bundle in bundles:
            floor(bundle)
        return perf_counter_ns() - start
    finally:
        gc.enable()


def _timed_loop(call: Callable[[Any, Any], Any], ctx: Any, bundles: List[Any]) -> int:
    gc.disable()
    try:
        start = perf_counter_ns()
        for bundle in bundles:
            call(ctx, bundle)
        return perf_counter_ns() - start
    finally:
        gc.enable()


def _loop_cost(n: int) -> int:
    bundles = [None] * n
    gc.disable()
    try:
        start = perf_counter_ns()
        for bundle in bundles:
            _nothing(None, bundle)
        return perf_counter_ns() - start
    finally:
        gc.enable()


def _load_native() -> Tuple[Optional[type], str]:
    try:
        from telvor_revuvar.context import TelvorContext
    except Exception as exc:  # noqa: BLE001 - any failure means "no native figures"
        return None, f"{type(exc).__name__}: {exc}"
    return TelvorContext, ""


def _compare_records(line: Line, native: type, plain: type, client: Any) -> str:
    ours, theirs = line_records(line, native, client), line_records(line, plain, client)
    for (stage, a), (_, b) in zip(ours, theirs):
        found = first_difference(a, b)
        if found:
            return f"{stage}: {found}"
    return ""


def _round_order(round_index: int) -> Tuple[str, ...]:
    """The sides of one round. Native and plain take turns going first: a timing that follows
    the other side's timing of the same line runs faster (most likely because its records go into
    the memory that the other side's records have just left), so a fixed order would favour the
    second."""
    first, second = ("native", "plain") if round_index % 2 == 0 else ("plain", "native")
    return (first, second, "floor", "loop")


def _measure_line(
    line: Line, classes: Dict[str, Optional[type]], client: Any, speed: str, rounds: int
) -> Tuple[Dict[str, float], Dict[str, str]]:
    errors: Dict[str, str] = {}
    # Warm-up, which also sizes the timings from the plain side's cost.
    per_call = 1000.0
    for side in SIDES:
        if side != "floor" and classes[side] is None:
            continue
        try:
            elapsed = _time_calls(line, classes.get(side), client, 20)
            if side == "plain":
                per_call = max(elapsed / 20, 1.0)
        except Exception as exc:  # noqa: BLE001 - report the failure, keep the other sides
            errors[side] = f"{type(exc).__name__}: {exc}"
    n = int(min(max(TARGET_NS[speed] / per_call, 5), MAX_CALLS))

    best: Dict[str, int] = {}
    for round_index in range(rounds):
        for side in _round_order(round_index):
            if side in errors or (side in ("native", "plain") and classes[side] is None):
                continue
            try:
                if side == "loop":
                    elapsed = _loop_cost(n)
                else:
                    elapsed = _time_calls(line, classes.get(side), client, n)
            except Exception as exc:  # noqa: BLE001
                errors[side] = f"{type(exc).__name__}: {exc}"
                continue
            best[side] = min(best.get(side, elapsed), elapsed)
    loop = best.pop("loop", 0)
    return {side: max(t - loop, 0) / n for side, t in best.items()}, errors


def run_worker(
    mode: str, speed: str, rounds: int, only: Optional[str], line_name: Optional[str] = None
) -> Dict[str, Any]:
    if mode == "sdk":
        from tracing_setup import install_sdk_tracing

        install_sdk_tracing()
    from lines_recording import CLIENT
    from plain_context import PlainContext

    native, native_error = _load_native()
    classes: Dict[str, Optional[type]] = {"native": native, "plain": PlainContext, "floor": None}
    lines = _run_lines() if mode == "sdk" else _table_lines() + _run_lines()
    if only:
        lines = [line for line in lines if only in line.name]
    if line_name is not None:
        lines = [line for line in lines if line.name == line_name]

    result: Dict[str, Any] = {"mode": mode, "rows": [], "native_error": native_error}
    for line in lines:
        row: Dict[str, Any] = {"name": line.name, "figures": {}, "errors": {}, "mismatch": ""}
        if native is not None:
            try:
                row["mismatch"] = _compare_records(line, native, PlainContext, CLIENT)
            except Exception as exc:  # noqa: BLE001
                row["mismatch"] = f"comparison failed: {type(exc).__name__}: {exc}"
        row["figures"], row["errors"] = _measure_line(line, classes, CLIENT, speed, rounds)
        result["rows"].append(row)
    return result


# -- driver: both modes, one table ---------------------------------------------------------------


def _line_subprocess(mode: str, quick: bool, rounds: int, line_name: str) -> Dict[str, Any]:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", mode, "--repeats", str(rounds)]
    if quick:
        cmd.append("--quick")
    cmd += ["--line", line_name]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=os.environ.copy())
    if proc.returncode != 0:
        return {"mode": mode, "rows": [], "native_error": "", "worker_error": proc.stderr.strip()}
    return json.loads(proc.stdout)


def _run_mode(mode: str, quick: bool, rounds: int, only: Optional[str]) -> Dict[str, Any]:
    """One pass over the lines of one tracing mode, each in a fresh process of its own: what a
    line costs does not depend on which lines ran before it (their freed records leave the heap
    in pieces that later allocations, native or plain, pay for unevenly)."""
    lines = _run_lines() if mode == "sdk" else _table_lines() + _run_lines()
    merged: Dict[str, Any] = {"mode": mode, "rows": [], "native_error": ""}
    for line in lines:
        if only and only not in line.name:
            continue
        result = _line_subprocess(mode, quick, rounds, line.name)
        merged["rows"] += result["rows"]
        merged["native_error"] = merged["native_error"] or result.get("native_error", "")
        if result.get("worker_error"):
            merged["worker_error"] = result["worker_error"]
    return merged


def _pass_figures(figures: Dict[str, float]) -> Dict[str, float]:
    """One process's figures of a line with its two ratios, taken within that process (the
    module's docstring says why)."""
    out = dict(figures)
    native, plain, floor = (figures.get(side) for side in SIDES)
    if native is not None and plain:
        out["ratio"] = native / plain
    if native is not None and plain is not None and floor is not None and plain > floor:
        out["share"] = (native - floor) / (plain - floor)
    return out


def merge_passes(passes: List[Dict[str, Any]]) -> Dict[str, Any]:
    """One mode's passes as one table: each figure and each ratio is the median of its values
    over the passes (a pass timed through a burst of load, or in a process that ran unusually
    fast on one side, moves no figure), with the range of the own share beside it; every error,
    every mismatch is kept."""
    merged: Dict[str, Any] = {"mode": passes[0]["mode"], "rows": [], "native_error": ""}
    by_name: Dict[str, List[Dict[str, Any]]] = {}
    for result in passes:
        for row in result["rows"]:
            if row["name"] not in by_name:
                by_name[row["name"]] = []
                merged["rows"].append(
                    {"name": row["name"], "figures": {}, "errors": {}, "mismatch": ""}
                )
            by_name[row["name"]].append(row)
        merged["native_error"] = merged["native_error"] or result.get("native_error", "")
        if result.get("worker_error"):
            merged["worker_error"] = result["worker_error"]
    for out in merged["rows"]:
        rows = by_name[out["name"]]
        per_pass = [_pass_figures(row["figures"]) for row in rows]
        for key in SIDES + ("ratio", "share"):
            values = [figures[key] for figures in per_pass if key in figures]
            if values:
                out["figures"][key] = median(values)
                if key == "share" and len(values) > 1:
                    out["figures"]["share_range"] = (min(values), max(values))
        for row in rows:
            out["errors"].update(row["errors"])
            out["mismatch"] = out["mismatch"] or row["mismatch"]
    return merged


def run_passes(quick: bool, rounds: int, passes: int, only: Optional[str]) -> List[Dict[str, Any]]:
    by_mode: Dict[str, List[Dict[str, Any]]] = {"off": [], "sdk": []}
    for _ in range(passes):
        for mode in by_mode:
            by_mode[mode].append(_run_mode(mode, quick, rounds, only))
    return [merge_passes(results) for results in by_mode.values()]


def _fmt(ns: Optional[float]) -> str:
    if ns is None:
        return "n/a"
    return f"{ns / 1000:.2f} µs" if ns >= 10_000 else f"{ns:.0f} ns"


def _figure(value: Optional[float]) -> str:
    return "n/a" if value is None else f"{value:.2f}"


def _spread(figures: Dict[str, Any]) -> str:
    low_high = figures.get("share_range")
    return f"{low_high[0]:.2f}–{low_high[1]:.2f}" if low_high else ""


_MODE_LABEL = {"off": "tracing off", "sdk": "OpenTelemetry SDK"}


def print_report(results: List[Dict[str, Any]], rounds: int, passes: int, quick: bool) -> None:
    spread = f", median of {passes} processes" if passes > 1 else ""
    print(
        f"telvor_revuvar.context: cost per call, best of {rounds} interleaved rounds{spread}"
        f"{' (quick)' if quick else ''}, python {sys.version.split()[0]}"
    )
    width = 40
    print(
        f"  {'':<{width}}{'native':>11}{'plain':>11}{'floor':>11}{'nat/pl':>8}{'own share':>11}"
        f"{'range' if passes > 1 else '':>12}"
    )
    notes: List[str] = []
    for result in results:
        mode = result["mode"]
        if result.get("worker_error"):
            notes.append(f"[{mode}] worker failed:\n{result['worker_error'][-2000:]}")
        if result.get("native_error"):
            notes.append(f"[{mode}] native module missing or failing: {result['native_error']}")
        for row in result["rows"]:
            label = row["name"]
            if label == "run of 100 steps":
                label += ", " + _MODE_LABEL[mode]
            figures = row["figures"]
            native, plain, floor = (figures.get(side) for side in SIDES)
            print(
                f"  {label:<{width}}{_fmt(native):>11}{_fmt(plain):>11}{_fmt(floor):>11}"
                f"{_figure(figures.get('ratio')):>8}{_figure(figures.get('share')):>11}"
                f"{_spread(figures):>12}"
            )
            for side, message in row["errors"].items():
                notes.append(f"[{mode}] {row['name']}, {side}: {message}")
            if row["mismatch"]:
                notes.append(
                    f"[{mode}] {row['name']}: native and plain records differ: {row['mismatch']}"
                )
    print(
        "  floor: only the calls into other modules the operation must make (tracing layer,\n"
        "  OpenTelemetry, logger, client, context variable, cost estimator, provider inference);\n"
        "  own share = (native - floor) / (plain - floor); nat/pl and own share are taken in each\n"
        "  process and their median is shown, with the own share's range over the processes."
    )
    if not notes:
        print("  records: native and plain equal on every line.")
    for note in notes:
        print("  " + note)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings and fewer rounds")
    parser.add_argument(
        "--repeats", type=int, default=None, help="interleaved rounds (best is kept)"
    )
    parser.add_argument(
        "--passes", type=int, default=None, help="processes a line runs in, one per pass"
    )
    parser.add_argument("--only", default=None, help="only the lines whose name contains this text")
    parser.add_argument("--worker", choices=("off", "sdk"), help=argparse.SUPPRESS)
    parser.add_argument("--line", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    speed = "quick" if args.quick else "full"
    rounds = args.repeats or ROUNDS[speed]

    if args.worker:
        json.dump(run_worker(args.worker, speed, rounds, args.only, args.line), sys.stdout)
        return 0
    passes = args.passes or PASSES[speed]
    print_report(run_passes(args.quick, rounds, passes, args.only), rounds, passes, args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
