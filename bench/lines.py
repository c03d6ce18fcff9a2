"""The benchmark's per-operation lines: what one call does on an entered context, and its floor.

A line's `call` runs one operation on an entered context, native or plain, with arguments made
before the clock starts (`make_args`, called once per timing with the number of calls). Its
`floor` makes only the calls into other modules that any implementation must make for that
operation (tracing layer, OpenTelemetry, logger, client, context variable, cost estimator,
provider inference), from Python, as the twin makes them. `prepare` puts an entered context in
the state the line needs (settings, flags) before the first call. A line whose operation makes
its own contexts says so with `entered=False`.

`state_snapshot` is what the records comparison reads: every data attribute of a context, with
clock readings and per-object handles left out, so a twin that drifts from the native context
shows up as a difference.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

# Attributes that hold live objects, clock readings or the tracing layer's random identifiers
# rather than records.
_NOT_RECORDS = frozenset(
    {
        "_lock", "client", "_span", "_otel_token", "_context_token", "_context_start_ms",
        "_context_start_wall_ms", "_parent_ctx_ref", "_stdout_capture", "_run_info",
        "_content_redact_fn", "_on_policy_block", "_otel_trace_id", "_otel_span_id",
    }
)
# Keys of records that are clock readings.
_CLOCK_KEYS = frozenset({"start_offset_ms", "duration_ms", "timestamp", "timestamp_ms"})


@dataclass(frozen=True)
class Line:
    name: str
    call: Callable[[Any, Any], None]  # (ctx, one argument bundle from make_args)
    floor: Callable[[Any], None]  # (one argument bundle): the outside calls only
    make_args: Callable[[int], List[Any]] = field(default=lambda n: [None] * n)
    prepare: Optional[Callable[[Any], None]] = None
    # False for a line that makes contexts of its own (construction, a whole run): its `call`
    # gets a context that was made but never entered, makes new ones of the same class, and
    # returns the last one it made, whose records are the ones compared.
    entered: bool = True


def _without_clock(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: ("<clock>" if k in _CLOCK_KEYS else _without_clock(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [_without_clock(v) for v in value]
    return value


def state_snapshot(ctx: Any) -> Dict[str, Any]:
    """Every record and counter of a context, keys in their order, clock readings masked."""
    out: Dict[str, Any] = {}
    for key, value in vars(ctx).items():
        if key in _NOT_RECORDS:
            continue
        if isinstance(value, set):
            value = sorted(value, key=repr)
        out[key] = _without_clock(value)
    return out


def ordered(value: Any) -> Any:
    """A form of a snapshot whose comparison also sees key order (dict == ignores it)."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def line_records(line: Line, ctx_cls: type, client: Any, calls: int = 3) -> List[Tuple[str, Any]]:
    """The records a few calls of `line` leave on a context of `ctx_cls`, in the ordered form:
    for a line on an entered context, after the calls and again after exit; for a line that
    makes its own contexts, those of the last context it made."""
    ctx = ctx_cls("agent", client=client)
    bundles = line.make_args(calls)
    if not line.entered:
        made = None
        for bundle in bundles:
            made = line.call(ctx, bundle)
        return [("made by the calls", ordered(state_snapshot(made)))]
    with ctx:
        if line.prepare is not None:
            line.prepare(ctx)
        for bundle in bundles:
            line.call(ctx, bundle)
        during = ordered(state_snapshot(ctx))
    return [("after the calls", during), ("after exit", ordered(state_snapshot(ctx)))]


def first_difference(a: Any, b: Any, where: str = "") -> Optional[str]:
    """Where two ordered snapshots first differ, in type, length, key or value; None when they are
    the same. Stricter than ==, which takes 1, 1.0 and True for one another."""
    if type(a) is not type(b):
        return f"{where or 'top'}: {type(a).__name__} {a!r} against {type(b).__name__} {b!r}"
    if isinstance(a, (list, tuple)):
        for i, (x, y) in enumerate(zip(a, b)):
            # An ordered mapping is a list of (key, value) pairs: name the key, not the index.
            if isinstance(x, tuple) and len(x) == 2 and isinstance(y, tuple) and len(y) == 2:
                if x[0] != y[0]:
                    return f"{where or 'top'}[{i}]: key {x[0]!r} against {y[0]!r}"
                found = first_difference(x[1], y[1], f"{where}.{x[0]}" if where else str(x[0]))
            else:
                found = first_difference(x, y, f"{where}[{i}]")
            if found:
                return found
        if len(a) != len(b):
            return f"{where or 'top'}: {len(a)} entries against {len(b)}"
        return None
    if a != b:
        return f"{where or 'top'}: {a!r} against {b!r}"
    return None
