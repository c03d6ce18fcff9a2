"""Instructions per call of each bench line, native / plain / floor, counted by valgrind.

    PYTHONPATH=$(DEV_BUILD_DIR=build/bench tools/devbuild.sh) \
        python bench/count_instructions.py [--only NAME[,NAME...]] [--calls N]

Timings on a shared machine move by a tenth or more of a line's own share from run to run;
instruction counts do not, so they show whether a change made a line cheaper. They are not the
yardstick (time is: cache misses and the interpreter's own caches count there), only a steady
guide. Each side of a line makes 100 calls on a context under callgrind, then `--calls` more on the
same context with collection switched on around them only; the empty loop's count is taken off,
as in the timing bench.
The floor runs inside an entered plain twin, as there.

Needs valgrind and a C compiler with valgrind's headers: the switch is a client request, made
through a two-function library compiled on first use into a temporary directory.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import glob
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

_MARKER_SOURCE = """
#include <valgrind/callgrind.h>
void tv_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }
void tv_dump(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }
"""
SIDES = ("native", "plain", "floor", "empty")
# Calls made on the same context before the counted ones: enough for the interpreter to have
# specialised the call sites for that context (it re-specialises a site for a new instance only
# after some fifty misses), as in the timing bench's thousand calls a context.
WARM_CALLS = 100


def _build_marker(directory: str) -> str:
    source = os.path.join(directory, "marker.c")
    library = os.path.join(directory, "libmarker.so")
    with open(source, "w") as f:
        f.write(_MARKER_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    return library


# -- inside valgrind ------------------------------------------------------------------------------


def _counted_loop(line: Any, ctx: Any, side: str, bundles: List[Any]) -> Callable[[], None]:
    """A loop over the bundles for one side of a line: the warm-up, or the counted calls."""
    if side in ("floor", "empty"):
        floor = line.floor

        def run_floor() -> None:
            for bundle in bundles:
                floor(bundle)

        return run_floor
    call = line.call

    def run_calls() -> None:
        for bundle in bundles:
            call(ctx, bundle)

    return run_calls


def run_inside(library: str, only: Optional[str], calls: int) -> None:
    import bench_context
    from lines import Line
    from lines_recording import CLIENT
    from plain_context import PlainContext
    from telvor_revuvar.context import TelvorContext

    classes = {"native": TelvorContext, "plain": PlainContext, "floor": None, "empty": None}
    empty = Line("empty", lambda ctx, bundle: None, lambda bundle: None, entered=False)
    marker = ctypes.CDLL(library)
    lines = bench_context._table_lines() + bench_context._run_lines()
    if only:
        lines = [line for line in lines if any(o in line.name for o in only.split(","))]
    for index, line in enumerate(lines):
        for side in SIDES:
            measured = empty if side == "empty" else line
            with bench_context.entered_side(measured, classes[side], CLIENT) as ctx:
                warm_up = _counted_loop(measured, ctx, side, measured.make_args(WARM_CALLS))
                run = _counted_loop(measured, ctx, side, measured.make_args(calls))
                gc.disable()
                warm_up()
                marker.tv_toggle()
                run()
                marker.tv_toggle()
                gc.enable()
            marker.tv_dump(f"{index}|{side}|{calls}".encode())
    print("\n".join(line.name for line in lines))


# -- the driver -----------------------------------------------------------------------------------


def _read_dumps(prefix: str) -> Dict[int, Dict[str, float]]:
    counts: Dict[int, Dict[str, float]] = {}
    for path in glob.glob(prefix + "*"):
        with open(path, errors="replace") as f:
            text = f.read()
        label = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if not label or not total:
            continue
        index, side, calls = label.group(1).split("|")
        counts.setdefault(int(index), {})[side] = int(total.group(1)) / int(calls)
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", help="comma-separated texts matched against line names")
    parser.add_argument("--calls", type=int, default=50, help="calls per counted loop")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        run_inside(args.inside, args.only, args.calls)
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        library = _build_marker(tmp)
        prefix = os.path.join(tmp, "counts.")
        cmd = [
            "valgrind", "--tool=callgrind", "--collect-atstart=no",
            f"--callgrind-out-file={prefix}%p", sys.executable, str(Path(__file__).resolve()),
            "--inside", library, "--calls", str(args.calls),
        ]
        if args.only:
            cmd += ["--only", args.only]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            print(proc.stderr[-2000:], file=sys.stderr)
            return proc.returncode
        names: List[str] = proc.stdout.splitlines()
        counts = _read_dumps(prefix)
    print(f"instructions per call ({args.calls} calls a loop, valgrind callgrind)")
    print(f"  {'':44} {'native':>9} {'plain':>9} {'floor':>9}  own share")
    for index in sorted(counts):
        row = counts[index]
        empty = row.get("empty", 0.0)
        native, plain, floor = (row[s] - empty for s in ("native", "plain", "floor"))
        own = f"{(native - floor) / (plain - floor):.2f}" if plain > floor else "n/a"
        print(f"  {names[index][:44]:44} {native:9.0f} {plain:9.0f} {floor:9.0f}  {own:>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
