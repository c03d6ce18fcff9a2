"""Runs each recursive path through the native module in a thread of a given stack size.

    python deep_recursion_paths.py STACK_KIB RECURSION_LIMIT [PATH ...]

Runs the named paths (all when none is named) in order. Prints "start <path>" before each path
and one JSON line of {"path", "outcome", "detail"} after it, so a crash names the path that
caused it; the last line, "unraisable [...]", says the process got to its end. Outcomes:
"RecursionError" (its message as detail), "returned" (what the path returns as detail) or
"<Type>: <message>". Not a test module: test_recursion_limits.py runs it in subprocesses.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import RecordingClient  # noqa: E402
import telvor_revuvar.context as m  # noqa: E402
from telvor_revuvar.context import TelvorContext  # noqa: E402
from telvor_revuvar.types import RunInfo  # noqa: E402

# Deeper than any stack here holds, at any recursion limit: the stack check must end each path.
DEPTH = 60_000
CHAIN_DEPTH = 4_000
# Address space only, hardly touched: room for the chain even in a sanitizer build.
BUILDER_STACK = 256 * 1024 * 1024


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


WARNINGS = Warnings()
logging.getLogger("telvor_revuvar.context").addHandler(WARNINGS)
UNRAISABLE = []
sys.unraisablehook = lambda u: UNRAISABLE.append(type(u.exc_value).__name__)


def started_ctx(client, **options):
    ctx = TelvorContext("agent", client=client, **options)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._pre_execution_evaluations = []
    return ctx


def reentrant_client():
    # record_step -> mid-execution check -> record_steps_sync -> record_step -> ...
    class Reentrant(RecordingClient):
        def record_steps_sync(self, **kwargs):
            ctx.record_step("again", {"k": 1})

    ctx = started_ctx(Reentrant(), mid_execution_governance=True)
    ctx.record_step("first", {"k": 1})
    return [text for text in WARNINGS.texts if "recursion" in text][:1]


def payload_walk():
    # Each level refuses JSON at once (the set comes first), so only the walk itself nests.
    value = []
    for _ in range(DEPTH):
        value = [set(), value]
    m._safe_json_payload(value)


def payload_walk_through_model_dump():
    class Model:
        def model_dump(self):
            return {"refused": {1}, "inner": Model()}

    result, depth = m._safe_json_payload(Model()), 0
    while isinstance(result, dict):
        result, depth = result["inner"], depth + 1
    return [depth > 0, result]


def redaction_walk():
    ctx = TelvorContext("agent", client=RecordingClient())
    ctx._setup_content_redaction({"a": "secret x"}, {"a": "[REDACTED:PW] x"})
    value = {"a": "secret"}
    for _ in range(DEPTH):
        value = {"a": [value]}
    ctx._redact_dict(value)


def reentrant_redaction_function():
    ctx = TelvorContext("agent", client=RecordingClient())
    ctx._content_redact_fn = lambda text: ctx._redact_dict({"t": text})
    ctx._redact_dict({"t": "x"})


def nested_awaits():
    class Awaiting(RecordingClient):
        async def check_policy(self, **kwargs):
            return await ctx.check_policy()

    ctx = started_ctx(Awaiting())
    asyncio.run(ctx.check_policy())


def nested_sync_twins():
    class Calling(RecordingClient):
        def check_policy_sync(self, **kwargs):
            return ctx.check_policy_sync()

    ctx = started_ctx(Calling())
    ctx.check_policy_sync()


class Park:
    def __await__(self):
        yield "parked"


def suspended_chain():
    """A native coroutine awaiting a client coroutine awaiting a native one ... CHAIN_DEPTH deep,
    suspended at the bottom: built in a thread of ample stack, driven from the small one."""
    built = []
    threading.stack_size(BUILDER_STACK)
    builder = threading.Thread(target=lambda: built.append(build_chain()))
    builder.start()
    builder.join()
    return built[0]


def build_chain():

    class Chaining(RecordingClient):
        depth = 0

        async def check_policy(self, **kwargs):
            Chaining.depth += 1
            if Chaining.depth < CHAIN_DEPTH:
                return await ctx.check_policy()
            return await Park()

    ctx = started_ctx(Chaining())
    coroutine = ctx.check_policy()
    assert coroutine.send(None) == "parked"
    return coroutine


CHAIN_PATHS = {
    "send_into_chain": lambda co: co.send(None),
    "throw_into_chain": lambda co: co.throw(ValueError("thrown")),
    "close_chain": lambda co: co.close(),
}

PATHS = [reentrant_client, payload_walk, payload_walk_through_model_dump, redaction_walk,
         reentrant_redaction_function, nested_awaits, nested_sync_twins]


def run_in_thread(name, fn, stack, prepare=None):
    """Runs fn(*prepare()) in a new thread; prepare (building a chain) runs in this one."""
    print("start", name, flush=True)
    args = prepare() if prepare else ()
    report = {}

    def body():
        try:
            detail = fn(*args)
            report.update(outcome="returned", detail=detail)
        except RecursionError as e:
            report.update(outcome="RecursionError", detail=str(e))
        except BaseException as e:  # noqa: BLE001 - the outcome is the report
            report.update(outcome=f"{type(e).__name__}: {e}", detail=None)

    threading.stack_size(stack)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    print(json.dumps({"path": name, **report}), flush=True)


def all_paths(limit):
    names = [fn.__name__ for fn in PATHS]
    # Chains as deep as CHAIN_DEPTH can only be built past the default recursion limit.
    if limit > CHAIN_DEPTH * 4:
        names += [*CHAIN_PATHS, "drop_chain"]
    return names


def main():
    stack, limit = int(sys.argv[1]) * 1024, int(sys.argv[2])
    sys.setrecursionlimit(limit)
    by_name = {fn.__name__: fn for fn in PATHS}
    for name in sys.argv[3:] or all_paths(limit):
        if name in by_name:
            run_in_thread(name, by_name[name], stack)
        elif name in CHAIN_PATHS:
            run_in_thread(name, CHAIN_PATHS[name], stack, lambda: (suspended_chain(),))
        else:  # "drop_chain": the thread drops the last reference
            run_in_thread(name, list.clear, stack, lambda: ([suspended_chain()],))
    print("unraisable", json.dumps(sorted(set(UNRAISABLE))), flush=True)


if __name__ == "__main__":
    main()
