"""Conversation metrics and the conversation state built for policy evaluation."""

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext

CONVERSATION_KEYS = [
    "user_turns", "message_count", "assistant_turns", "tool_results", "tokens_in_context",
    "context_utilization_pct", "system_prompt_hash",
]

METRIC_ATTRS = [
    "_conversation_user_turns", "_conversation_message_count", "_conversation_assistant_turns",
    "_conversation_tool_results", "_context_tokens_used", "_context_utilization_pct",
    "_system_prompt_hash",
]


@pytest.fixture
def ctx():
    return TelvorContext("agent", client=RecordingClient())


def metrics(ctx):
    return [getattr(ctx, name) for name in METRIC_ATTRS]


class TestUpdate:
    def test_numbers_are_converted_to_the_declared_types(self, ctx):
        ctx.update_conversation_state(
            user_turns=2.9, message_count=True, assistant_turns=3, tool_results=False,
            tokens_in_context=1500.7, context_utilization_pct=50, system_prompt_hash="h1",
        )
        assert metrics(ctx) == [2, 1, 3, 0, 1500, 50.0, "h1"]
        assert type(ctx._conversation_message_count) is int
        assert type(ctx._context_utilization_pct) is float

    def test_every_call_replaces_the_numbers_but_an_empty_hash_keeps_the_last_one(self, ctx):
        ctx.update_conversation_state(
            user_turns=1, message_count=2, assistant_turns=1, tool_results=4,
            tokens_in_context=10, context_utilization_pct=12.5, system_prompt_hash="h1",
        )
        ctx.update_conversation_state(user_turns=3, message_count=6)
        assert metrics(ctx) == [3, 6, 0, 0, 0, 0.0, "h1"]

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"user_turns": "3", "message_count": 1},
            {"user_turns": None, "message_count": 1},
            {"user_turns": 1, "message_count": 1, "system_prompt_hash": None},
            {"user_turns": 1, "message_count": 1, "context_utilization_pct": "50"},
            {"user_turns": 1},
            {"user_turns": 1, "message_count": 1, "unknown": 1},
        ],
    )
    def test_a_refused_call_changes_nothing(self, ctx, kwargs):
        before = metrics(ctx)
        with pytest.raises(TypeError):
            ctx.update_conversation_state(**kwargs)
        assert metrics(ctx) == before

    def test_positions_are_refused(self, ctx):
        with pytest.raises(TypeError):
            ctx.update_conversation_state(1, 2)


class TestProperties:
    def test_they_read_the_stored_values_unrounded(self, ctx):
        ctx.update_conversation_state(user_turns=4, message_count=9, context_utilization_pct=87.25)
        assert (ctx.conversation_turns, ctx.message_count, ctx.context_utilization) == (4, 9, 87.25)

    def test_a_stored_none_is_returned_as_none(self, ctx):
        ctx._conversation_user_turns = None
        ctx._conversation_message_count = None
        assert ctx.conversation_turns is None and ctx.message_count is None

    @pytest.mark.parametrize("name", ["conversation_turns", "context_utilization", "message_count"])
    def test_they_are_read_only(self, ctx, name):
        with pytest.raises(AttributeError):
            setattr(ctx, name, 1)


def _conversation(ctx):
    ctx.update_conversation_state(user_turns=0, message_count=4)


def _only_assistant_turns(ctx):
    ctx.update_conversation_state(user_turns=0, message_count=0, assistant_turns=3)


def _scope_all_zero(ctx):
    ctx._scope_impacts["records_modified"] = 0


def _scope_fraction(ctx):
    ctx._scope_impacts["transaction_total"] = 0.5


def _delegate_only(ctx):
    ctx._is_delegate = True


def _reasoning_depth(ctx):
    ctx._reasoning_depth = 1


def _output_text(ctx):
    ctx._output_text = "done"


def _memory_writes_only(ctx):
    ctx._memory_writes.append({"key": "k"})


def _memory_state_only(ctx):
    ctx._memory_state["items"] = ["a"]


def _tools(ctx):
    ctx._tools_used_set.add("search")


NAN = float("nan")


def _scope_negative_zero(ctx):
    ctx._scope_impacts["transaction_total"] = -0.0


def _scope_nan(ctx):
    ctx._scope_impacts["transaction_total"] = NAN


def _negative_counters(ctx):
    ctx._conversation_user_turns = -3
    ctx._conversation_message_count = -1
    ctx._reasoning_depth = -2


def _depth_as_bool(ctx):
    ctx._reasoning_depth = True


def _tools_frozen(ctx):
    ctx._tools_used_set = frozenset({"search"})


def _tools_frozen_empty(ctx):
    ctx._tools_used_set = frozenset()


def _bias_flags_tuple(ctx):
    ctx._bias_flags = ("gender",)


@pytest.mark.parametrize(
    "setup, expected",
    [
        pytest.param(lambda ctx: None, None, id="fresh"),
        pytest.param(_only_assistant_turns, None, id="assistant-turns-alone"),
        pytest.param(_scope_all_zero, None, id="scope-all-zero"),
        pytest.param(
            _conversation,
            {"user_turns": 0, "message_count": 4, "assistant_turns": 0, "tool_results": 0,
             "tokens_in_context": 0, "context_utilization_pct": 0.0, "system_prompt_hash": ""},
            id="message-count-alone",
        ),
        pytest.param(
            _scope_fraction,
            {"scope_impacts": {"records_modified": 0, "records_deleted": 0, "files_changed": 0,
                               "transaction_total": 0.5, "api_writes": 0}},
            id="scope-fraction",
        ),
        pytest.param(
            _delegate_only,
            {"delegation_data": {"delegations": [], "delegation_depth": 0,
                                 "concurrent_delegates": 0, "is_delegate": True,
                                 "parent_agent": ""}},
            id="delegate-alone",
        ),
        pytest.param(
            _reasoning_depth,
            {"reasoning_data": {"decisions": [], "reasoning_depth": 1, "bias_flags": []}},
            id="reasoning-depth-alone",
        ),
        pytest.param(
            _output_text,
            {"identity_context": {"intermediate_outputs": [], "output_text": "done"}},
            id="output-text-alone",
        ),
        pytest.param(
            _memory_writes_only, {"memory_state": {"memory_writes": [{"key": "k"}]}},
            id="memory-writes-alone",
        ),
        pytest.param(_memory_state_only, {"memory_state": {"items": ["a"]}}, id="memory-alone"),
        pytest.param(_tools, {"tools_used": ["search"]}, id="tools-alone"),
        pytest.param(_scope_negative_zero, None, id="scope-negative-zero"),
        pytest.param(
            _scope_nan,
            {"scope_impacts": {"records_modified": 0, "records_deleted": 0, "files_changed": 0,
                               "transaction_total": NAN, "api_writes": 0}},
            id="scope-nan",
        ),
        pytest.param(_negative_counters, None, id="negative-counters"),
        pytest.param(
            _depth_as_bool,
            {"reasoning_data": {"decisions": [], "reasoning_depth": True, "bias_flags": []}},
            id="depth-as-bool",
        ),
        pytest.param(_tools_frozen, {"tools_used": ["search"]}, id="tools-frozenset"),
        pytest.param(_tools_frozen_empty, None, id="tools-empty-frozenset"),
        pytest.param(
            _bias_flags_tuple,
            {"reasoning_data": {"decisions": [], "reasoning_depth": 0, "bias_flags": ("gender",)}},
            id="bias-flags-tuple",
        ),
    ],
)
def test_state_shapes(ctx, setup, expected):
    setup(ctx)
    assert ctx._build_conversation_state() == expected


class _Truth:
    """A value whose truth test is recorded, as any(...) and > would make it."""

    def __init__(self, truth, seen):
        self.truth, self.seen = truth, seen

    def __bool__(self):
        self.seen.append("bool")
        return self.truth

    def __gt__(self, other):
        self.seen.append("gt")
        return self.truth


class _OwnValues(dict):
    def values(self):
        return [True]


def _scope_with_objects(ctx, seen):
    ctx._scope_impacts = {"records_modified": 0, "custom": _Truth(False, seen),
                          "later": _Truth(True, seen)}


def _scope_with_own_values(ctx, seen):
    ctx._scope_impacts = _OwnValues(records_modified=0)


def _counters_as_objects(ctx, seen):
    ctx._conversation_user_turns = _Truth(False, seen)
    ctx._conversation_message_count = _Truth(True, seen)


class _CountedList(list):
    def __len__(self):
        self.seen.append("len")
        return super().__len__()


def _buffers_as_other_objects(ctx, seen):
    # Truth tests of values that are not the plain singletons, texts, lists or dicts.
    ctx._output_text = _Truth(True, seen)
    writes = _CountedList()
    writes.seen = seen
    ctx._memory_writes = writes


def _counters_beyond_a_machine_word(ctx, seen):
    ctx._conversation_message_count = 2**70
    ctx._reasoning_depth = -(2**70)


@pytest.mark.parametrize("setup, keys, seen_expected", [
    pytest.param(_scope_with_objects, ["scope_impacts"], ["bool", "bool"], id="scope-objects"),
    pytest.param(_scope_with_own_values, ["scope_impacts"], [], id="scope-own-values"),
    pytest.param(_counters_as_objects, CONVERSATION_KEYS, ["gt", "gt"], id="counter-objects"),
    pytest.param(_counters_beyond_a_machine_word, CONVERSATION_KEYS, [], id="big-counters"),
    pytest.param(_buffers_as_other_objects, ["identity_context"], ["bool", "len"],
                 id="buffer-objects"),
])
def test_tests_on_values_that_are_not_plain_numbers(ctx, setup, keys, seen_expected):
    # Plain numbers are tested in place; anything else is tested as the interpreter tests it.
    seen = []
    setup(ctx, seen)
    assert list(ctx._build_conversation_state()) == keys
    assert seen == seen_expected


@pytest.mark.parametrize("stored, sent", [(87.25, 87.2), (0.05, 0.1), (99.95, 100.0), (12.0, 12.0)])
def test_utilization_is_rounded_to_one_decimal(ctx, stored, sent):
    ctx.update_conversation_state(user_turns=1, message_count=1, context_utilization_pct=stored)
    assert ctx._build_conversation_state()["context_utilization_pct"] == sent
    assert ctx.context_utilization == stored


def test_everything_tracked_gives_every_key_in_order(ctx):
    ctx.update_conversation_state(user_turns=1, message_count=2, system_prompt_hash="h")
    for name in ["_code_executions", "_communications", "_data_accesses", "_grounding_data",
                 "_retrieval_results", "_decisions_buffer", "_delegations", "_memory_writes"]:
        getattr(ctx, name).append({"from": name})
    ctx._network_requests.append("https://example.test")
    ctx._bias_flags.append("gender")
    ctx._intermediate_outputs.append("draft")
    ctx._scope_impacts["api_writes"] = 2
    ctx._privacy_context["pii"] = True
    ctx._memory_state["k"] = "v"
    ctx._tools_used_set.add("calc")

    state = ctx._build_conversation_state()

    assert list(state) == CONVERSATION_KEYS + [
        "code_executions", "communications", "data_accesses", "network_requests",
        "scope_impacts", "grounding_data", "retrieval_results", "reasoning_data",
        "delegation_data", "privacy_context", "identity_context", "memory_state", "tools_used",
    ]
    assert list(state["memory_state"]) == ["k", "memory_writes"]


def test_buffers_are_shared_and_grouping_containers_are_new(ctx):
    ctx._communications.append({"n": 1})
    ctx._decisions_buffer.append({"d": 1})
    ctx._memory_state["items"] = ["a"]
    ctx._scope_impacts["files_changed"] = 1
    ctx._tools_used_set.add("calc")

    state = ctx._build_conversation_state()
    ctx._communications.append({"n": 2})
    state["tools_used"].append("other")

    assert state["communications"] is ctx._communications and len(state["communications"]) == 2
    assert state["reasoning_data"]["decisions"] is ctx._decisions_buffer
    assert state["scope_impacts"] is ctx._scope_impacts
    assert state["memory_state"] is not ctx._memory_state
    assert state["memory_state"]["items"] is ctx._memory_state["items"]
    assert ctx._tools_used_set == {"calc"}
    assert ctx._build_conversation_state() is not state


def _depth_none(ctx):
    ctx._reasoning_depth = None


def _grounding_missing(ctx):
    del ctx._grounding_data


@pytest.mark.parametrize("setup, error", [(_depth_none, TypeError),
                                          (_grounding_missing, AttributeError)])
def test_the_builder_catches_nothing(ctx, setup, error):
    setup(ctx)
    with pytest.raises(error):
        ctx._build_conversation_state()
