"""The benchmark's table combines its processes by comparing the sides within each one.

The shared machine runs a whole process fast or slow, so each side's best taken from different
processes would compare the machine's states; a pass that ran one side unusually fast or slow
must not decide a line's figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

from bench_context import merge_passes  # noqa: E402


def _pass(native, plain, floor, errors=None, mismatch=""):
    figures = {side: ns for side, ns in (("native", native), ("plain", plain), ("floor", floor))}
    figures = {side: ns for side, ns in figures.items() if ns is not None}
    row = {"name": "line", "figures": figures, "errors": errors or {}, "mismatch": mismatch}
    return {"mode": "off", "rows": [row], "native_error": ""}


def _figures(*passes):
    (row,) = merge_passes(list(passes))["rows"]
    return row


def test_ratios_are_taken_within_each_process_and_the_median_shown():
    # A slow process (twice the floor) and a fast one with their own sides in step, and one whose
    # plain side ran unusually fast: sides' bests across processes would give 1.5.
    row = _figures(_pass(300, 500, 200), _pass(150, 250, 100), _pass(160, 180, 100))
    figures = row["figures"]
    assert figures["share"] == pytest.approx(1 / 3)
    assert figures["share_range"] == pytest.approx((1 / 3, 0.75))
    assert figures["ratio"] == pytest.approx(0.6)
    assert (figures["native"], figures["plain"], figures["floor"]) == (160, 250, 100)


@pytest.mark.parametrize(
    "passes, share",
    [
        # An even number of processes: the middle two averaged.
        ([(150, 200, 100), (125, 200, 100), (170, 200, 100), (130, 200, 100)], (0.3 + 0.5) / 2),
        # A process where the twin ran no slower than the floor has no own share to give.
        ([(150, 250, 100), (150, 100, 100), (140, 200, 100)], (1 / 3 + 0.4) / 2),
        # A process where the native side failed gives no ratio.
        ([(150, 250, 100), (None, 250, 100), (120, 200, 100)], (0.2 + 1 / 3) / 2),
    ],
    ids=["even", "plain-at-floor", "native-failed"],
)
def test_processes_without_a_share_are_left_out_of_its_median(passes, share):
    figures = _figures(*(_pass(*p) for p in passes))["figures"]
    assert figures["share"] == pytest.approx(share)


def test_every_error_and_mismatch_of_any_process_is_kept():
    row = _figures(
        _pass(150, 250, 100),
        _pass(None, 250, 100, errors={"native": "RuntimeError: boom"}),
        _pass(150, 250, 100, mismatch="step: key order"),
    )
    assert row["errors"] == {"native": "RuntimeError: boom"}
    assert row["mismatch"] == "step: key order"


def test_one_process_has_no_range():
    figures = _figures(_pass(150, 250, 100))["figures"]
    assert "share_range" not in figures
    assert figures["share"] == pytest.approx(1 / 3)
