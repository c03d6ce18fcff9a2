"""The one binder: binding, exact-type tests and conversions of declared types, result tests."""

import math

import pytest

from conftest import RecordingClient
from telvor_revuvar.types import RunInfo


class MyInt(int):
    pass


class MyList(list):
    pass


@pytest.fixture
def ctx(m):
    c = m.TelvorContext("agent", client=RecordingClient())
    c._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return c


def conversation(ctx, **kw):
    args = dict(user_turns=1, message_count=1)
    args.update(kw)
    ctx.update_conversation_state(**args)
    return ctx


@pytest.mark.parametrize("value, stored", [
    (2.9, 2), (-2.9, -2), (True, 1), (MyInt(7), 7), (3, 3)])
def test_integer_parameters_convert_numbers(ctx, value, stored):
    conversation(ctx, user_turns=value)
    assert ctx._conversation_user_turns == stored
    assert type(ctx._conversation_user_turns) is int


@pytest.mark.parametrize("value, stored", [(3, 3.0), (True, 1.0), (2.5, 2.5)])
def test_float_parameters_convert_numbers(ctx, value, stored):
    conversation(ctx, context_utilization_pct=value)
    assert ctx._context_utilization_pct == stored
    assert type(ctx._context_utilization_pct) is float


@pytest.mark.parametrize("call, error, text", [
    # integer: text and none are refused with the argument named
    (lambda c: conversation(c, user_turns="3"), TypeError,
     "Argument 'user_turns' has incorrect type (expected int, got str)"),
    (lambda c: conversation(c, message_count=None), TypeError,
     "Argument 'message_count' has incorrect type (expected int, got NoneType)"),
    # the conversion's own error passes unchanged
    (lambda c: conversation(c, user_turns=math.nan), ValueError, "NaN"),
    (lambda c: conversation(c, user_turns=math.inf), OverflowError, "infinity"),
    # float: the interpreter's own conversion error, which names the type only
    (lambda c: conversation(c, context_utilization_pct="50"), TypeError, "must be real number, not str"),
    (lambda c: conversation(c, context_utilization_pct=None), TypeError, "must be real number, not NoneType"),
    # float | None: anything but none or a number is refused with the argument named
    (lambda c: c.record_approval_request(action_type="a", timeout_minutes="5"), TypeError,
     "Argument 'timeout_minutes' has incorrect type (expected float, got str)"),
    # list: exactly a list
    (lambda c: c.record_approval_request(action_type="a", approvers=("x",)), TypeError,
     "Argument 'approvers' has incorrect type (expected list, got tuple)"),
    (lambda c: c.record_approval_request(action_type="a", approvers=MyList()), TypeError,
     "(expected list, got MyList). Subclasses of built-in types are not accepted."),
    # text: exactly text, none refused
    (lambda c: c.record_delegation(delegate=None), TypeError,
     "Argument 'delegate' has incorrect type (expected str, got NoneType)"),
    # keyword-only parameters take no position; required ones must be given
    (lambda c: c.record_delegation("helper"), TypeError,
     "TelvorContext.record_delegation() takes 1 positional argument but 2 were given"),
    # keyword-only arguments given beside too many positions are counted, as the interpreter does
    (lambda c: c.record_delegation("helper", delegate="h"), TypeError,
     "TelvorContext.record_delegation() takes 1 positional argument but 2 positional arguments"
     " (and 1 keyword-only argument) were given"),
    (lambda c: c.record_scope_impact(1, 2, records_modified=1, api_writes=2), TypeError,
     "TelvorContext.record_scope_impact() takes 1 positional argument but 3 positional arguments"
     " (and 2 keyword-only arguments) were given"),
    (lambda c: c.record_user_message("a", "b", metadata={}), TypeError,
     "TelvorContext.record_user_message() takes 2 positional arguments but 3 positional arguments"
     " (and 1 keyword-only argument) were given"),
    (lambda c: c.record_delegation(), TypeError,
     "TelvorContext.record_delegation() missing 1 required keyword-only argument: 'delegate'"),
    (lambda c: c.update_conversation_state(), TypeError,
     "missing 2 required keyword-only arguments: 'user_turns' and 'message_count'"),
])
def test_refused_arguments(ctx, call, error, text):
    before = dict(vars(ctx))
    with pytest.raises(error) as info:
        call(ctx)
    assert text in str(info.value)
    assert vars(ctx) == before  # nothing of the context changed


@pytest.mark.parametrize("value, stored", [(0, False), ("no", True), (None, False), ([], False), (1, True)])
def test_yes_no_parameters_take_the_truth_value(ctx, value, stored):
    ctx.record_delegation(delegate="helper", approved=value)
    assert ctx._delegations[-1]["approved"] is stored


def test_yes_no_truth_test_errors_propagate(ctx):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("cannot decide")
    with pytest.raises(RuntimeError, match="cannot decide"):
        ctx.record_delegation(delegate="helper", approved=Undecided())
    assert ctx._delegations == []


def test_float_or_none_accepts_none_and_converts_numbers(ctx):
    ctx.record_approval_request(action_type="deploy", timeout_minutes=5)
    ctx.record_approval_request(action_type="deploy", timeout_minutes=None)
    first, second = ctx.client.events
    assert first["metadata"]["timeout_minutes"] == 5.0
    assert type(first["metadata"]["timeout_minutes"]) is float
    assert "timeout_minutes" not in second["metadata"]


def test_integer_results_refuse_anything_but_numbers(ctx):
    ctx._conversation_message_count = 4.7
    assert ctx.message_count == 4
    ctx._conversation_message_count = "many"
    with pytest.raises(TypeError, match="int"):
        ctx.message_count


def test_keyword_names_that_are_not_interned_still_bind(ctx):
    name = "".join(["dele", "gate"])
    ctx.record_delegation(**{name: "helper"})
    assert ctx._delegations[-1]["delegate"] == "helper"


_INIT_NAMES = ("agent_name", "workflow_name", "inputs", "metadata", "client", "enforce_policy",
               "session_id", "user_id", "user_group", "mid_execution_governance",
               "auto_grounding", "on_policy_block")


@pytest.mark.parametrize("by_keyword", [False, True], ids=["by-position", "by-keyword"])
def test_positions_and_keywords_get_the_same_tests_and_conversions(m, ctx, by_keyword):
    # A call that passes every parameter by position binds without matching names; the type
    # tests and conversions are the ones a call by keyword gets.
    def call(method, names, *args):
        return method(**dict(zip(names, args))) if by_keyword else method(*args)

    made = call(m.TelvorContext, _INIT_NAMES, "a", "wf", None, None, ctx.client, 0, "", "", "",
                1, [], None)
    assert (made.enforce_policy, made._mid_execution_governance, made._auto_grounding) == (
        False, True, False)
    with pytest.raises(TypeError, match="Argument 'session_id' has incorrect type"):
        call(m.TelvorContext, _INIT_NAMES, "a", "wf", None, None, None, True, None, "", "",
             False, False, None)
    with pytest.raises(TypeError, match="Argument 'result' has incorrect type"):
        call(ctx.set_result, ("result",), None)
    with pytest.raises(TypeError, match="Argument 'output' has incorrect type"):
        call(ctx.record_step, ("step_name", "output"), "s", [1])
    assert ctx._steps == [] and ctx._result == {}


# -- keyword shapes bound before ------------------------------------------------------------------
# A call site's keyword names are one tuple; the binder keeps where each of them went. Each test
# runs a site more than once so that the later calls take the kept shape.


def _exchange(ctx):
    span = ctx._spans[-1]
    prompt = (span["input_data"] or {}).get("prompt", "")
    response = (span["output_data"] or {}).get("response", "")
    return prompt, response, span["duration_ms"]


def test_a_kept_shape_binds_each_call_afresh(ctx):
    # The three calls share one tuple of keyword names.
    for i in range(3):
        ctx.record_human_interaction(f"p{i}", response=f"r{i}")
        assert _exchange(ctx) == (f"p{i}", f"r{i}", None)
        ctx.record_human_interaction(response=f"s{i}")
        assert _exchange(ctx) == ("", f"s{i}", None)
        with pytest.raises(TypeError, match="got multiple values for argument 'response'"):
            ctx.record_human_interaction(f"p{i}", "x", response="r")


def test_more_call_shapes_than_are_kept_all_bind(ctx):
    for i in range(4):
        ctx.record_human_interaction(prompt="a", response="b")
        assert _exchange(ctx) == ("a", "b", None)
        ctx.record_human_interaction(response="c", prompt="d", channel="slack")
        assert _exchange(ctx) == ("d", "c", None)
        ctx.record_human_interaction(elapsed_ms=2, response="e")
        assert _exchange(ctx) == ("", "e", 2)


def test_a_kept_shape_still_tests_and_converts(ctx):
    values = [3, MyInt(4), 5.9, "6", None]
    seen = []
    for value in values:
        try:
            conversation(ctx, user_turns=value)
        except TypeError as e:
            seen.append(str(e))
        else:
            seen.append((ctx._conversation_user_turns, type(ctx._conversation_user_turns)))
    assert seen == [
        (3, int), (4, int), (5, int),
        "Argument 'user_turns' has incorrect type (expected int, got str)",
        "Argument 'user_turns' has incorrect type (expected int, got NoneType)",
    ]


class Name(str):
    pass


def test_keywords_named_by_a_text_subclass_bind_every_time(ctx):
    for i in range(3):
        ctx.record_human_interaction(**{Name("response"): f"r{i}", "prompt": "p"})
        assert _exchange(ctx) == ("p", f"r{i}", None)
        with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'delegate'"):
            ctx.record_delegation(depth=1)
