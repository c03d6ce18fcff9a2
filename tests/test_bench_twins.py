"""The benchmark's plain-Python twins leave the same records as the native context.

The speed table compares the native context with a twin doing the same work; a twin that drifts
(a key more or less, another order, another value) would make the comparison meaningless. Every
line of the table is run here on both contexts and their records are compared in key order.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import bench_context  # noqa: E402
import lines_recording  # noqa: E402
import lines_signals  # noqa: E402
from lines import first_difference, line_records, ordered, state_snapshot  # noqa: E402
from null_client import NullClient  # noqa: E402
from plain_context import PlainContext  # noqa: E402

from telvor_revuvar.context import TelvorContext  # noqa: E402

TABLE_LINES = [*lines_recording.LINES, *lines_signals.LINES, *bench_context._run_lines()]


@pytest.mark.parametrize("line", TABLE_LINES, ids=[line.name for line in TABLE_LINES])
def test_twin_leaves_the_native_records(line):
    client = NullClient()
    native = line_records(line, TelvorContext, client)
    plain = line_records(line, PlainContext, client)
    assert [stage for stage, _ in native] == [stage for stage, _ in plain]
    for (stage, ours), (_, theirs) in zip(native, plain):
        assert first_difference(ours, theirs) is None, stage
        assert ours == theirs, stage


@pytest.mark.parametrize(
    "line",
    [line for line in lines_recording.LINES if line.entered],
    ids=[line.name for line in lines_recording.LINES if line.entered],
)
def test_recorder_line_records_something(line):
    # A line whose call recorded nothing would compare equal on both sides and prove nothing.
    client = NullClient()
    with TelvorContext("agent", client=client) as fresh:
        untouched = ordered(state_snapshot(fresh))
    (_, during), _ = line_records(line, TelvorContext, client)
    assert during != untouched


class _StepKeysReordered(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        record = self._steps[-1]
        self._steps[-1] = {key: record[key] for key in reversed(record)}


class _StepPositionAsFloat(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        self._steps[-1]["position"] = float(self._steps[-1]["position"])


class _StepSpanWithExtraKey(PlainContext):
    def record_step(self, step_name, output=None):
        super().record_step(step_name, output)
        self._spans[-1]["events"] = []


@pytest.mark.parametrize(
    "drifted, equal_as_mappings, equal_as_ordered",
    [
        # Mapping equality ignores key order; the ordered form does not.
        (_StepKeysReordered, True, False),
        # Equality takes 1.0 for 1; only the strict comparison tells them apart.
        (_StepPositionAsFloat, True, True),
        (_StepSpanWithExtraKey, False, False),
    ],
)
def test_records_comparison_catches_drift(drifted, equal_as_mappings, equal_as_ordered):
    (step_line,) = [line for line in lines_recording.LINES if line.name == "record_step"]
    client = NullClient()
    (_, native), _ = line_records(step_line, TelvorContext, client)
    (_, plain), _ = line_records(step_line, drifted, client)
    assert first_difference(native, plain) is not None
    assert (native == plain) is equal_as_ordered

    as_mappings = []
    for ctx_cls in (TelvorContext, drifted):
        with ctx_cls("agent", client=client) as ctx:
            for bundle in step_line.make_args(2):
                step_line.call(ctx, bundle)
            as_mappings.append(state_snapshot(ctx))
    assert (as_mappings[0] == as_mappings[1]) is equal_as_mappings
