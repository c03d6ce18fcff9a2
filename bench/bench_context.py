"""Cost of the native run context against a plain-Python one doing the same work.

    PYTHONPATH=$(DEV_BUILD_DIR=build/bench tools/devbuild.sh) python bench/bench_context.py [--quick]

Each tracing mode is measured in its own subprocess, because the global tracer provider can be
set once per process: "off" uses the OpenTelemetry API's no-op tracer, "sdk" a TracerProvider
with a SimpleSpanProcessor over an exporter that drops spans. Figures are the best of several
repeats, per call, with the garbage collector paused while the clock runs.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent


def _ensure_package_importable() -> None:
    # Without a staged build on PYTHONPATH, the pure-Python package from the source tree still
    # lets the plain-Python side run (the native module then reports itself missing).
    try:
        import telvor_revuvar  # noqa: F401
    except ImportError:
        sys.path.insert(1, str(HERE.parent / "src"))


_ensure_package_importable()

# (key, label, workload name, calls per timing, calls per timing with --quick)
MEASUREMENTS: List[Tuple[str, str, str, int, int]] = [
    ("run100", "run of 100 steps", "run_of_100_steps", 40, 5),
    ("step", "record_step alone", "record_step_alone", 5000, 1000),
    ("construct", "construction alone", "construct_alone", 5000, 1000),
    ("enter_exit", "construct + enter + exit, 0 steps", "enter_and_exit", 2000, 300),
]
STUBBED_KEY = "step_stubbed"
STARTER_MEASUREMENT = ("step_span", "start_step_span().end() alone", "step_span_alone", 5000, 1000)


# -- worker: one tracing mode, one process ------------------------------------------------------


def _best_per_call(workload: Any, ctx_cls: type, client: Any, number: int, repeats: int) -> float:
    workload(ctx_cls, client, max(number // 10, 1))  # warm caches and lazy imports
    best: Optional[int] = None
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            elapsed = workload(ctx_cls, client, number)
        finally:
            gc.enable()
        best = elapsed if best is None or elapsed < best else best
    return best / number


def _load_native() -> Tuple[Optional[type], str]:
    try:
        from telvor_revuvar.context import TelvorContext
    except Exception as exc:  # noqa: BLE001 - any failure means "no native figures"
        return None, f"{type(exc).__name__}: {exc}"
    return TelvorContext, ""


def _smoke_test(ctx_cls: type, client: Any) -> Dict[str, Any]:
    """One short run, whose records are compared between the two contexts."""
    ctx = ctx_cls("agent", client=client)
    with ctx:
        ctx.record_step("s0", {"i": 0})
        ctx.record_step("s1", None)
    return {"steps": repr(ctx._steps), "spans": repr(_without_offsets(ctx._spans))}


def _without_offsets(spans: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    # Offsets and durations are clock readings; everything else must match exactly.
    return [{k: v for k, v in s.items() if k not in ("start_offset_ms", "duration_ms")} for s in spans]


def run_worker(mode: str, quick: bool, repeats: int) -> Dict[str, Any]:
    if mode == "sdk":
        from tracing_setup import install_sdk_tracing

        install_sdk_tracing()
    import workloads
    from null_client import NullClient
    from neighbour_floor import NeighbourCallsOnly
    from plain_context import PlainContext

    client = NullClient()
    native_cls, native_error = _load_native()
    implementations: Dict[str, Optional[type]] = {
        "native": native_cls,
        "plain": PlainContext,
        "floor": NeighbourCallsOnly,
    }

    result: Dict[str, Any] = {"mode": mode, "figures": {}, "errors": {}, "mismatch": ""}
    smoke: Dict[str, Dict[str, Any]] = {}
    for name in ("native", "plain"):
        cls = implementations[name]
        if cls is None:
            result["errors"][name] = native_error
            continue
        try:
            smoke[name] = _smoke_test(cls, client)
        except Exception as exc:  # noqa: BLE001
            result["errors"][name] = f"{type(exc).__name__}: {exc}"
            implementations[name] = None
    if len(smoke) == 2 and smoke["native"] != smoke["plain"]:
        result["mismatch"] = json.dumps(smoke, indent=1)

    for key, _, workload_name, number, quick_number in MEASUREMENTS:
        workload = getattr(workloads, workload_name)
        for name, cls in implementations.items():
            if cls is None:
                continue
            try:
                per_call = _best_per_call(
                    workload, cls, client, quick_number if quick else number, repeats
                )
            except Exception as exc:  # noqa: BLE001 - report the failure, keep the other figures
                result["errors"][f"{name}:{key}"] = f"{type(exc).__name__}: {exc}"
                continue
            result["figures"][f"{name}:{key}"] = per_call

    key, _, workload_name, number, quick_number = STARTER_MEASUREMENT
    result["figures"][f"layer:{key}"] = _best_per_call(
        getattr(workloads, workload_name), PlainContext, client,
        quick_number if quick else number, repeats,
    )

    # Last, since it replaces the step starter for the rest of the process: each context's own
    # share of a step, without the tracing layer's.
    _stub_step_starter()
    for name, cls in implementations.items():
        if cls is None:
            continue
        try:
            result["figures"][f"{name}:{STUBBED_KEY}"] = _best_per_call(
                workloads.record_step_alone, cls, client, 1000 if quick else 5000, repeats
            )
        except Exception as exc:  # noqa: BLE001
            result["errors"][f"{name}:{STUBBED_KEY}"] = f"{type(exc).__name__}: {exc}"
    return result


def _stub_step_starter() -> None:
    import telvor_revuvar.context as native_module
    from telvor_revuvar.tracing import spans
    from telvor_revuvar.tracing._compat import NoOpSpan

    shared_span = NoOpSpan()

    def start_step_span(*, step_name: str, position: Optional[int] = None) -> NoOpSpan:
        return shared_span

    # The native module looks its globals up at each call, the others read the spans module.
    spans.start_step_span = start_step_span
    if hasattr(native_module, "start_step_span"):
        native_module.start_step_span = start_step_span


# -- driver: both modes, one table ---------------------------------------------------------------


def _run_mode_subprocess(mode: str, quick: bool, repeats: int) -> Dict[str, Any]:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", mode, "--repeats", str(repeats)]
    if quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=os.environ.copy())
    if proc.returncode != 0:
        return {"mode": mode, "figures": {}, "errors": {"worker": proc.stderr.strip()[-2000:]}}
    return json.loads(proc.stdout)


def _fmt(ns: Optional[float]) -> str:
    if ns is None:
        return "n/a"
    return f"{ns / 1000:.2f} µs" if ns >= 10_000 else f"{ns:.0f} ns"


def _ratio(part: Optional[float], whole: Optional[float]) -> str:
    return f"{part / whole:.2f}" if part is not None and whole else "n/a"


def _row(label: str, figures: Dict[str, float], key: str) -> str:
    native, plain, floor = (figures.get(f"{name}:{key}") for name in ("native", "plain", "floor"))
    return (
        f"  {label:<42}{_fmt(native):>12}{_fmt(plain):>12}{_ratio(native, plain):>8}"
        f"{_fmt(floor):>12}{_ratio(floor, plain):>8}"
    )


def print_report(results: List[Dict[str, Any]], repeats: int) -> None:
    print(f"telvor_revuvar.context: cost per call, best of {repeats} (python {sys.version.split()[0]})")
    print(
        f"  {'':<42}{'native':>12}{'plain':>12}{'nat/pl':>8}{'floor':>12}{'flr/pl':>8}"
    )
    by_mode = {r["mode"]: r for r in results}
    lines = [
        ("off", "run100", "(a) run of 100 steps, tracing off"),
        ("sdk", "run100", "(a) run of 100 steps, OpenTelemetry SDK"),
        ("off", "step", "(b) record_step alone, tracing off"),
    ]
    for mode, key, label in lines:
        print(_row(label, by_mode[mode]["figures"], key))
    print("  breakdown:")
    for mode in ("off", "sdk"):
        figures = by_mode[mode]["figures"]
        for key, label, *_ in MEASUREMENTS[1:]:
            if mode == "off" and key == "step":
                continue
            print(_row(f"{label}, {mode}", figures, key))
        print(_row(f"record_step, no-op step starter, {mode}", figures, STUBBED_KEY))
        starter = figures.get(f"layer:{STARTER_MEASUREMENT[0]}")
        print(f"  {STARTER_MEASUREMENT[1] + ', ' + mode:<42}{'':>24}{'':>8}{_fmt(starter):>12}")
    print(
        "  floor: only the calls into the tracing layer, OpenTelemetry, the active-context\n"
        "  variable, the logger and the client that any implementation must make."
    )
    for r in results:
        for where, message in r.get("errors", {}).items():
            print(f"  [{r['mode']}] {where} failed: {message.splitlines()[-1] if message else ''}")
        if r.get("mismatch"):
            print(f"  [{r['mode']}] native and plain records differ:\n{r['mismatch']}")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few seconds, fewer calls per timing")
    parser.add_argument("--repeats", type=int, default=None, help="timings per figure (best is kept)")
    parser.add_argument("--worker", choices=("off", "sdk"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    repeats = args.repeats or (3 if args.quick else 7)

    if args.worker:
        json.dump(run_worker(args.worker, args.quick, repeats), sys.stdout)
        return 0
    results = [_run_mode_subprocess(mode, args.quick, repeats) for mode in ("off", "sdk")]
    print_report(results, repeats)
    return 0


if __name__ == "__main__":
    sys.exit(main())
