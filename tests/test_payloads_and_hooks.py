"""JSON-safe payloads, the framework annotation of LLM span records and detected integrations."""

import json
import math
import sys
from collections import OrderedDict

import pytest



@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


class Model:
    """A model object: serialises through model_dump()."""

    def __init__(self, dumped):
        self.dumped = dumped

    def model_dump(self):
        if isinstance(self.dumped, Exception):
            raise self.dumped
        return self.dumped


class Legacy:
    def dict(self):
        return {"legacy": True}


class BrokenDump(Legacy):
    def model_dump(self):
        raise ValueError("cannot dump")


class Opaque:
    pass


class AngryAttributes:
    def __getattr__(self, name):
        raise RuntimeError("no attribute access here")


# --- _safe_json_payload -----------------------------------------------------------------------

SAME = {
    "mapping of numbers": {"a": 1, "b": 2.5},
    "tuple stays a tuple": (1, 2, 3),
    "text": "hello",
    "none": None,
    "nan": math.nan,
    "nested lists": [[1, [2, [3]]], {"k": [None, True]}],
}


@pytest.mark.parametrize("value", SAME.values(), ids=SAME.keys())
def test_serialisable_value_is_returned_itself(m, value):
    assert m._safe_json_payload(value) is value


WALKED = {
    "bytes in a list": ([1, b"x"], [1, "<unserializable: bytes>"]),
    "set under a key": ({"k": {1}}, {"k": "<unserializable: set>"}),
    "tuple with bytes becomes a list": ((b"", 2), ["<unserializable: bytes>", 2]),
    "model_dump that serialises": (Model({"a": 1}), {"a": 1}),
    "model_dump walked": (Model({"raw": b"1"}), {"raw": "<unserializable: bytes>"}),
    "model_dump raises, no dict": (Model(ValueError("x")), "<unserializable: Model>"),
    "model_dump raises, dict used": (BrokenDump(), {"legacy": True}),
    "dict() alone": (Legacy(), {"legacy": True}),
    "unknown object": (Opaque(), "<unserializable: Opaque>"),
}


@pytest.mark.parametrize("value, expected", WALKED.values(), ids=WALKED.keys())
def test_walk_replaces_what_json_cannot_carry(m, value, expected):
    result = m._safe_json_payload(value)
    assert result == expected and type(result) is type(expected)
    json.dumps(result)


def test_dict_subclass_is_walked_in_its_own_order(m):
    ordered = OrderedDict([("b", b""), ("a", 1)])
    ordered.move_to_end("b")
    result = m._safe_json_payload(ordered)
    assert type(result) is dict and list(result.items()) == [("a", 1), ("b", "<unserializable: bytes>")]


def test_walk_keeps_keys_unconverted(m):
    result = m._safe_json_payload({(1, 2): b"v"})
    assert result == {(1, 2): "<unserializable: bytes>"}
    with pytest.raises(TypeError):
        json.dumps(result)


def test_keyword_form(m):
    assert m._safe_json_payload(value=[b"x"]) == ["<unserializable: bytes>"]


def test_attribute_lookup_failure_reaches_the_caller(m):
    with pytest.raises(RuntimeError, match="no attribute access"):
        m._safe_json_payload(AngryAttributes())


def _list_containing_itself():
    value = [1]
    value.append(value)
    return value


def _mapping_containing_itself():
    value = {"a": b"x"}
    value["self"] = value
    return value


def _model_dumping_itself():
    model = Model(None)
    model.dumped = model
    return model


CIRCULAR = {
    "list containing itself": (_list_containing_itself, [1, "<circular: list>"]),
    "mapping containing itself": (
        _mapping_containing_itself, {"a": "<unserializable: bytes>", "self": "<circular: dict>"}),
    "model_dump returns itself": (_model_dumping_itself, "<circular: Model>"),
}


@pytest.mark.parametrize("make, expected", CIRCULAR.values(), ids=CIRCULAR.keys())
def test_self_containing_payload_ends_with_a_placeholder(m, make, expected):
    result = m._safe_json_payload(make())
    assert result == expected
    json.dumps(result)


def test_nesting_beyond_the_recursion_limit_raises(m):
    value = b"leaf"
    for _ in range(sys.getrecursionlimit() * 100):
        value = [value]
    with pytest.raises(RecursionError):
        m._safe_json_payload(value)


# --- _annotate_framework ----------------------------------------------------------------------

def call(ctx, model):
    ctx.record_llm_call(model=model, tokens_in=1, tokens_out=1, cost=1.0)


def frameworks(ctx):
    return [(s.get("attributes") or {}).get("telvor.framework")
            for s in ctx._spans if s["kind"] == "llm"]


def test_newest_llm_record_is_tagged(ctx):
    call(ctx, "gpt-4o")
    call(ctx, "gpt-4o")
    ctx.record_step("after")  # a newer record of another kind is passed over
    assert ctx._annotate_framework("langchain") is None
    assert frameworks(ctx) == [None, "langchain"]


def test_model_picks_the_newest_record_of_that_model(ctx):
    call(ctx, "gpt-4o")
    call(ctx, "claude-3")
    ctx._annotate_framework(framework="crewai", model="gpt-4o")
    assert frameworks(ctx) == ["crewai", None]


def test_existing_framework_is_kept_and_search_ends(ctx):
    call(ctx, "gpt-4o")
    ctx.record_llm_call(model="gpt-4o", tokens_in=2, tokens_out=1, cost=1.0, framework="langchain")
    ctx._annotate_framework("crewai", "gpt-4o")
    assert frameworks(ctx) == [None, "langchain"]


def test_no_llm_record_changes_nothing(ctx):
    ctx.record_step("s")
    ctx._annotate_framework("langchain")
    assert ctx._spans[0]["attributes"] == {}


def test_record_without_attributes(ctx):
    ctx._spans.append({"kind": "llm"})
    call(ctx, "gpt-4o")
    ctx._spans.append({"kind": "llm", "attributes": None})
    ctx._annotate_framework("x", "gpt-4o")  # skips the newest: it names no model
    assert frameworks(ctx) == [None, "x", None]
    ctx._annotate_framework("y")  # no model: the newest ends the search, nothing to tag
    assert ctx._spans[-1] == {"kind": "llm", "attributes": None}


@pytest.mark.parametrize("args", [(None,), ("x", None), ()])
def test_annotate_refuses_non_text(ctx, args):
    with pytest.raises(TypeError):
        ctx._annotate_framework(*args)


# --- _record_integration ----------------------------------------------------------------------

def test_integration_category_is_replaced_in_place(ctx):
    ctx._record_integration("LangChain", "framework")
    ctx._record_integration(name="Chroma", category="retrieval")
    ctx._record_integration("LangChain", "llm")
    assert list(ctx._detected_integrations.items()) == [("LangChain", "llm"), ("Chroma", "retrieval")]


@pytest.mark.parametrize("args", [("LangChain", None), (None, "llm"), ("LangChain",)])
def test_integration_refuses_non_text(ctx, args):
    with pytest.raises(TypeError):
        ctx._record_integration(*args)
    assert ctx._detected_integrations == {}


@pytest.mark.parametrize("registered", [True, False])
def test_root_span_record_carries_the_integrations(m, client, registered):
    with m.TelvorContext("agent", client=client) as ctx:
        if registered:
            ctx._record_integration("LangChain", "framework")
    (sent,) = client.kwargs_of("record_spans_sync")
    root = sent["spans"][0]["attributes"]
    if registered:
        assert root["telvor.integrations"] is ctx._detected_integrations
    else:
        assert "telvor.integrations" not in root
