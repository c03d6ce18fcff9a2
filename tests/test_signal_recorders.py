"""Signal recorders that only keep their signal: data accesses, network requests, scope impact,
bias flags, privacy context, outputs and memory; their argument rules and governance triggers."""

import copy
import threading

import pytest

from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo

SIGNAL_BUFFERS = ("_data_accesses", "_network_requests", "_scope_impacts", "_bias_flags",
                  "_privacy_context", "_intermediate_outputs", "_output_text", "_memory_state",
                  "_memory_writes")


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


def signals(ctx):
    return {name: copy.deepcopy(getattr(ctx, name)) for name in SIGNAL_BUFFERS}


DATA_ACCESSES = {
    "defaults": ({"source": "crm"}, {"source": "crm", "operation": "read", "records": 0}),
    "fraction truncated": ({"source": "crm", "records": 7.8}, {"source": "crm", "operation": "read", "records": 7}),
    "free operation text": ({"source": "db", "operation": "purge", "records": True},
                            {"source": "db", "operation": "purge", "records": 1}),
}


@pytest.mark.parametrize("kwargs, record", DATA_ACCESSES.values(), ids=DATA_ACCESSES.keys())
def test_data_access_record(ctx, kwargs, record):
    ctx.record_data_access(**kwargs)
    assert ctx._data_accesses == [record]
    assert list(ctx._data_accesses[0]) == ["source", "operation", "records"]
    assert type(ctx._data_accesses[0]["records"]) is int


def test_bare_text_signals_keep_call_order(ctx):
    ctx.record_network_request(url="https://a.example/x?y=1")
    ctx.record_network_request(url="a.example")
    ctx.record_bias_flag(flag="gender")
    ctx.record_intermediate_output(output="draft")
    ctx.record_intermediate_output(output="")
    ctx.record_memory_write(memory_type="episodic")
    ctx.record_memory_write(memory_type="fact", content="likes tea")
    assert ctx._network_requests == ["https://a.example/x?y=1", "a.example"]
    assert ctx._bias_flags == ["gender"]
    assert ctx._intermediate_outputs == ["draft", ""]
    assert ctx._memory_writes == [{"memory_type": "episodic", "content": ""},
                                  {"memory_type": "fact", "content": "likes tea"}]
    # None of them is a positioned record.
    assert ctx._step_counter == 0 and ctx._steps == [] and ctx._spans == []


def test_output_text_keeps_only_the_last(ctx):
    ctx.set_output_text(text="first")
    ctx.set_output_text(text="second")
    assert ctx._output_text == "second"
    ctx.set_output_text(text="")
    assert ctx._output_text == ""


SCOPE_CALLS = {
    "no arguments": ({}, {}),
    "fraction truncated": ({"records_modified": 2.9}, {"records_modified": 2}),
    "integer total becomes float": ({"transaction_total": 5}, {"transaction_total": 5.0}),
    "negative lowers": ({"records_deleted": -1}, {"records_deleted": -1}),
    "true counts one": ({"api_writes": True}, {"api_writes": 1}),
    "all five": ({"records_modified": 1, "records_deleted": 2, "files_changed": 3,
                  "transaction_total": 4.5, "api_writes": 5},
                 {"records_modified": 1, "records_deleted": 2, "files_changed": 3,
                  "transaction_total": 4.5, "api_writes": 5}),
}


@pytest.mark.parametrize("kwargs, added", SCOPE_CALLS.values(), ids=SCOPE_CALLS.keys())
def test_scope_impact_adds_to_the_totals(ctx, kwargs, added):
    ctx.record_scope_impact(records_modified=10, transaction_total=1.5)
    ctx.record_scope_impact(**kwargs)
    expected = {"records_modified": 10, "records_deleted": 0, "files_changed": 0,
                "transaction_total": 1.5, "api_writes": 0}
    for key, value in added.items():
        expected[key] += value
    assert ctx._scope_impacts == expected
    assert list(ctx._scope_impacts) == list(expected)
    assert type(ctx._scope_impacts["transaction_total"]) is float
    assert all(type(ctx._scope_impacts[k]) is int for k in expected if k != "transaction_total")


def test_scope_impact_from_many_threads_loses_nothing(ctx):
    def work():
        for _ in range(500):
            ctx.record_scope_impact(records_modified=1, transaction_total=0.5)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert ctx._scope_impacts["records_modified"] == 4000
    assert ctx._scope_impacts["transaction_total"] == 2000.0


def test_privacy_context_keeps_the_latest_non_empty_value_in_first_place(ctx):
    ctx.set_privacy_context(consent_token="tok-1")
    ctx.set_privacy_context(data_purpose="support")
    assert list(ctx._privacy_context.items()) == [("consent_token", "tok-1"), ("data_purpose", "support")]
    ctx.set_privacy_context(consent_token="")
    assert list(ctx._privacy_context.items()) == [("consent_token", "tok-1"), ("data_purpose", "support")]
    ctx.set_privacy_context(consent_token="tok-2", execution_region="eu")
    assert list(ctx._privacy_context.items()) == [
        ("consent_token", "tok-2"), ("data_purpose", "support"), ("execution_region", "eu")]


def test_memory_state_keeps_the_list_and_resets_the_other_two(ctx):
    items = []
    ctx.set_memory_state(memory_items=items, cross_session_loaded="yes", memory_item_count=2.7)
    assert ctx._memory_state == {"memory_items": [], "cross_session_loaded": True, "memory_item_count": 2}
    items.append({"k": "v"})
    ctx.set_memory_state()
    assert ctx._memory_state["memory_items"] is items
    assert ctx._memory_state == {"memory_items": [{"k": "v"}], "cross_session_loaded": False,
                                 "memory_item_count": 0}


def test_memory_items_given_later_stand_last(ctx):
    ctx.set_memory_state(memory_item_count=3)
    ctx.set_memory_state(memory_items=[{"a": 1}], memory_item_count=3)
    assert list(ctx._memory_state) == ["cross_session_loaded", "memory_item_count", "memory_items"]


REFUSED = {
    "records as text": ("record_data_access", {"source": "s", "records": "3"},
                        r"Argument 'records' has incorrect type \(expected int, got str\)"),
    "records none": ("record_data_access", {"source": "s", "records": None},
                     r"Argument 'records' has incorrect type \(expected int, got NoneType\)"),
    "url none": ("record_network_request", {"url": None},
                 r"Argument 'url' has incorrect type \(expected str, got NoneType\)"),
    "files_changed as text": ("record_scope_impact", {"records_modified": 1, "files_changed": "2"},
                              r"Argument 'files_changed' .*expected int, got str"),
    # Not-none floats go through the interpreter's own conversion, which does not name the argument.
    "transaction_total as text": ("record_scope_impact", {"records_modified": 1, "transaction_total": "9"},
                                  r"must be real number, not str"),
    "memory_items tuple": ("set_memory_state", {"memory_items": ({},)},
                           r"Argument 'memory_items' .*expected list, got tuple"),
    "unknown keyword": ("record_bias_flag", {"flag": "x", "severity": 1}, r"unexpected keyword"),
    "missing required": ("record_memory_write", {}, r"missing 1 required keyword-only argument: 'memory_type'"),
}


@pytest.mark.parametrize("op, kwargs, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments_record_nothing(ctx, op, kwargs, message):
    before = signals(ctx)
    with pytest.raises(TypeError, match=message):
        getattr(ctx, op)(**kwargs)
    assert signals(ctx) == before


@pytest.mark.parametrize("op, value", [("record_network_request", "u"), ("record_bias_flag", "f"),
                                       ("set_output_text", "t"), ("record_data_access", "s")])
def test_no_argument_by_position(ctx, op, value):
    before = signals(ctx)
    with pytest.raises(TypeError, match="positional argument"):
        getattr(ctx, op)(value)
    assert signals(ctx) == before


# (operation, keywords, trigger test): "both" needs mid-execution governance and a started run,
# "switch" only mid-execution governance.
TRIGGERS = [
    ("record_data_access", {"source": "s"}, "both"),
    ("record_network_request", {"url": "u"}, "both"),
    ("record_scope_impact", {}, "both"),
    ("record_bias_flag", {"flag": "f"}, "both"),
    ("record_memory_write", {"memory_type": "m"}, "both"),
    ("set_privacy_context", {}, "switch"),
    ("record_intermediate_output", {"output": "o"}, "switch"),
    ("set_output_text", {"text": "t"}, "switch"),
    ("set_memory_state", {}, "never"),
]


@pytest.mark.parametrize("op, kwargs, test", TRIGGERS, ids=[t[0] for t in TRIGGERS])
@pytest.mark.parametrize("governed, started", [(False, True), (True, False), (True, True)],
                         ids=["governance off", "no run", "governed run"])
def test_trigger_rules(m, client, op, kwargs, test, governed, started):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=governed)
    if started:
        ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    checks = []
    ctx._flush_and_check_governance = lambda: checks.append(1)
    getattr(ctx, op)(**kwargs)
    expected = {"both": governed and started, "switch": governed, "never": False}[test]
    assert len(checks) == int(expected)


@pytest.fixture
def blocked(m, client):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._governance_blocked = True
    ctx._governance_reason = "no exfiltration"
    return ctx


@pytest.mark.parametrize("op, kwargs, test", TRIGGERS, ids=[t[0] for t in TRIGGERS])
def test_a_blocked_run_stores_the_signal_then_raises(blocked, client, op, kwargs, test):
    before = signals(blocked)
    if test == "never":
        getattr(blocked, op)(**kwargs)
    else:
        with pytest.raises(PolicyViolationError, match="no exfiltration"):
            getattr(blocked, op)(**kwargs)
    changed = {k for k, v in signals(blocked).items() if v != before[k]}
    # Calls that change nothing (zeros, empty privacy values) still reach the check.
    assert changed or not kwargs or op == "set_memory_state"
    assert client.calls == []


def test_a_blocked_context_without_mid_execution_governance_does_not_raise(m, client):
    ctx = m.TelvorContext("agent", client=client)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._governance_blocked = True
    for op, kwargs, _ in TRIGGERS:
        getattr(ctx, op)(**kwargs)


def test_switch_only_trigger_before_a_run_sends_nothing(m, client):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx.record_bias_flag(flag="age")
    ctx.set_output_text(text="I am a human")
    assert ctx._output_text == "I am a human"
    assert client.calls == []


def test_signals_go_out_with_the_mid_execution_check(m, client):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx.record_network_request(url="evil.example")
    [(name, kw)] = client.calls
    assert name == "record_steps_sync"
    assert kw["steps"][0]["step_name"] == "__governance_check"
    assert kw["conversation_state"]["network_requests"] is ctx._network_requests
