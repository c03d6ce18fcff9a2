"""The benchmark's per-operation lines: what one call does on an entered context, and its floor.

A line's `call` runs one operation on an entered context, native or plain, with arguments made
before the clock starts (`make_args`, called once per timing with the number of calls). Its
`floor` makes only the calls into other modules that any implementation must make for that
operation (tracing layer, OpenTelemetry, logger, client, context variable, cost estimator,
provider inference), from Python, as the twin makes them. `prepare` puts an entered context in
the state the line needs (settings, flags) before the first call.

`state_snapshot` is what the records comparison reads: every data attribute of a context, with
clock readings and per-object handles left out, so a twin that drifts from the native context
shows up as a difference.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

# Attributes that hold live objects or clock readings rather than records.
_NOT_RECORDS = frozenset(
    {
        "_lock", "client", "_span", "_otel_token", "_context_token", "_context_start_ms",
        "_context_start_wall_ms", "_parent_ctx_ref", "_stdout_capture", "_run_info",
        "_content_redact_fn", "_on_policy_block",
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
