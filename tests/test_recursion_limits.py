"""Recursion through native code ends with RecursionError, never a crash, in small-stack threads.

Each recursive path runs in a thread of 512 KiB, 1 MiB and 2 MiB of stack, at the default
recursion limit and at a limit so high that only the C stack check can stop it; the paths run in
subprocesses (deep_recursion_paths.py), one group per stack size and limit, all at once; after a
crash the group goes on in a new process, so a crash fails only the case that caused it.
"""

import gc
import json
import os
import subprocess
import sys
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext

SCRIPT = os.path.join(os.path.dirname(__file__), "deep_recursion_paths.py")
STACKS_KIB = [512, 1024, 2048]
LIMITS = [1000, 1_000_000]
CHAIN_PATHS = ["send_into_chain", "throw_into_chain", "close_chain", "drop_chain"]

# Path: the outcomes it may end with, and a test of the detail where it matters.
EXPECTED = {
    # The innermost send fails with RecursionError; the mid-execution check logs it as a failed
    # flush, as it does any failed send, and every outer level completes.
    "reentrant_client": ({"returned"},
                         lambda d: d and "maximum recursion depth exceeded" in d[0]),
    "payload_walk": ({"RecursionError"}, None),
    # A conversion that fails is passed over: the level where the stack ran out is a placeholder.
    "payload_walk_through_model_dump": ({"returned"},
                                        lambda d: d == [True, "<unserializable: Model>"]),
    "redaction_walk": ({"RecursionError"}, None),
    "reentrant_redaction_function": ({"RecursionError"}, None),
    "nested_awaits": ({"RecursionError"}, None),
    "nested_sync_twins": ({"RecursionError"}, None),
    "send_into_chain": ({"RecursionError"}, None),
    "throw_into_chain": ({"RecursionError"}, None),
    # Closing takes less stack per level: a 2 MiB thread may close the whole chain.
    "close_chain": ({"RecursionError", "returned"}, None),
    "drop_chain": ({"returned"}, None),
}


def run_group(stack, limit, paths):
    """Runs the paths in one subprocess; after a crash, the rest in a new one. Per path: its
    report, or the crash that ended the process while it ran."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    results = {}
    while paths:
        proc = subprocess.run([sys.executable, SCRIPT, str(stack), str(limit), *paths], env=env,
                              text=True, capture_output=True, timeout=120)
        lines = proc.stdout.splitlines()
        for report in (json.loads(line) for line in lines if line[:1] == "{"):
            results[report["path"]] = report
        if proc.returncode == 0 and lines and lines[-1].startswith("unraisable "):
            break
        started = [line.split(" ", 1)[1] for line in lines if line.startswith("start ")]
        crashed = started[-1] if started else paths[0]
        results[crashed] = {"outcome": f"process ended with {proc.returncode}",
                            "detail": proc.stderr[-2000:]}
        paths = paths[paths.index(crashed) + 1:]
    return results


@pytest.fixture(scope="module")
def reports():
    groups = [(stack, limit) for stack in STACKS_KIB for limit in LIMITS]
    with ThreadPoolExecutor(len(groups)) as pool:
        done = pool.map(lambda g: run_group(*g, [p for p, _ in cases_of(*g)]), groups)
        return dict(zip(groups, done))


def cases_of(stack, limit):
    for path in EXPECTED:
        # A chain that deep cannot be built at the default limit.
        if path not in CHAIN_PATHS or limit > 1000:
            yield path, pytest.param(stack, limit, path, id=f"{path}-{stack}KiB-limit{limit}")


@pytest.mark.parametrize(
    "stack, limit, path",
    [case for stack in STACKS_KIB for limit in LIMITS for _, case in cases_of(stack, limit)])
def test_each_path_ends_with_recursion_error_and_the_process_lives(reports, stack, limit, path):
    outcome = reports[(stack, limit)][path]
    allowed, detail_ok = EXPECTED[path]
    assert outcome["outcome"] in allowed, outcome
    if outcome["outcome"] == "RecursionError":
        assert outcome["detail"].startswith("maximum recursion depth exceeded")
    if detail_ok:
        assert detail_ok(outcome["detail"]), outcome


def test_a_coroutine_whose_first_send_meets_the_limit_was_awaited_and_failed():
    ctx = TelvorContext("agent", client=RecordingClient())
    ctx._pre_execution_evaluations = []
    coroutine = ctx.check_policy()

    def levels_left(n=0):
        try:
            return levels_left(n + 1)
        except RecursionError:
            return n

    def send_at(depth):
        if depth:
            return send_at(depth - 1)
        try:
            coroutine.send(None)
        except RecursionError as e:
            return e.args[0]

    # The first depth, going up, at which the call of send() fits leaves no level for the send.
    depth = levels_left()
    while (outcome := send_at(depth)).endswith(" while calling a Python object"):
        depth -= 1
    assert outcome == "maximum recursion depth exceeded in a native coroutine"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert ctx.client.calls == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coroutine
        gc.collect()


def test_the_first_error_released_at_the_recursion_limit_is_raised_like_any_other():
    # In a fresh process, the first native error that the module lets go of does so with no
    # recursion budget left: a state built lazily at that moment could not be built.
    code = textwrap.dedent("""
        from telvor_revuvar.context import TelvorContext
        ctx = TelvorContext("agent")
        ctx._content_redact_fn = lambda text: text

        def levels_left(n=0):
            try:
                return levels_left(n + 1)
            except RecursionError:
                return n

        def redact_at(depth):
            return redact_at(depth - 1) if depth else ctx._redact_text("x")

        top = levels_left()
        for depth in range(top, top - 8, -1):
            try:
                redact_at(depth)
            except RecursionError:
                pass
        print("lived")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "lived\n"), proc.stderr[-2000:]
