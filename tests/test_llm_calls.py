"""LLM call recording: deduplication of automatic and manual reports, cost, totals, the LLM call
record, the "llm" span record with its payloads, the tracing span and the log line."""

import logging
import math

import pytest

import telvor_revuvar.tracing as tracing
from telvor_revuvar.types import RunInfo

BASE = dict(model="gpt-4o", tokens_in=100, tokens_out=50)


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def capture(monkeypatch):
    def switch(on):
        monkeypatch.setattr(tracing, "_capture_content", on)
    return switch


class FakeSpan:
    def __init__(self, log, fail_on_end=False):
        self.log, self.fail_on_end = log, fail_on_end

    def set_attribute(self, key, value):
        self.log.append(("set_attribute", key, value))

    def end(self):
        self.log.append(("end",))
        if self.fail_on_end:
            raise RuntimeError("exporter down")


@pytest.fixture
def llm_starter(m, monkeypatch):
    """Replaces the LLM span starter; returns the list of (keywords, span log) per start."""
    started = []

    def start_llm_span(*args, **kwargs):
        assert not args
        log = []
        started.append((list(kwargs.items()), log))
        return FakeSpan(log)
    monkeypatch.setattr(m, "start_llm_span", start_llm_span)
    return started


def llm_spans(ctx):
    return [s for s in ctx._spans if s["kind"] == "llm"]


# --- deduplication ----------------------------------------------------------------------------

# Each report is (auto?, tokens_in); the model and tokens_out stay the same.
DEDUP = {
    "automatic then manual twin": ([(True, 100), (False, 100)], 1, 0),
    "manual then automatic twin": ([(False, 100), (True, 100)], 2, 1),
    "manual, automatic, manual": ([(False, 100), (True, 100), (False, 100)], 2, 0),
    "token counts differ": ([(True, 51), (False, 50)], 2, None),
    "float tokens match the integer": ([(True, 100), (False, 100.0)], 1, 0),
    "two automatic then three manual": ([(True, 100), (True, 100), (False, 100), (False, 100),
                                         (False, 100)], 3, 0),
}


@pytest.mark.parametrize("reports, kept, pending", DEDUP.values(), ids=DEDUP.keys())
def test_manual_report_of_an_automatic_call_is_dropped(ctx, reports, kept, pending):
    for auto, tokens_in in reports:
        assert ctx.record_llm_call(model="gpt-4o", tokens_in=tokens_in, tokens_out=50,
                                   cost=0.01, _auto_instrumented=auto) is None
    assert len(ctx._llm_calls) == len(llm_spans(ctx)) == ctx._total_llm_calls == kept
    assert ctx._step_counter == kept
    if pending is not None:
        assert ctx._auto_recorded_counts[("gpt-4o", 100, 50)] == pending


def test_dropped_call_leaves_no_trace(ctx, llm_starter, caplog):
    ctx.record_llm_call(**BASE, cost=0.5, _auto_instrumented=True)
    totals = (ctx._total_tokens_in, ctx._total_cost, ctx._step_counter)
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_llm_call(**BASE, cost=0.5)
    assert (ctx._total_tokens_in, ctx._total_cost, ctx._step_counter) == totals
    assert len(llm_starter) == 1 and not caplog.records


# --- the records ------------------------------------------------------------------------------

def test_llm_call_record_and_span_record(ctx):
    ctx.record_llm_call(**BASE, cost=0.0025, task="summarise", provider="openai",
                        duration_ms=812.9, prompt_hash="abc")
    assert ctx._llm_calls == [{
        "model": "gpt-4o", "tokens_in": 100, "tokens_out": 50, "cost": 0.0025,
        "task": "summarise", "prompt_preview": "", "response_preview": "", "prompt_hash": "abc",
    }]
    record = ctx._spans[0]
    assert list(record) == ["name", "kind", "status", "duration_ms", "position",
                            "start_offset_ms", "parent_position", "attributes", "input_data",
                            "output_data"]
    assert record["name"] == "chat gpt-4o"
    assert (record["kind"], record["status"], record["duration_ms"]) == ("llm", "ok", 812)
    assert (record["position"], record["start_offset_ms"], record["parent_position"]) == (1, 0, None)
    assert list(record["attributes"].items()) == [
        ("model", "gpt-4o"), ("telvor.llm.model", "gpt-4o"), ("gen_ai.provider.name", "openai"),
        ("tokens_in", 100), ("tokens_out", 50), ("telvor.llm.input_tokens", 100),
        ("telvor.llm.output_tokens", 50), ("total_tokens", 150), ("cost", 0.0025),
        ("telvor.llm.cost", 0.0025), ("task", "summarise"),
        ("telvor.context.message_count", 0), ("telvor.context.user_turns", 0),
        ("telvor.context.tokens_used", 0), ("telvor.context.utilization_pct", 0.0),
        ("telvor.prompt.hash", "abc"),
    ]
    assert record["input_data"] is record["output_data"] is None


def test_optional_attributes_appear_only_when_given(ctx):
    config, variables = {"temperature": 0.2}, {"city": "Oslo"}
    ctx.record_llm_call(**BASE, cost=1.0, framework="langchain", config=config,
                        prompt_variables=variables)
    ctx.record_llm_call(**BASE, cost=1.0, config={}, prompt_variables={})
    full, bare = (s["attributes"] for s in ctx._spans)
    assert list(full)[15:] == ["telvor.framework", "telvor.prompt.variables", "telvor.llm.config"]
    assert full["telvor.llm.config"] is config and full["telvor.prompt.variables"] is variables
    assert len(bare) == 15 and bare["task"] is None
    assert "prompt_hash" not in ctx._llm_calls[1]


def test_positions_and_parent_follow_the_current_step(ctx):
    ctx.record_step("plan")
    ctx.record_llm_call(**BASE, cost=1.0)
    ctx.record_llm_call(**BASE, cost=1.0)
    assert [(s["position"], s["parent_position"]) for s in llm_spans(ctx)] == [(2, 1), (3, 1)]


def test_conversation_metrics_are_copied_at_the_call(ctx):
    ctx._conversation_message_count, ctx._conversation_user_turns = 7, 3
    ctx._context_tokens_used, ctx._context_utilization_pct = 900, 12.5
    ctx.record_llm_call(**BASE, cost=1.0)
    attributes = ctx._spans[0]["attributes"]
    assert [attributes[k] for k in ("telvor.context.message_count", "telvor.context.user_turns",
                                    "telvor.context.tokens_used",
                                    "telvor.context.utilization_pct")] == [7, 3, 900, 12.5]


# --- cost, provider and totals ----------------------------------------------------------------

def test_zero_cost_is_estimated_everywhere(m, ctx, monkeypatch, llm_starter, caplog):
    seen = []
    monkeypatch.setattr(m, "estimate_cost", lambda *args: seen.append(args) or 3)
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_llm_call(**BASE, cost=-0.0)
    assert seen == [("gpt-4o", 100, 50)]
    cost = ctx._llm_calls[0]["cost"]
    assert type(cost) is float and cost == 3.0
    assert ctx._spans[0]["attributes"]["cost"] == ctx._spans[0]["attributes"]["telvor.llm.cost"] == 3.0
    assert ctx._total_cost == 3.0 and dict(llm_starter[0][0])["cost"] == 3.0
    assert "$3.0000" in caplog.records[0].getMessage()


@pytest.mark.parametrize("cost", [0.002, -1.5])
def test_given_cost_is_used_without_estimate(m, ctx, monkeypatch, cost):
    monkeypatch.setattr(m, "estimate_cost", lambda *a: pytest.fail("estimated"))
    ctx.record_llm_call(**BASE, cost=cost)
    assert ctx._llm_calls[0]["cost"] == cost


def test_estimate_that_is_not_a_number_raises_after_the_count(m, ctx, monkeypatch):
    monkeypatch.setattr(m, "estimate_cost", lambda *a: "cheap")
    with pytest.raises(TypeError):
        ctx.record_llm_call(**BASE, _auto_instrumented=True)
    assert ctx._auto_recorded_counts[("gpt-4o", 100, 50)] == 1
    assert ctx._llm_calls == [] and ctx._spans == [] and ctx._total_llm_calls == 0
    assert ctx._lock.acquire(blocking=False)  # released on the way out
    ctx._lock.release()


def test_provider_is_inferred_only_when_not_given(m, ctx, monkeypatch):
    asked = []
    monkeypatch.setattr(m, "_infer_provider", lambda model: asked.append(model) or ["any"])
    ctx.record_llm_call(**BASE, cost=1.0)
    ctx.record_llm_call(**BASE, cost=1.0, provider="azure")
    assert asked == ["gpt-4o"]
    assert [s["attributes"]["gen_ai.provider.name"] for s in ctx._spans] == [["any"], "azure"]


def test_totals_add_up(ctx):
    ctx.record_llm_call(model="a", tokens_in=10, tokens_out=1, cost=0.1)
    ctx.record_llm_call(model="b", tokens_in=5, tokens_out=2, cost=0.2)
    assert (ctx._total_tokens_in, ctx._total_tokens_out, ctx._total_llm_calls) == (15, 3, 2)
    assert ctx._total_cost == 0.1 + 0.2


# --- previews, redaction and full payloads ----------------------------------------------------

def test_previews_are_redacted_everywhere(ctx, llm_starter):
    ctx._setup_content_redaction({"q": "Bob"}, {"q": "[REDACTED:NAME]"})
    ctx.record_llm_call(**BASE, cost=1.0, prompt_preview="hi Bob", response_preview="Bob?")
    assert ctx._llm_calls[0]["prompt_preview"] == "hi [REDACTED:NAME]"
    assert ctx._llm_calls[0]["response_preview"] == "[REDACTED:NAME]?"
    assert ctx._spans[0]["input_data"] == {"prompt_preview": "hi [REDACTED:NAME]"}
    assert ctx._spans[0]["output_data"] == {"response_preview": "[REDACTED:NAME]?"}
    kwargs = dict(llm_starter[0][0])
    assert kwargs["input_messages"] == "hi [REDACTED:NAME]"
    assert kwargs["output_messages"] == "[REDACTED:NAME]?"


MESSAGES = [{"role": "user", "content": "hi"}]

# (capture on?, prompt preview, full_messages, response preview, full_response,
#  expected input_data, expected output_data)
PAYLOADS = {
    "capture off keeps only previews": (
        False, "p", MESSAGES, "r", "done", {"prompt_preview": "p"}, {"response_preview": "r"}),
    "capture off, no previews": (False, "", MESSAGES, "", "done", None, None),
    "capture on, full payloads only": (
        True, "", MESSAGES, "", "done", {"full_messages": MESSAGES}, {"full_response": "done"}),
    "capture on, full response alone": (True, "", None, "", "done", None, {"full_response": "done"}),
    "empty message list alone makes no payload": (True, "", [], "", "", None, None),
    "empty message list beside a preview is kept": (
        True, "hi", [], "", None, {"prompt_preview": "hi", "full_messages": []}, None),
    "empty full response is left out": (True, "", None, "r", "", None, {"response_preview": "r"}),
}


@pytest.mark.parametrize("on, prompt, messages, response, full, expected_in, expected_out",
                         PAYLOADS.values(), ids=PAYLOADS.keys())
def test_payloads(ctx, capture, on, prompt, messages, response, full, expected_in, expected_out):
    capture(on)
    ctx.record_llm_call(**BASE, cost=1.0, prompt_preview=prompt, response_preview=response,
                        full_messages=messages, full_response=full)
    record = ctx._spans[0]
    assert (record["input_data"], record["output_data"]) == (expected_in, expected_out)
    assert "full_messages" not in ctx._llm_calls[0]


def test_serialisable_messages_are_stored_without_copy(ctx, capture):
    capture(True)
    ctx.record_llm_call(**BASE, cost=1.0, full_messages=MESSAGES)
    assert ctx._spans[0]["input_data"]["full_messages"] is MESSAGES


def test_unserialisable_message_content_becomes_a_placeholder(ctx, capture):
    capture(True)
    messages = [{"role": "user", "content": b"\x89PNG"}]
    ctx.record_llm_call(**BASE, cost=1.0, full_messages=messages)
    assert ctx._spans[0]["input_data"]["full_messages"] == [
        {"role": "user", "content": "<unserializable: bytes>"}]


def test_each_call_makes_its_payloads_with_the_function_in_place_at_that_call(m, ctx, capture,
                                                                               monkeypatch):
    # `_safe_json_payload` is read from the module at every call: replaced, replaced again and
    # put back, each call uses the one then in place, for both payloads.
    capture(True)
    own = m._safe_json_payload
    for fn in (own, lambda value: "first stand-in", lambda value: "second stand-in", own):
        monkeypatch.setattr(m, "_safe_json_payload", fn)
        ctx.record_llm_call(**BASE, cost=1.0, full_messages=[b"raw"], full_response="done")
    made = [(s["input_data"]["full_messages"], s["output_data"]["full_response"])
            for s in ctx._spans]
    walked = (["<unserializable: bytes>"], "done")
    assert made == [walked, ("first stand-in",) * 2, ("second stand-in",) * 2, walked]


def test_content_flag_that_cannot_be_read_counts_as_off(ctx, monkeypatch, llm_starter):
    monkeypatch.delattr(tracing, "_capture_content")
    ctx.record_llm_call(**BASE, cost=1.0, full_response="done")
    assert ctx._spans[0]["output_data"] is None
    assert dict(llm_starter[0][0])["capture_content"] is False


# --- tracing span ------------------------------------------------------------------------------

def test_starter_keywords_in_order_and_span_ended(ctx, capture, llm_starter):
    capture(1)  # passed on as it is, not converted
    ctx.record_llm_call(**BASE, cost=0.5, provider="openai", prompt_preview="p")
    kwargs, log = llm_starter[0]
    assert kwargs == [("model", "gpt-4o"), ("provider_name", "openai"), ("tokens_in", 100),
                      ("tokens_out", 50), ("cost", 0.5), ("task", ""), ("capture_content", 1),
                      ("input_messages", "p"), ("output_messages", "")]
    assert log == [("end",)]


def test_real_tracing_span(ctx, otel_spans):
    ctx.record_llm_call(**BASE, cost=0.5, provider="openai")
    (span,) = otel_spans.get_finished_spans()
    assert span.name == "llm:gpt-4o"
    assert span.attributes["gen_ai.usage.input_tokens"] == 100


@pytest.mark.parametrize("failure", [RuntimeError("tracer down"), ValueError("bad")])
def test_failing_starter_is_silent(m, ctx, monkeypatch, caplog, failure):
    def broken(**kwargs):
        raise failure
    monkeypatch.setattr(m, "start_llm_span", broken)
    with caplog.at_level(logging.DEBUG, "telvor_revuvar.context"):
        ctx.record_llm_call(**BASE, cost=1.0)
    assert len(ctx._llm_calls) == 1 and len(ctx._spans) == 1
    assert [r.getMessage() for r in caplog.records] == [
        "LLM call: gpt-4o (openai) 100+50 tokens $1.0000"]


def test_interrupt_in_starter_passes(m, ctx, monkeypatch):
    def interrupted(**kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(m, "start_llm_span", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ctx.record_llm_call(**BASE, cost=1.0)
    assert len(ctx._spans) == 1


# --- log line ----------------------------------------------------------------------------------

@pytest.mark.parametrize("task, tail", [("summarise", " task=summarise"), ("", "")])
def test_log_line(ctx, caplog, task, tail):
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_llm_call(**BASE, cost=0.0025, provider="openai", task=task)
    (record,) = caplog.records
    assert record.levelno == logging.INFO
    assert record.msg == "LLM call: %s (%s) %d+%d tokens $%.4f%s"
    assert record.getMessage() == "LLM call: gpt-4o (openai) 100+50 tokens $0.0025" + tail


def test_no_log_line_when_steps_are_not_logged(ctx, caplog):
    ctx._log_steps = False
    with caplog.at_level(logging.INFO, "telvor_revuvar.context"):
        ctx.record_llm_call(**BASE, cost=1.0)
    assert not caplog.records and len(ctx._llm_calls) == 1


# --- arguments and governance ------------------------------------------------------------------

REFUSED = {
    "positional argument": (("gpt-4o", 1, 2), {}),
    "missing model": ((), dict(tokens_in=1, tokens_out=2)),
    "task none": ((), dict(BASE, task=None)),
    "model subclass of str": ((), dict(BASE, model=type("S", (str,), {})("gpt"))),
    "tokens as text": ((), dict(BASE, tokens_in="100")),
    "full_messages a tuple": ((), dict(BASE, full_messages=({"a": 1},))),
    "config a list": ((), dict(BASE, config=[])),
    "cost as text": ((), dict(BASE, cost="0.1")),
    "unknown keyword": ((), dict(BASE, temperature=0.1)),
}


@pytest.mark.parametrize("args, kwargs", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments_change_nothing(ctx, args, kwargs):
    with pytest.raises(TypeError):
        ctx.record_llm_call(*args, **kwargs)
    assert ctx._llm_calls == [] and ctx._step_counter == 0 and ctx._auto_recorded_counts == {}


def test_nan_token_count_is_refused_by_the_conversion(ctx):
    with pytest.raises(ValueError):
        ctx.record_llm_call(model="m", tokens_in=math.nan, tokens_out=1)


def test_never_runs_the_governance_check(m, client):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._governance_blocked, ctx._governance_reason = True, "blocked before"
    ctx.record_llm_call(**BASE, cost=1.0)
    assert client.calls == [] and len(ctx._llm_calls) == 1
