"""Shared fixtures: the module, a strict recording client double, tracing with the real SDK."""

from __future__ import annotations

import asyncio
import builtins

import pytest

import telvor_revuvar.context as ctxmod

# Without the built extension, the source folder of the same name imports as an empty namespace.
assert hasattr(ctxmod, "TelvorContext"), "telvor_revuvar.context is not built: install the package"
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.types import PolicyCheckResult, RunInfo


class CompletionResult:
    def __init__(self, governance_action="allow", governance_reason=""):
        self.governance_action = governance_action
        self.governance_reason = governance_reason


# The keywords each client operation accepts; a call with any other keyword, or by position,
# fails loudly, as a real client would.
CLIENT_KEYWORDS = {
    "check_policy": ("agent_name", "workflow_name", "inputs", "user_id", "user_group"),
    "start_run": (
        "agent_name", "workflow_name", "inputs", "metadata", "user_id", "user_group",
        "session_id", "parent_workflow_id", "root_workflow_id", "pre_execution_evaluations",
    ),
    "complete_run": (
        "run_id", "result", "status", "error", "error_type", "traceback", "trace_id",
        "root_span_id", "conversation_state",
    ),
    "record_llm_calls": ("run_id", "calls", "conversation_state"),
    "record_steps": ("run_id", "steps", "conversation_state"),
    "record_scores": ("run_id", "scores"),
    "record_spans": ("run_id", "spans"),
}


class RecordingClient:
    """Strict test double of the controlplane client.

    ``calls`` holds (operation name as called, keywords in the order given); lists are copied
    at the call so later changes to the context's buffers do not rewrite history.
    ``results[name]`` is returned (a callable gets the keywords), ``raises[name]`` is raised;
    names are the base names ("start_run"), shared by both forms unless a "_sync" key is given.
    With ``suspend`` the awaitable forms give way to the event loop once before answering.
    """

    def __init__(self, results=None, raises=None, suspend=False):
        self.calls = []
        self.results = dict(results or {})
        self.raises = dict(raises or {})
        self.suspend = suspend
        self.events = []

    def _answer(self, called, base, args, kwargs):
        if args:
            raise TypeError(f"{called}() takes keyword arguments only")
        allowed = CLIENT_KEYWORDS[base]
        for key in kwargs:
            if key not in allowed:
                raise TypeError(f"{called}() got an unexpected keyword argument '{key}'")
        self.calls.append(
            (called, {k: (list(v) if isinstance(v, list) else v) for k, v in kwargs.items()})
        )
        exc = self.raises.get(called, self.raises.get(base))
        if exc is not None:
            raise exc
        result = self.results.get(called, self.results.get(base, self._default(base)))
        return result(kwargs) if callable(result) else result

    @staticmethod
    def _default(base):
        if base == "check_policy":
            return PolicyCheckResult()
        if base == "start_run":
            return RunInfo(run_id="run-1", workflow_id="wf-1")
        if base == "complete_run":
            return CompletionResult()
        return None

    def __getattr__(self, name):
        base = name[: -len("_sync")] if name.endswith("_sync") else name
        if base not in CLIENT_KEYWORDS:
            raise AttributeError(name)
        if name.endswith("_sync"):
            def sync_op(*args, **kwargs):
                return self._answer(name, base, args, kwargs)
            return sync_op

        async def async_op(*args, **kwargs):
            if self.suspend:
                await asyncio.sleep(0)
            return self._answer(name, base, args, kwargs)
        return async_op

    def record_events_sync(self, *args, **kwargs):
        if args or set(kwargs) != {"events"}:
            raise TypeError("record_events_sync() takes the keyword 'events' only")
        self.calls.append(("record_events_sync", dict(kwargs)))
        self.events.extend(kwargs["events"])
        exc = self.raises.get("record_events_sync")
        if exc is not None:
            raise exc

    def names(self):
        return [name for name, _ in self.calls]

    def kwargs_of(self, name):
        return [kw for called, kw in self.calls if called == name]


class RecordedSpan:
    """A span double: logs its attributes and its end."""

    def __init__(self, log):
        self.log = log

    def set_attribute(self, key, value):
        self.log.append((key, value))

    def end(self):
        self.log.append("end")


def replace_starters(m, monkeypatch, *names):
    """Replaces span starters on the module; returns the list of (starter, keywords, span log)."""
    started = []

    def fake(name):
        def start(**kwargs):
            log = []
            started.append((name, list(kwargs.items()), log))
            return RecordedSpan(log)
        return start
    for name in names:
        monkeypatch.setattr(m, name, fake(name))
    return started


@pytest.fixture
def m():
    return ctxmod


@pytest.fixture
def client():
    return RecordingClient()


@pytest.fixture(autouse=True)
def _isolation():
    """Every test starts with no active context and the interpreter's own print."""
    token = _current_context.set(None)
    saved_print = builtins.print
    yield
    builtins.print = saved_print
    try:
        _current_context.reset(token)
    except ValueError:
        _current_context.set(None)


_EXPORTER = None


@pytest.fixture
def otel_spans():
    """The real OpenTelemetry SDK with an in-memory exporter; returns the exporter, cleared."""
    global _EXPORTER
    if _EXPORTER is None:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        class ScopedExporter(InMemorySpanExporter):
            # Keeps spans only while a test asks for them: the provider stays installed for
            # the whole session, and long tests after it must not pile spans up in memory.
            keeping = False

            def export(self, spans):
                return super().export(spans) if self.keeping else None

        _EXPORTER = ScopedExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(_EXPORTER))
        trace.set_tracer_provider(provider)
    _EXPORTER.clear()
    _EXPORTER.keeping = True
    yield _EXPORTER
    _EXPORTER.keeping = False
    _EXPORTER.clear()


@pytest.fixture
def library_tracer():
    """A tracer of some instrumented library, on a provider that only the span processor watches:
    what it starts and ends inside a run becomes the run's captured span records."""
    from opentelemetry.sdk.trace import TracerProvider

    from telvor_revuvar.tracing.processor import TelvorSpanProcessor

    provider = TracerProvider()
    provider.add_span_processor(TelvorSpanProcessor())
    return provider.get_tracer("some.http.library")
