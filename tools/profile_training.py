"""The training run of the profile-guided build: the bench's lines on an instrumented build of
the module, a few hundred calls each, first with tracing off and then with the OpenTelemetry SDK.

    python tools/profile_training.py MODULE_DIR

MODULE_DIR holds the instrumented `context` extension; the package's Python modules come from
the source tree. The counts it leaves beside the instrumented objects tell the compiler which
paths an agent takes on every step, so the final build lays those out together and keeps the
rest out of their way. Any failure exits non-zero, and the build then goes on without a profile.
"""

from __future__ import annotations

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CALLS = 300
RUNS = 20


def _import_instrumented(module_dir: str) -> None:
    sys.path.insert(0, os.path.join(ROOT, "src"))
    import telvor_revuvar

    # The instrumented extension is found before the source folder of the same name.
    telvor_revuvar.__path__.insert(0, os.path.join(module_dir, "telvor_revuvar"))
    import telvor_revuvar.context as context

    if not os.path.abspath(context.__file__).startswith(os.path.abspath(module_dir)):
        raise SystemExit(f"trained the wrong module: {context.__file__}")


def _run_lines() -> None:
    import bench_context
    from lines_recording import CLIENT
    from telvor_revuvar.context import TelvorContext

    for line in bench_context._table_lines() + bench_context._run_lines():
        calls = RUNS if line.name.startswith("run of") else CALLS
        with bench_context.entered_side(line, TelvorContext, CLIENT) as ctx:
            for bundle in line.make_args(calls):
                line.call(ctx, bundle)


def main() -> int:
    _import_instrumented(sys.argv[1])
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    _run_lines()
    from tracing_setup import install_sdk_tracing

    install_sdk_tracing()
    _run_lines()
    return 0


if __name__ == "__main__":
    sys.exit(main())
