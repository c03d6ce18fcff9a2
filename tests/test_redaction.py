"""Content redaction: fragments derived from the controlplane's redacted inputs, and applying
them to texts and nested data."""

from collections import OrderedDict

import pytest


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


def redacting(ctx, original, redacted):
    ctx._setup_content_redaction(original, redacted)
    return ctx


# (original value, redacted value, probe text, probe after redaction); each pair of values
# stands under one key of the inputs.
WALKS = {
    "marker at start": ("Alice called", "[REDACTED:NAME] called", "Alice said", "[REDACTED:NAME] said"),
    "marker at end": ("Call Bob", "Call [REDACTED:NAME]", "Bob, Bobby", "[REDACTED:NAME], [REDACTED:NAME]by"),
    # Both markers share the literal ", 42": the first takes "Ann Lee", the second nothing.
    "adjacent markers": (
        "Ann Lee, 42", "[REDACTED:FIRST][REDACTED:LAST], 42", "Ann Lee / Ann", "[REDACTED:FIRST] / Ann",
    ),
    # "Hello " is not in the original, so the cursor stays at 0 and the marker takes "Hi Bob".
    "literal not found keeps the cursor": (
        "Hi Bob.", "Hello [REDACTED:NAME].", "Hi Bob. Bob", "[REDACTED:NAME]. Bob",
    ),
    "regular-expression characters are plain text": (
        "pay $5.00 (cash)* now", "pay [REDACTED:AMOUNT] (cash)* now", "$5.00 or $5X00",
        "[REDACTED:AMOUNT] or $5X00",
    ),
    "non-ASCII text, cursor counts code points": (
        "🙂 Zoë grüßt", "🙂 [REDACTED:NAME] grüßt", "Zoë, Zoë", "[REDACTED:NAME], [REDACTED:NAME]",
    ),
    "marker with non-ASCII word characters": ("Ich bin Jörg", "Ich bin [REDACTED:NÄME]", "Jörg", "[REDACTED:NÄME]"),
}


@pytest.mark.parametrize("original, redacted, probe, expected", WALKS.values(), ids=WALKS.keys())
def test_walk_finds_the_fragment_each_marker_stands_for(ctx, original, redacted, probe, expected):
    redacting(ctx, {"q": original}, {"q": redacted})
    assert ctx._redact_text(probe) == expected


NO_PAIR = {
    "next literal changed too": ({"q": "Bob says hi"}, {"q": "[REDACTED:NAME] says hello"}),
    "differs without a marker": ({"q": "abc"}, {"q": "abd"}),
    "unchanged": ({"q": "Bob"}, {"q": "Bob"}),
    "number against marker": ({"q": 5}, {"q": "[REDACTED:N]"}),
    "nested mapping is not searched": ({"q": {"n": "Bob"}}, {"q": {"n": "[REDACTED:N]"}}),
    "key only in redacted copy": ({"a": "x"}, {"q": "[REDACTED:N]"}),
    "original none": (None, {"q": "[REDACTED:N]"}),
    "original empty": ({}, {"q": "[REDACTED:N]"}),
}


@pytest.mark.parametrize("original, redacted", NO_PAIR.values(), ids=NO_PAIR.keys())
def test_nothing_is_installed_without_a_pair(ctx, original, redacted):
    redacting(ctx, original, redacted)
    assert ctx._content_redact_fn is None
    assert ctx._redact_text("Bob") == "Bob"


def test_longer_fragment_is_replaced_first(ctx):
    redacting(ctx, {"a": "Ann", "b": "Ann Lee"}, {"a": "[REDACTED:A]", "b": "[REDACTED:B]"})
    assert ctx._redact_text("Ann Lee and Ann") == "[REDACTED:B] and [REDACTED:A]"


def test_each_pair_works_on_the_result_of_the_one_before(ctx):
    # "Alice" goes first (longer); "SON" then also matches inside the marker it inserted.
    redacting(ctx, {"a": "Alice", "b": "SON"}, {"a": "[REDACTED:PERSON]", "b": "[REDACTED:X]"})
    assert ctx._redact_text("Alice") == "[REDACTED:PER[REDACTED:X]]"


def test_subclass_of_text_counts_as_text_in_the_inputs(ctx):
    class Text(str):
        pass

    redacting(ctx, {"q": Text("Call Bob")}, {"q": Text("Call [REDACTED:NAME]")})
    assert ctx._redact_text("Bob") == "[REDACTED:NAME]"


@pytest.mark.parametrize(
    "original, redacted",
    [([], {"q": "x"}), ({"q": "x"}, None), (OrderedDict(q="x"), {"q": "[REDACTED:N]"})],
    ids=["original list", "redacted none", "original dict subclass"],
)
def test_setup_refuses_other_types_and_keeps_the_installed_function(ctx, original, redacted):
    redacting(ctx, {"q": "Bob"}, {"q": "[REDACTED:N]"})
    installed = ctx._content_redact_fn
    with pytest.raises(TypeError, match="incorrect type"):
        ctx._setup_content_redaction(original, redacted)
    assert ctx._content_redact_fn is installed


def test_redaction_function_takes_exactly_one_text(ctx):
    fn = redacting(ctx, {"q": "Bob"}, {"q": "[REDACTED:N]"})._content_redact_fn
    assert fn(text="Bob!") == "[REDACTED:N]!"
    assert "Bob" not in repr(fn)  # a debug dump of the context shows no fragment
    for bad in (None, 5, type("Text", (str,), {})("Bob")):
        with pytest.raises(TypeError, match="'text'"):
            fn(bad)
    with pytest.raises(TypeError):
        fn()


class SpyRedaction:
    def __init__(self, result="<redacted>"):
        self.result, self.calls = result, []

    def __call__(self, text):
        self.calls.append(text)
        return self.result


def test_redact_text_without_redaction_returns_the_text_itself(ctx):
    text = "some text"
    assert ctx._redact_text(text) is text


def test_redact_text_skips_the_empty_text(ctx):
    ctx._content_redact_fn = spy = SpyRedaction()
    assert ctx._redact_text("") == ""
    assert ctx._redact_text("x") == "<redacted>"
    assert spy.calls == ["x"]


@pytest.mark.parametrize("result, accepted", [(None, True), (5, False), (b"x", False)])
def test_redact_text_result_must_be_text_or_none(ctx, result, accepted):
    ctx._content_redact_fn = SpyRedaction(result)
    if accepted:
        assert ctx._redact_text("x") is result
    else:
        with pytest.raises(TypeError, match="Expected str"):
            ctx._redact_text("x")


@pytest.fixture
def redacting_bob(ctx):
    return redacting(ctx, {"q": "Call Bob"}, {"q": "Call [REDACTED:N]"})


def test_redact_dict_walks_mappings_and_lists(redacting_bob):
    data = {"Bob": ["Bob", 1, None, ("Bob",)], "n": {"deep": "Bob"}, "s": {"Bob"}, "b": b"Bob"}
    out = redacting_bob._redact_dict(data)
    assert out == {
        "Bob": ["[REDACTED:N]", 1, None, ("Bob",)], "n": {"deep": "[REDACTED:N]"},
        "s": {"Bob"}, "b": b"Bob",
    }
    assert out["Bob"][3] is data["Bob"][3] and out["s"] is data["s"]  # not visited


@pytest.mark.parametrize("active", [True, False], ids=["redacting", "not redacting"])
def test_redact_dict_returns_new_plain_containers(ctx, active):
    if active:
        redacting(ctx, {"q": "Call Bob"}, {"q": "Call [REDACTED:N]"})

    class Mapping(dict):
        pass

    class Items(list):
        pass

    data = Mapping(a=Items(["x", {"b": "y"}]))
    out = ctx._redact_dict(data)
    assert out == {"a": ["x", {"b": "y"}]}
    assert type(out) is dict and type(out["a"]) is list
    assert out is not data and out["a"] is not data["a"] and out["a"][1] is not data["a"][1]


def test_redact_dict_keeps_the_order_a_mapping_iterates_in(ctx):
    data = OrderedDict(a=1, b=2, c=3)
    data.move_to_end("a")
    assert list(ctx._redact_dict(data)) == ["b", "c", "a"]


def test_redact_dict_of_text_and_none(redacting_bob):
    class Text(str):
        pass

    out = redacting_bob._redact_dict(Text("Bob"))
    assert out == "[REDACTED:N]" and type(out) is str
    assert redacting_bob._redact_dict(None) is None
    assert redacting_bob._redact_dict("") == ""


def self_containing_dict():
    d = {}
    d["self"] = d
    return d


def self_containing_list():
    items = []
    items.append([items])
    return items


@pytest.mark.parametrize("make", [self_containing_dict, self_containing_list])
def test_redact_dict_refuses_data_that_contains_itself(ctx, make):
    with pytest.raises(RecursionError):
        ctx._redact_dict(make())
    assert ctx._redact_dict({"still": ["fine"]}) == {"still": ["fine"]}


def test_a_mapping_changed_by_the_redaction_function_is_refused(m):
    ctx = m.TelvorContext("agent")
    data = {"a": "x", "b": "y"}

    def meddle(text):
        data.clear()
        data.update({f"k{i}": "v" for i in range(50)})
        return text
    ctx._content_redact_fn = meddle
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        ctx._redact_dict(data)
