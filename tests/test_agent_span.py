"""The agent span: attributes, trace identifiers, current tracing context, final status, end."""

import re
import types

import pytest
from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.trace import StatusCode

from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.tracing._compat import NoOpSpan
from telvor_revuvar.types import RunInfo


class _Blocked(PolicyViolationError):
    pass


@pytest.fixture
def make_ctx(m, client):
    made = []

    def make(**kwargs):
        ctx = m.TelvorContext("support", client=client, **kwargs)
        ctx._run_info = RunInfo(run_id="run-7", workflow_id="wf-7")
        made.append(ctx)
        return ctx

    yield make
    for ctx in made:  # never leave an agent span attached for the next test
        ctx._detach_otel_context()


def _only_span(exporter):
    spans = exporter.get_finished_spans()
    assert len(spans) == 1
    return spans[0]


@pytest.mark.parametrize(
    "ids, expected_extra",
    [
        pytest.param({}, {}, id="none-set"),
        pytest.param({"user_group": "ops"}, {"telvor.user.group": "ops"}, id="group-only"),
        pytest.param(
            {"session_id": "s1", "user_id": "u1", "user_group": "g1"},
            {"telvor.session.id": "s1", "telvor.user.id": "u1", "telvor.user.group": "g1"},
            id="all-set",
        ),
    ],
)
def test_agent_span_attributes(make_ctx, otel_spans, ids, expected_extra):
    ctx = make_ctx(**ids)
    ctx._create_otel_span()
    ctx._end_otel_span(None, None)

    span = _only_span(otel_spans)
    assert span.name == "agent:support.default"
    extra = {k: v for k, v in span.attributes.items()
             if k in ("telvor.session.id", "telvor.user.id", "telvor.user.group")}
    assert extra == expected_extra
    assert span.attributes["telvor.run.id"] == "run-7"


def test_run_id_is_empty_without_a_started_run(make_ctx, otel_spans):
    ctx = make_ctx()
    ctx._run_info = None
    ctx._create_otel_span()
    ctx._end_otel_span(None, None)
    assert _only_span(otel_spans).attributes["telvor.run.id"] == ""


def test_trace_ids_and_current_context(make_ctx, otel_spans):
    outer = trace.get_current_span()
    ctx = make_ctx()
    ctx._create_otel_span()

    assert trace.get_current_span() is ctx._span
    assert ctx._otel_token is not None
    assert re.fullmatch(r"[0-9a-f]{32}", ctx._otel_trace_id)
    assert re.fullmatch(r"[0-9a-f]{16}", ctx._otel_span_id)
    span_context = ctx._span.get_span_context()
    assert ctx._otel_trace_id == format(span_context.trace_id, "032x")
    assert ctx._otel_span_id == format(span_context.span_id, "016x")
    assert ctx._extract_otel_trace_context() == (ctx._otel_trace_id, ctx._otel_span_id)

    ctx._end_otel_span(None, None)
    ctx._detach_otel_context()
    assert ctx._otel_token is None
    assert trace.get_current_span() is outer
    assert ctx._otel_trace_id == format(span_context.trace_id, "032x")  # kept for completion


@pytest.mark.parametrize(
    "exc, status, description, exception_events",
    [
        pytest.param(None, StatusCode.OK, None, 0, id="no-exception"),
        pytest.param(ValueError("boom"), StatusCode.ERROR, "boom", 1, id="real-error"),
        pytest.param(PolicyViolationError("denied"), StatusCode.OK, None, 0, id="policy-block"),
        pytest.param(_Blocked("denied"), StatusCode.OK, None, 0, id="policy-block-subclass"),
    ],
)
def test_final_status(make_ctx, otel_spans, exc, status, description, exception_events):
    ctx = make_ctx()
    ctx._create_otel_span()
    ctx._end_otel_span(type(exc) if exc else None, exc)

    span = _only_span(otel_spans)
    assert span.status.status_code is status
    assert span.status.description == description
    assert [e.name for e in span.events] == ["exception"] * exception_events
    if exception_events:
        assert span.attributes["exception.type"] == "ValueError"
        assert span.attributes["exception.message"] == "boom"
        assert span.attributes["exception.escaped"] is True
    else:
        assert "exception.type" not in span.attributes


def test_failed_start_leaves_a_noop_span(m, make_ctx, otel_spans, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("tracer down")

    monkeypatch.setattr(m, "start_agent_span", broken)
    ctx = make_ctx()
    ctx._create_otel_span()
    assert isinstance(ctx._span, NoOpSpan)
    assert (ctx._otel_trace_id, ctx._otel_span_id, ctx._otel_token) == ("", "", None)
    ctx._end_otel_span(ValueError, ValueError("x"))
    ctx._detach_otel_context()
    assert otel_spans.get_finished_spans() == ()


def test_without_otel_flag_the_span_is_only_ended(m, make_ctx, otel_spans, monkeypatch):
    monkeypatch.setattr(m, "_HAS_OTEL", False)
    ctx = make_ctx()
    ctx._create_otel_span()
    assert (ctx._otel_trace_id, ctx._otel_span_id, ctx._otel_token) == ("", "", None)
    assert trace.get_current_span() is not ctx._span
    ctx._end_otel_span(ValueError, ValueError("x"))
    span = _only_span(otel_spans)
    assert span.status.status_code is StatusCode.UNSET and not span.events


class _SpanDouble:
    """A real-looking agent span: records the calls made on it, can fail any of them."""

    def __init__(self, span_context=None, fail=()):
        self.calls = []
        self._span_context = span_context
        self._fail = fail

    def _call(self, name, *args):
        self.calls.append(name)
        if name in self._fail:
            raise RuntimeError(f"{name} failed")

    def get_span_context(self):
        self._call("get_span_context")
        return self._span_context

    def set_status(self, status):
        self._call("set_status")

    def record_exception(self, exc):
        self._call("record_exception")

    def set_attribute(self, key, value):
        self._call("set_attribute")

    def end(self):
        self._call("end")


@pytest.mark.parametrize(
    "span_context, fail, expected",
    [
        pytest.param(None, (), ("", ""), id="no-span-context"),
        pytest.param(types.SimpleNamespace(trace_id=0, span_id=5), (), ("", ""), id="zero-trace"),
        pytest.param(types.SimpleNamespace(trace_id=1, span_id=0), (), ("0" * 31 + "1", "0" * 16),
                     id="zero-padded"),
        pytest.param(types.SimpleNamespace(trace_id=2**128 - 1, span_id=0xABC), (),
                     ("f" * 32, "0000000000000abc"), id="full-width-lower-case"),
        pytest.param(types.SimpleNamespace(trace_id=1, span_id=1), ("get_span_context",),
                     ("", ""), id="reading-fails"),
    ],
)
def test_trace_id_formatting(make_ctx, span_context, fail, expected):
    ctx = make_ctx()
    ctx._span = _SpanDouble(span_context, fail)
    assert ctx._extract_otel_trace_context() == expected


@pytest.mark.parametrize(
    "fail, exc, expected_calls",
    [
        pytest.param(("set_status",), ValueError("x"), ["set_status", "end"], id="set-status"),
        pytest.param(("record_exception",), ValueError("x"),
                     ["set_status", "record_exception", "end"], id="record-exception"),
        pytest.param(("set_attribute",), ValueError("x"),
                     ["set_status", "record_exception", "set_attribute", "end"],
                     id="exception-attrs"),
        pytest.param(("end",), None, ["set_status", "end"], id="end-itself"),
    ],
)
def test_span_is_ended_even_when_finishing_it_fails(make_ctx, fail, exc, expected_calls):
    ctx = make_ctx()
    ctx._span = span = _SpanDouble(fail=fail)
    ctx._end_otel_span(type(exc) if exc else None, exc)  # absorbed
    assert span.calls == expected_calls


def test_interrupt_while_ending_passes(make_ctx):
    class Interrupting(_SpanDouble):
        def end(self):
            raise KeyboardInterrupt

    ctx = make_ctx()
    ctx._span = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        ctx._end_otel_span(None, None)


def test_detach_without_token_or_failing_detach(make_ctx, monkeypatch):
    ctx = make_ctx()
    ctx._detach_otel_context()  # no token: nothing to do
    assert ctx._otel_token is None

    def failing_detach(token):
        raise RuntimeError("wrong context")

    ctx._otel_token = otel_context.attach(otel_context.get_current())
    token = ctx._otel_token
    monkeypatch.setattr(otel_context, "detach", failing_detach)
    ctx._detach_otel_context()
    assert ctx._otel_token is None
    monkeypatch.undo()
    otel_context.detach(token)
