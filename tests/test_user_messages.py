"""User messages and agent responses: io step and span records, positions, previews, redaction
and metadata."""

import pytest


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


def test_user_message_records(ctx):
    ctx.record_step("plan")
    ctx.record_user_message("hello")
    assert ctx._steps[-1] == {"step_name": "io:user_message",
                              "output": {"_kind": "user_message", "preview": "hello"}, "position": 0}
    assert ctx._spans[-1] == {
        "name": "user_message", "kind": "io", "status": "ok", "duration_ms": None, "position": 0,
        "start_offset_ms": 0, "parent_position": 1, "attributes": {"io.direction": "inbound"},
        "input_data": {"content": "hello"}, "output_data": None,
    }


def test_agent_response_records(m, ctx, monkeypatch):
    ctx.record_step("plan")
    ctx._context_start_ms = 1000.0

    class Clock:
        @staticmethod
        def monotonic():
            return 1.25
    monkeypatch.setattr(m, "time", Clock)
    ctx.record_agent_response(content="hi there", metadata={"ui": "chat"})
    assert ctx._steps[-1] == {"step_name": "io:agent_response",
                              "output": {"_kind": "agent_response", "preview": "hi there"}, "position": 2}
    assert ctx._spans[-1] == {
        "name": "agent_response", "kind": "io", "status": "ok", "duration_ms": None, "position": 2,
        "start_offset_ms": 250, "parent_position": 1,
        "attributes": {"io.direction": "outbound", "ui": "chat"},
        "input_data": None, "output_data": {"content": "hi there"},
    }
    assert ctx._step_counter == 2


def test_user_messages_always_take_position_zero(ctx):
    ctx.record_user_message("a")
    for _ in range(4):
        ctx.record_step("s")
    ctx.record_agent_response("r")
    ctx.record_user_message("b")
    assert ctx._step_counter == 5
    steps = [s for s in ctx._steps if s["step_name"] == "io:user_message"]
    spans = [s for s in ctx._spans if s["name"] == "user_message"]
    assert [s["position"] for s in steps + spans] == [0, 0, 0, 0]
    assert [s["start_offset_ms"] for s in spans] == [0, 0]


@pytest.mark.parametrize("op, payload", [("record_user_message", "input_data"),
                                         ("record_agent_response", "output_data")])
@pytest.mark.parametrize("content", ["x" * 501, "", "é" * 600], ids=["501", "empty", "non-ASCII"])
def test_preview_is_the_first_500_characters(ctx, op, payload, content):
    getattr(ctx, op)(content)
    assert ctx._steps[0]["output"]["preview"] == content[:500]
    assert ctx._spans[0][payload] == {"content": content}


def test_only_user_messages_are_redacted(ctx):
    ctx._setup_content_redaction({"q": "call Alice now"}, {"q": "call [REDACTED:NAME] now"})
    ctx.record_user_message("Alice says hi")
    ctx.record_agent_response("Alice says hi")
    assert ctx._steps[0]["output"]["preview"] == "[REDACTED:NAME] says hi"
    assert ctx._spans[0]["input_data"] == {"content": "[REDACTED:NAME] says hi"}
    assert ctx._steps[1]["output"]["preview"] == "Alice says hi"
    assert ctx._spans[1]["output_data"] == {"content": "Alice says hi"}


METADATA = {
    "none": (None, {"io.direction": "inbound"}),
    "empty": ({}, {"io.direction": "inbound"}),
    "replaces the direction in its place": ({"channel": "web", "io.direction": "relayed"},
                                            {"io.direction": "relayed", "channel": "web"}),
}


@pytest.mark.parametrize("metadata, attributes", METADATA.values(), ids=METADATA.keys())
def test_metadata_joins_the_attributes(ctx, metadata, attributes):
    ctx.record_user_message("m", metadata=metadata)
    assert list(ctx._spans[0]["attributes"].items()) == list(attributes.items())
    if metadata:
        assert ctx._spans[0]["attributes"] is not metadata


def test_agent_response_before_entry_starts_at_zero(ctx):
    ctx.record_agent_response("r")
    assert ctx._spans[0]["start_offset_ms"] == 0


class Mapping(dict):
    pass


@pytest.mark.parametrize("op", ["record_user_message", "record_agent_response"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, r"Argument 'content' .*expected str, got NoneType"),
    (("m",), {"metadata": Mapping()}, r"Argument 'metadata' .*expected dict, got Mapping\)\. "),
    (("m", {}), {}, r"takes 2 positional arguments but 3 were given"),
], ids=["content none", "metadata subclass", "metadata by position"])
def test_refused_arguments_record_nothing(ctx, op, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(ctx, op)(*args, **kwargs)
    assert ctx._steps == [] and ctx._spans == [] and ctx._step_counter == 0


def test_a_redaction_hook_returning_none_fails_cleanly(m):
    class Context(m.TelvorContext):
        def _redact_text(self, text):
            return None

    ctx = Context("agent")
    with pytest.raises(TypeError, match="not subscriptable"):
        ctx.record_user_message("hello")
    ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1, prompt_preview="abc",
                        response_preview="def")
    assert ctx._llm_calls[-1]["prompt_preview"] is None


def shout(text):
    return text.upper()


@pytest.mark.parametrize("install", [
    lambda m, ctx, mp: setattr(ctx, "_redact_text", shout),  # on the instance
    lambda m, ctx, mp: mp.setattr(m.TelvorContext, "_redact_text", lambda self, t: shout(t)),
    lambda m, ctx, mp: setattr(ctx, "_content_redact_fn", shout),  # a function of the caller's
], ids=["instance method", "class method", "redaction function"])
def test_a_redaction_put_in_place_by_other_code_is_used(m, ctx, monkeypatch, install):
    install(m, ctx, monkeypatch)
    ctx.record_user_message("bob")
    assert ctx._steps[0]["output"]["preview"] == "BOB"
    assert ctx._spans[0]["input_data"] == {"content": "BOB"}


def test_a_redaction_function_returning_no_text_is_refused(ctx):
    ctx._content_redact_fn = lambda text: 42
    with pytest.raises(TypeError, match="Expected str, got int"):
        ctx.record_user_message("bob")
    assert ctx._steps == [] and not ctx._lock.locked()
