"""The recorders' shortcuts and the ways round them: a redaction method or a score recorder
replaced on the instance, a subclass or the class is called at the next call; redaction with no
function installed still hands back new containers, whatever they hold; the tracing package put
in place of the loaded one is read at the next LLM call."""

import sys
import types
from collections import OrderedDict

import pytest

import telvor_revuvar.tracing as tracing

WHERE = ["instance", "subclass", "class"]


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


@pytest.fixture
def replacing(m, client, monkeypatch):
    """replacing(where, name, method) -> a context whose `name` is `method` (which takes self),
    put on the instance, on a subclass or on the class itself."""

    def make(where, name, method):
        if where == "subclass":
            return type("Custom", (m.TelvorContext,), {name: method})("agent", client=client)
        ctx = m.TelvorContext("agent", client=client)
        if where == "instance":
            setattr(ctx, name, types.MethodType(method, ctx))
        else:
            monkeypatch.setattr(m.TelvorContext, name, method)
        return ctx

    return make


# --- redaction methods ------------------------------------------------------------------------

@pytest.mark.parametrize("where", WHERE)
def test_llm_previews_go_through_a_replaced_redact_text(replacing, where):
    seen = []

    def redact_text(self, text):
        seen.append(text)
        return text.upper()

    ctx = replacing(where, "_redact_text", redact_text)
    ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0, prompt_preview="ask",
                        response_preview="")
    assert seen == ["ask", ""]
    assert ctx._llm_calls[0]["prompt_preview"] == "ASK"
    assert ctx._spans[0]["input_data"] == {"prompt_preview": "ASK"}


@pytest.mark.parametrize("where", WHERE)
def test_tool_payloads_go_through_a_replaced_redact_dict(replacing, where):
    seen = []

    def redact_dict(self, data):
        seen.append(data)
        return {"redacted": True}

    ctx = replacing(where, "_redact_dict", redact_dict)
    given = {"q": "x"}
    ctx.record_tool_call(name="t", input=given, output="out")
    assert seen == [given, "out"]
    assert ctx._spans[0]["input_data"] == ctx._spans[0]["output_data"] == {"redacted": True}


def test_llm_previews_are_redacted_by_a_function_installed_between_calls(ctx):
    ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0, prompt_preview="Bob")
    ctx._setup_content_redaction({"q": "Bob"}, {"q": "[REDACTED:N]"})
    ctx.record_llm_call(model="m", tokens_in=2, tokens_out=1, cost=1.0, prompt_preview="Bob")
    assert [c["prompt_preview"] for c in ctx._llm_calls] == ["Bob", "[REDACTED:N]"]


class Mapping(dict):
    pass


class Items(list):
    pass


class Text(str):
    pass


def assert_new_containers(out, data):
    """`out` equals `data` in content and order, every mapping and list in it is a new plain one,
    and everything else (keys included) is the very object given."""
    if isinstance(data, dict):
        assert type(out) is dict and out is not data
        assert len(out) == len(data)
        for (key, value), (given_key, given_value) in zip(out.items(), data.items()):
            assert key is given_key
            assert_new_containers(value, given_value)
    elif isinstance(data, list):
        assert type(out) is list and out is not data and len(out) == len(data)
        for value, given in zip(out, data):
            assert_new_containers(value, given)
    else:
        assert out is data


PAYLOADS = {
    "texts, numbers and none": {"a": "x", "b": 1, "c": None, "d": 2.5},
    "nested mappings and lists": {"a": [{"b": "x"}, [1, [2]]], "c": {"d": {"e": []}}, "f": {}},
    "a list at the top": [{"a": "x"}, ["y"], "z"],
    "other containers kept": {"t": ("x", ["y"]), "s": {1}, "b": b"raw"},
    "a mapping subclass inside": {"a": [{"b": Mapping(c="x")}]},
    "a list subclass inside": {"a": Items([{"b": "x"}])},
    "a key that is not text": {"a": {1: "x", (2, 3): ["y"]}},
    "a key that is a text subclass": {"a": {Text("k"): ["v"]}},
}


@pytest.mark.parametrize("data", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_without_redaction_every_container_is_new(ctx, data):
    assert_new_containers(ctx._redact_dict(data), data)
    ctx.record_tool_call(name="t", input=data)
    if isinstance(data, dict):
        assert_new_containers(ctx._spans[-1]["input_data"], data)


def test_without_redaction_a_mapping_subclass_inside_keeps_its_own_order(ctx):
    inner = OrderedDict(a=1, b=2, c=3)
    inner.move_to_end("a")
    out = ctx._redact_dict({"outer": [inner]})
    assert list(out["outer"][0]) == ["b", "c", "a"] and type(out["outer"][0]) is dict


# --- the score of a decision's confidence -----------------------------------------------------

@pytest.mark.parametrize("where", WHERE)
def test_decision_confidence_goes_through_a_replaced_record_score(replacing, where):
    calls = []

    def record_score(self, *args, **kwargs):
        calls.append((args, kwargs))

    ctx = replacing(where, "record_score", record_score)
    ctx.record_decision(name="route", options=["a", "b", "c"], chosen="b", confidence=0.876543)
    assert calls == [((), {"name": "decision_confidence:route", "value": 0.8765,
                           "comment": "Chose 'b' from 3 options"})]
    assert ctx._scores == []


# --- the content flag -------------------------------------------------------------------------

def test_a_tracing_package_put_in_place_of_the_loaded_one_is_read_at_the_next_call(
        ctx, monkeypatch):
    def call(n):
        ctx.record_llm_call(model="m", tokens_in=n, tokens_out=1, cost=1.0, full_response=f"r{n}")
        return ctx._spans[-1]["output_data"]

    assert call(1) is None  # the loaded package: capture off
    stand_in = types.ModuleType(tracing.__name__)
    stand_in._capture_content = True
    monkeypatch.setitem(sys.modules, tracing.__name__, stand_in)
    assert call(2) == {"full_response": "r2"}
    stand_in._capture_content = False  # the module's own flag, read afresh
    assert call(3) is None

    class Computed(types.ModuleType):  # a module of another type answers through its class
        @property
        def _capture_content(self):
            return self.switch

    computed = Computed(tracing.__name__)
    computed.switch = True
    monkeypatch.setitem(sys.modules, tracing.__name__, computed)
    assert call(4) == {"full_response": "r4"}
    computed.switch = False
    assert call(5) is None
    monkeypatch.undo()
    monkeypatch.setattr(tracing, "_capture_content", True)
    assert call(6) == {"full_response": "r6"}


# --- names joined from a prefix and a text of any width -----------------------------------------

NAMES = {"ascii": "plan", "latin-1": "café", "two-byte": "名前", "four-byte": "🙂 ok", "empty": ""}


@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
def test_step_and_span_names_join_texts_of_every_width(ctx, name):
    ctx.record_tool_call(name=name)
    ctx.record_decision(name=name, options=[name], chosen=name, confidence=0.5)
    ctx.record_reasoning(step=name, thought=name * 300)
    ctx.record_retry(attempt=2, reason="r", strategy=name)
    ctx.record_code_execution(language=name, code="x")
    assert [s["step_name"] for s in ctx._steps] == [
        "tool:" + name, "decision:" + name, "reasoning:" + name, "retry:" + name,
        "code_exec:" + name]
    assert ctx._spans[3]["name"] == name + ":2"
    assert ctx._steps[2]["output"]["thought"] == (name * 300)[:200]
    assert ctx._scores[0]["name"] == "decision_confidence:" + name
    assert ctx._scores[0]["comment"] == f"Chose '{name}' from 1 options"
