"""Every module global an operation reads is looked up in the module namespace when it runs: a
global replaced on the module is what the next call of each operation that reads it uses."""

import pytest

import telvor_revuvar.tracing as tracing
from conftest import RecordingClient
from telvor_revuvar.context import _safe_json_payload as own_payload_function
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import PolicyCheckResult


def recording(original):
    """A stand-in for `original` that does everything through it and notes each use.

    Returns (stand-in, uses). Uses are ("call", args), ("get", name), ("set", name), ("truth",),
    ("isinstance",) and ("subclasscheck",). A class gets a subclass under a recording metaclass, so
    that raising, catching and instance tests still work as with the class itself.
    """
    uses = []
    if isinstance(original, type):
        class Meta(type(original)):
            def __call__(cls, *args, **kwargs):
                uses.append(("call", args))
                return super().__call__(*args, **kwargs)

            def __instancecheck__(cls, obj):
                uses.append(("isinstance",))
                return super().__instancecheck__(obj)

            def __subclasscheck__(cls, sub):
                uses.append(("subclasscheck",))
                return super().__subclasscheck__(sub)

            def __getattribute__(cls, name):
                if not name.startswith("__"):
                    uses.append(("get", name))
                return super().__getattribute__(name)

        return Meta(original.__name__, (original,), {"__module__": original.__module__}), uses

    class Stand:
        def __getattr__(self, name):
            uses.append(("get", name))
            return getattr(original, name)

        def __setattr__(self, name, value):
            uses.append(("set", name))
            setattr(original, name, value)

        def __call__(self, *args, **kwargs):
            uses.append(("call", args))
            return original(*args, **kwargs)

        def __bool__(self):
            uses.append(("truth",))
            return bool(original)

    return Stand(), uses


# --- the operations, each as a call on a fresh context ---------------------------------------

def construct(m, ctx):
    m.TelvorContext("agent", client=RecordingClient())


def construct_without_client(m, ctx):
    m.TelvorContext("agent")


def run(m, ctx):
    with ctx:
        pass


def audit_settings(m, ctx):
    ctx._pre_execution_evaluations = [
        {"category": "audit", "metadata": {"log_config": {"min_log_level": "unknown"}}}]
    ctx._apply_audit_log_config()


def elapsed(m, ctx):
    ctx._context_start_ms = 1.0
    ctx._elapsed_ms()


def human_turn(m, ctx):
    with ctx.human_turn(prompt="Approve?") as turn:
        turn.set_response("yes")


def exit_status_of_error(m, ctx):
    try:
        raise ValueError("boom")
    except ValueError as e:
        ctx._determine_exit_status(ValueError, e, e.__traceback__)


def exit_status_of_block(m, ctx):
    ctx._determine_exit_status(PolicyViolationError, PolicyViolationError("no"), None)


def blocked_mid_run(m, ctx):
    ctx._governance_blocked, ctx._governance_reason = True, "over budget"
    with pytest.raises(PolicyViolationError):
        ctx._flush_and_check_governance()


def blocked_run(m, ctx):
    with pytest.raises(PolicyViolationError):
        ctx._record_blocked_and_raise_sync(PolicyCheckResult(action="block", reason="no"), "", "")


def agent_span(m, ctx, then=lambda ctx: None):
    ctx.session_id = "sess_1"
    ctx._create_otel_span()
    try:
        then(ctx)
    finally:
        ctx._detach_otel_context()


def agent_span_ended_by_block(m, ctx):
    error = PolicyViolationError("no")
    agent_span(m, ctx, lambda ctx: ctx._end_otel_span(PolicyViolationError, error))


def tag(m, ctx):
    agent_span(m, ctx, lambda ctx: ctx.set_tag("team", "search"))


def llm_call(m, ctx):
    ctx.record_llm_call(model="gpt-4o", tokens_in=3, tokens_out=4)


def llm_call_with_capture(m, ctx):
    saved = tracing._capture_content
    tracing._capture_content = True
    try:
        ctx.record_llm_call(model="gpt-4o", tokens_in=3, tokens_out=4,
                            full_messages=[{"role": "user", "content": b"raw"}])
    finally:
        tracing._capture_content = saved


def payload_walk(m, ctx):
    # The module's own function, called directly: its inner calls go by name.
    own_payload_function({"k": [b"raw"]})


def payload_walk_of_a_mapping(m, ctx):
    own_payload_function({"k": b"raw"})


def llm_call_with_captured_response(m, ctx):
    saved = tracing._capture_content
    tracing._capture_content = True
    try:
        ctx.record_llm_call(model="gpt-4o", tokens_in=3, tokens_out=4, full_response="done")
    finally:
        tracing._capture_content = saved


def governance_spans(m, ctx):
    ctx._pre_execution_evaluations = [{"action": "warn", "policy_name": "p"}]
    ctx._emit_governance_otel_spans()


def print_captured(m, ctx):
    ctx._attach_stdout_capture()
    try:
        print("captured")
    finally:
        ctx._detach_stdout_capture()


def capturing_print(m, ctx):
    m._capturing_print("\x1b[1mcaptured\x1b[0m")


def reads(name, operation, expected, by=None):
    return pytest.param(name, operation, expected, id=f"{name}-{by or operation.__name__}")


# global, operation, what the operation's use of the replacement leaves among the uses
READS = [
    reads("logging", construct, ("get", "INFO")),
    reads("logging", audit_settings, ("get", "INFO")),
    reads("threading", construct, ("get", "Lock")),
    reads("time", elapsed, ("get", "monotonic")),
    reads("time", run, ("get", "time")),
    reads("time", human_turn, ("get", "monotonic")),
    reads("_traceback_mod", exit_status_of_error, ("get", "format_exception")),
    reads("uuid", lambda m, ctx: m.generate_session_id(), ("get", "uuid4"),
          by="generate_session_id"),
    reads("TelvorRevuvarClient", construct_without_client, ("call",)),
    reads("estimate_cost", llm_call, ("call",)),
    reads("PolicyViolationError", exit_status_of_block, ("subclasscheck",)),
    reads("PolicyViolationError", agent_span_ended_by_block, ("subclasscheck",)),
    reads("PolicyViolationError", blocked_mid_run, ("call",)),
    reads("PolicyViolationError", blocked_run, ("call",)),
    reads("_HAS_OTEL", agent_span, ("truth",)),
    reads("NoOpSpan", agent_span, ("isinstance",)),
    reads("TelvorAttributes", agent_span, ("get", "SESSION_ID")),
    reads("TelvorAttributes", tag, ("get", "TAG_PREFIX")),
    reads("_infer_provider", llm_call, ("call",)),
    reads("start_agent_span", agent_span, ("call",)),
    reads("start_decision_span",
          lambda m, ctx: ctx.record_decision(name="route", options=["a"], chosen="a"),
          ("call",), by="record_decision"),
    reads("start_governance_span",
          lambda m, ctx: ctx.record_policy_check(policy_name="p", action="warn"), ("call",),
          by="record_policy_check"),
    reads("start_governance_span", governance_spans, ("call",)),
    reads("start_llm_span", llm_call, ("call",)),
    reads("start_reasoning_span", lambda m, ctx: ctx.record_reasoning(step="s", thought="t"),
          ("call",), by="record_reasoning"),
    reads("start_retrieval_span", lambda m, ctx: ctx.record_retrieval(query="q", documents=[]),
          ("call",), by="record_retrieval"),
    reads("start_retry_span", lambda m, ctx: ctx.record_retry(attempt=1, reason="r"),
          ("call",), by="record_retry"),
    reads("start_step_span", lambda m, ctx: ctx.record_step("plan"), ("call",),
          by="record_step"),
    reads("start_tool_span", lambda m, ctx: ctx.record_tool_call(name="search"), ("call",),
          by="record_tool_call"),
    reads("start_tool_span", lambda m, ctx: ctx.record_code_execution(language="py", code="1"),
          ("call",), by="record_code_execution"),
    reads("start_tool_span", lambda m, ctx: ctx.record_communication(channel="email"),
          ("call",), by="record_communication"),
    reads("logger", lambda m, ctx: ctx.record_step("plan"), ("get", "info"), by="record_step"),
    reads("logger", llm_call, ("get", "info")),
    reads("logger", lambda m, ctx: ctx.record_communication(channel="email"), ("get", "info"),
          by="record_communication"),
    reads("logger", run, ("get", "info")),
    reads("_safe_json_payload", llm_call_with_capture, ("call",)),
    # The leaf reaches the stand-in: the walk's inner calls go by name at every level.
    reads("_safe_json_payload", payload_walk, ("call", (b"raw",))),
    reads("_safe_json_payload", payload_walk_of_a_mapping, ("call", (b"raw",))),
    reads("_safe_json_payload", llm_call_with_captured_response, ("call", ("done",))),
    reads("_builtins", print_captured, ("set", "print")),
    reads("_original_print", capturing_print, ("call",)),
    reads("_original_print", print_captured, ("call", ("captured",))),
    reads("_print_logger", capturing_print, ("get", "info")),
    reads("_ANSI_RE", lambda m, ctx: m._strip_ansi("\x1b[1mbold\x1b[0m"), ("get", "sub"),
          by="_strip_ansi"),
    reads("_strip_ansi", capturing_print, ("call",)),
    reads("_capturing_print", print_captured, ("call", ("captured",))),
    reads("TelvorContext",
          lambda m, ctx: type(ctx)._is_placeholder_retrieval(
              {"kind": "retriever", "output_data": {"documents": [{"id": "hit_0"}]}}),
          ("get", "_PLACEHOLDER_ID_PREFIXES"), by="_is_placeholder_retrieval"),
    reads("HumanTurn", human_turn, ("call",)),
]


@pytest.mark.parametrize("name, operation, expected", READS)
def test_replaced_global_is_used_by_the_next_call(m, monkeypatch, name, operation, expected):
    # Once before the replacement, so that nothing found on a first call can stand in for the
    # namespace afterwards.
    operation(m, m.TelvorContext("agent", client=RecordingClient()))
    ctx = m.TelvorContext("agent", client=RecordingClient())
    stand_in, uses = recording(getattr(m, name))
    monkeypatch.setattr(m, name, stand_in)

    operation(m, ctx)

    assert any(use[:len(expected)] == expected for use in uses), uses
