"""How a run ended: the four values of the exit status."""

import sys

import pytest

from telvor_revuvar.errors import PolicyViolationError


class SubViolation(PolicyViolationError):
    pass


def raised(exc):
    try:
        raise exc
    except BaseException:
        return sys.exc_info()


@pytest.fixture
def ctx(m):
    return m.TelvorContext("agent")


@pytest.mark.parametrize("blocked, exc, expected", [
    (False, None, ("success", "", "", "")),
    (True, None, ("blocked", "stored reason", "PolicyViolationError", "")),
    (False, PolicyViolationError("denied"), ("blocked", "denied", "PolicyViolationError", "")),
    (True, PolicyViolationError("denied"), ("blocked", "denied", "PolicyViolationError", "")),
    (False, SubViolation("sub"), ("blocked", "sub", "PolicyViolationError", "")),
    (False, PolicyViolationError(""), ("blocked", "", "PolicyViolationError", "")),
])
def test_status_table(ctx, blocked, exc, expected):
    ctx._governance_blocked = blocked
    ctx._governance_reason = "stored reason"
    info = raised(exc) if exc is not None else (None, None, None)
    assert ctx._determine_exit_status(*info) == expected


def test_real_error_carries_its_traceback_even_when_blocked(ctx):
    ctx._governance_blocked = True
    status, error, error_type, tb = ctx._determine_exit_status(*raised(ValueError("x")))
    assert (status, error, error_type) == ("error", "x", "ValueError")
    assert tb.startswith("Traceback (most recent call last):") and "ValueError: x" in tb


def test_policy_block_without_value_and_error_without_traceback(ctx):
    assert ctx._determine_exit_status(PolicyViolationError, None) == (
        "blocked", "Policy violation", "PolicyViolationError", "")
    assert ctx._determine_exit_status(KeyError, KeyError("k")) == ("error", "'k'", "KeyError", "")


def test_formatting_failure_gives_empty_traceback(ctx, m, monkeypatch):
    class Broken:
        @staticmethod
        def format_exception(*args):
            raise RuntimeError("cannot format")
    monkeypatch.setattr(m, "_traceback_mod", Broken)
    assert ctx._determine_exit_status(*raised(OSError("disk"))) == ("error", "disk", "OSError", "")


def test_long_texts_are_returned_whole_and_nested_types_by_bare_name(ctx):
    class Deep:
        class Problem(Exception):
            pass
    text = "x" * 100_000
    status, error, error_type, _ = ctx._determine_exit_status(*raised(Deep.Problem(text)))
    assert error == text and error_type == "Problem"


def test_a_type_that_is_not_a_class_propagates(ctx):
    with pytest.raises(TypeError):
        ctx._determine_exit_status("not a class", None, None)
