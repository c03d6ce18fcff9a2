"""Construction of a run context: state, inheritance from the active parent, argument errors."""

import types

import pytest

from conftest import RecordingClient
from telvor_revuvar import _init
from telvor_revuvar.client import TelvorRevuvarClient
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.types import RunInfo

STATE_ORDER = [
    "agent_name", "workflow_name", "inputs", "metadata", "enforce_policy",
    "_mid_execution_governance", "_auto_grounding", "client", "session_id", "user_id",
    "user_group", "_on_policy_block", "_run_info", "_llm_calls", "_steps", "_spans",
    "_otel_spans", "_governance_spans", "_result", "_step_counter", "_span", "_otel_token",
    "_otel_trace_id", "_otel_span_id", "_context_start_ms", "_context_start_wall_ms",
    "_current_step_position", "_tags", "_metadata_kv", "_scores", "_governance_blocked",
    "_governance_reason", "_content_redacted", "_content_redact_fn", "_context_token",
    "_root_workflow_id", "_parent_ctx_ref", "_total_tokens_in", "_total_tokens_out",
    "_total_cost", "_total_llm_calls", "_auto_recorded_counts", "_detected_integrations",
    "_lock", "_conversation_user_turns", "_conversation_message_count",
    "_conversation_assistant_turns", "_conversation_tool_results", "_context_tokens_used",
    "_context_utilization_pct", "_system_prompt_hash", "_last_user_msg_hash",
    "_last_agent_resp_hash", "_log_min_level", "_log_max_entries", "_log_capture_stdout",
    "_log_inputs", "_log_outputs", "_log_steps", "_log_tool_calls", "_log_entry_count",
    "_stdout_capture", "_tools_used_set", "_code_executions", "_code_review_required",
    "_communications", "_data_accesses", "_network_requests", "_scope_impacts",
    "_grounding_data", "_retrieval_results", "_decisions_buffer", "_reasoning_depth",
    "_bias_flags", "_delegations", "_delegation_depth", "_concurrent_delegates",
    "_is_delegate", "_parent_agent", "_privacy_context", "_intermediate_outputs",
    "_output_text", "_memory_state", "_memory_writes",
]


@pytest.fixture
def default_handler():
    def handler(error):
        return True
    _init.set_default_on_policy_block(handler)
    yield handler
    _init.set_default_on_policy_block(None)


def active(parent):
    return _current_context.set(parent)


def test_state_of_a_fresh_context(m, default_handler):
    ctx = m.TelvorContext("agent")
    assert list(vars(ctx)) == STATE_ORDER
    assert len(STATE_ORDER) == 84
    assert not hasattr(ctx, "_pre_execution_evaluations")
    assert (ctx.workflow_name, ctx.inputs, ctx.metadata) == ("default", {}, {})
    assert isinstance(ctx.client, TelvorRevuvarClient)
    assert ctx.enforce_policy is True
    assert (ctx.session_id, ctx.user_id, ctx.user_group) == ("", "", "")
    assert ctx._mid_execution_governance is False and ctx._auto_grounding is False
    assert ctx._on_policy_block is default_handler
    assert ctx._run_info is None and ctx._span is None and ctx._context_token is None
    assert ctx._context_start_ms == 0.0 and ctx._context_start_wall_ms == 0.0
    assert ctx._scope_impacts == {"records_modified": 0, "records_deleted": 0,
                                  "files_changed": 0, "transaction_total": 0.0, "api_writes": 0}
    assert isinstance(ctx._scope_impacts["transaction_total"], float)
    assert ctx._log_min_level == 20 and ctx._log_max_entries == 500
    assert ctx._log_inputs is ctx._log_outputs is ctx._log_steps is ctx._log_tool_calls is True
    assert ctx._tools_used_set == set()
    assert ctx._elapsed_ms() == 0 and ctx.run_id == ""


def test_two_contexts_share_no_buffer_or_lock(m):
    a, b = m.TelvorContext("a"), m.TelvorContext("b")
    for name, value in vars(a).items():
        if isinstance(value, (list, dict, set)) and name not in ("inputs", "metadata"):
            assert value is not getattr(b, name), name
    assert a.inputs is not b.inputs
    assert a._lock is not b._lock
    assert a._lock.acquire(blocking=False) and b._lock.acquire(blocking=False)


def test_inputs_keep_the_callers_mapping_but_not_an_empty_one(m):
    given, empty = {"q": 1}, {}
    ctx = m.TelvorContext("agent", inputs=given, metadata=empty)
    assert ctx.inputs is given
    assert ctx.metadata == {} and ctx.metadata is not empty


@pytest.mark.parametrize("value, stored", [(0, False), ("no", True), ([], False), (None, False), (2, True)])
def test_yes_no_arguments_store_the_truth_value(m, value, stored):
    ctx = m.TelvorContext("agent", enforce_policy=value, mid_execution_governance=value,
                          auto_grounding=value)
    assert ctx.enforce_policy is stored
    assert ctx._mid_execution_governance is stored and ctx._auto_grounding is stored


class MyDict(dict):
    pass


class MyStr(str):
    pass


@pytest.mark.parametrize("kwargs, message", [
    (dict(agent_name=None), "Argument 'agent_name' has incorrect type (expected str, got NoneType)"),
    (dict(agent_name=MyStr("a")), "(expected str, got MyStr). Subclasses"),
    (dict(agent_name="a", inputs=[1]), "Argument 'inputs' has incorrect type (expected dict, got list)"),
    (dict(agent_name="a", inputs=MyDict(a=1)), "(expected dict, got MyDict). Subclasses"),
    (dict(agent_name="a", session_id=None), "Argument 'session_id' has incorrect type (expected str, got NoneType)"),
    (dict(agent_name="a", workflow_name=3), "Argument 'workflow_name' has incorrect type (expected str, got int)"),
])
def test_refused_arguments_store_nothing(m, kwargs, message):
    ctx = m.TelvorContext.__new__(m.TelvorContext)
    with pytest.raises(TypeError) as info:
        ctx.__init__(**kwargs)
    assert message in str(info.value)
    assert vars(ctx) == {}


def test_child_inherits_client_session_user_and_group(m):
    parent = m.TelvorContext("parent", client=RecordingClient(), session_id="S", user_id="U",
                             user_group="G")
    active(parent)
    child = m.TelvorContext("child")
    assert child.client is parent.client
    assert (child.session_id, child.user_id, child.user_group) == ("S", "U", "G")
    own = m.TelvorContext("child", session_id="mine")
    assert own.session_id == "mine" and own.client is parent.client and own.user_id == "U"


def test_child_of_a_parent_with_empty_values(m):
    parent = m.TelvorContext("parent")
    parent.client = None
    active(parent)
    child = m.TelvorContext("child")
    assert isinstance(child.client, TelvorRevuvarClient) and child.client is not None
    assert child.session_id == ""


@pytest.mark.parametrize("parent_handler, given, expected", [
    ("parent", None, "parent"),
    (None, None, "default"),
    ("missing", None, "default"),
    ("parent", False, False),
    ("parent", "own", "own"),
])
def test_policy_block_handler(m, default_handler, parent_handler, given, expected):
    handlers = {"parent": lambda e: True, "own": lambda e: False, "default": default_handler}
    parent = m.TelvorContext("parent")
    if parent_handler == "missing":
        parent = types.SimpleNamespace(client=None, session_id="", user_id="", user_group="")
    else:
        parent._on_policy_block = handlers.get(parent_handler)
    active(parent)
    ctx = m.TelvorContext("child", on_policy_block=handlers.get(given, given))
    assert ctx._on_policy_block is handlers.get(expected, expected)


def test_default_handler_lookup_failure_gives_none(m, monkeypatch):
    def broken():
        raise RuntimeError("no default")
    monkeypatch.setattr(_init, "get_default_on_policy_block", broken)
    assert m.TelvorContext("agent")._on_policy_block is None


def test_parent_lookup_failure_means_no_parent(m, monkeypatch):
    import telvor_revuvar.instrumentors._context_var as cv

    class Broken:
        def get(self):
            raise LookupError("no value")
    monkeypatch.setattr(cv, "_current_context", Broken())
    assert m.TelvorContext._get_parent_ctx() is None
    assert m.TelvorContext("agent").session_id == ""


def test_a_parent_lacking_attributes_stops_construction(m):
    active(types.SimpleNamespace())
    with pytest.raises(AttributeError):
        m.TelvorContext("child")


def test_run_id_and_set_result(m):
    ctx = m.TelvorContext("agent")
    ctx._run_info = RunInfo(run_id="r1", workflow_id="w1")
    assert ctx.run_id == "r1"
    ctx._run_info = RunInfo(run_id=None)
    assert ctx.run_id is None
    ctx._run_info = RunInfo(run_id=7)
    with pytest.raises(TypeError, match="str"):
        ctx.run_id
    result = {"answer": 42}
    ctx.set_result(result)
    assert ctx._result is result
    with pytest.raises(TypeError, match="Argument 'result'"):
        ctx.set_result(None)
    assert ctx._result is result


def test_elapsed_ms_truncates(m, monkeypatch):
    ctx = m.TelvorContext("agent")
    ctx._context_start_ms = 5000.0
    monkeypatch.setattr(m.time, "monotonic", lambda: 5.2509)
    assert ctx._elapsed_ms() == 250


def test_a_failing_handler_lookup_on_the_parent_propagates(m):
    class Parent:
        client, session_id, user_id, user_group = None, "", "", ""

        @property
        def _on_policy_block(self):
            raise RuntimeError("handler store down")

    active(Parent())
    with pytest.raises(RuntimeError, match="handler store down"):
        m.TelvorContext("child")


# --- one-step state of an exact context, and the attribute-by-attribute path -----------------

def _recording_subclass(m):
    class Recorded(m.TelvorContext):
        """A subclass whose attribute writes go through its own __setattr__, in order."""

        def __setattr__(self, name, value):
            type(self).written.append(name)
            super().__setattr__(name, value)

    Recorded.written = []
    return Recorded


class _Described:
    """A data descriptor for a state attribute: it keeps the value where it chooses."""

    def __set__(self, obj, value):
        obj.__dict__["_seen_agent_name"] = value

    def __get__(self, obj, owner=None):
        return self if obj is None else obj.__dict__["_seen_agent_name"]


def test_subclass_sets_every_attribute_in_order(m):
    cls = _recording_subclass(m)
    ctx = cls("agent", client=RecordingClient())
    assert cls.written == STATE_ORDER
    assert list(vars(ctx)) == STATE_ORDER
    assert ctx._lock is not m.TelvorContext("b")._lock


def test_subclass_descriptor_for_a_state_attribute_is_honoured(m):
    class Described(m.TelvorContext):
        agent_name = _Described()

    ctx = Described("agent", client=RecordingClient())
    assert ctx.agent_name == "agent"
    assert list(vars(ctx)) == ["_seen_agent_name"] + STATE_ORDER[1:]


def test_constructing_again_keeps_other_attributes_and_resets_state(m):
    ctx = m.TelvorContext("first", client=RecordingClient())
    with ctx:
        ctx.record_step("s", {})
    ctx.extra = "kept"
    buffers = ctx._steps
    ctx.__init__("second", client=RecordingClient())
    assert list(vars(ctx)) == STATE_ORDER + ["_pre_execution_evaluations", "extra"]
    assert ctx.agent_name == "second" and ctx.extra == "kept"
    assert ctx._steps == [] and ctx._steps is not buffers and ctx._step_counter == 0


def _fail_parent_lookup(m, monkeypatch):
    def broken():
        raise RuntimeError("failed here")
    monkeypatch.setattr(m.TelvorContext, "_get_parent_ctx", staticmethod(broken))


def _fail_client(m, monkeypatch):
    def broken():
        raise RuntimeError("failed here")
    monkeypatch.setattr(m, "TelvorRevuvarClient", broken)


def _fail_lock(m, monkeypatch):
    def broken():
        raise RuntimeError("failed here")
    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=broken))


def _fail_log_level(m, monkeypatch):
    monkeypatch.setattr(m, "logging", types.SimpleNamespace())


@pytest.mark.parametrize("fail, written", [
    (_fail_parent_lookup, 7),
    (_fail_client, 7),
    (_fail_lock, STATE_ORDER.index("_lock")),
    (_fail_log_level, STATE_ORDER.index("_log_min_level")),
])
@pytest.mark.parametrize("subclass", [False, True], ids=["exact", "subclass"])
def test_a_construction_failing_part_way_leaves_what_was_written(m, monkeypatch, fail, written,
                                                                 subclass):
    cls = _recording_subclass(m) if subclass else m.TelvorContext
    ctx = cls.__new__(cls)
    fail(m, monkeypatch)
    with pytest.raises((RuntimeError, AttributeError)):
        ctx.__init__("agent")
    assert list(vars(ctx)) == STATE_ORDER[:written]
    assert ctx.__dict__.get("agent_name") == "agent"
