"""Starters of the package's tracing spans.

Each starter opens a span without making it current and returns it; the caller
sets what else it needs and ends it. Without OpenTelemetry they return a
``NoOpSpan``.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional

from ._compat import _HAS_OTEL, NoOpSpan, _safe_attr
from .attributes import TelvorAttributes as A

_TRACER_NAME = "telvor_revuvar"


_tracer: Any = None


def _get_tracer() -> Any:
    global _tracer
    if _tracer is None:
        from opentelemetry import trace

        # Before a provider is installed this is a proxy that forwards to the one
        # installed later, so it can be kept: every span starts on the right provider.
        _tracer = trace.get_tracer(_TRACER_NAME)
    return _tracer


def _start(name: str, kind: str, attrs: Mapping[str, Any]) -> Any:
    if not _HAS_OTEL:
        return NoOpSpan()
    tracer = _get_tracer()
    attributes = {A.SPAN_KIND: kind}
    attributes.update((k, _safe_attr(v)) for k, v in attrs.items())
    return tracer.start_span(name, attributes=attributes)


def _infer_provider(model: str) -> str:
    """Provider name guessed from a model name; "unknown" when no family matches."""
    name = str(model or "").lower()
    if name.startswith(("gpt-", "o1-", "o3-")) or name in ("o1", "o3"):
        return "openai"
    if "claude" in name:
        return "anthropic"
    if "gemini" in name:
        return "google"
    if "mistral" in name:
        return "mistral"
    if "llama" in name:
        return "meta"
    return "unknown"


def start_agent_span(
    *,
    agent_name: str,
    workflow_name: str,
    run_id: str = "",
    extra_attrs: Optional[Mapping[str, Any]] = None,
) -> Any:
    """Span covering one whole agent run."""
    attrs: Dict[str, Any] = {
        A.AGENT_NAME: agent_name,
        A.WORKFLOW_NAME: workflow_name,
        A.RUN_ID: run_id,
    }
    attrs.update(extra_attrs or {})
    return _start(f"agent:{agent_name}.{workflow_name}", "agent", attrs)


def start_llm_span(
    *,
    model: str,
    provider_name: str = "",
    tokens_in: int = 0,
    tokens_out: int = 0,
    cost: float = 0.0,
    task: str = "",
    capture_content: bool = False,
    input_messages: Any = None,
    output_messages: Any = None,
) -> Any:
    """Span of one LLM call; the messages go on it only when content capture is on."""
    attrs: Dict[str, Any] = {
        A.LLM_MODEL: model,
        A.LLM_PROVIDER: provider_name,
        A.LLM_TOKENS_IN: tokens_in,
        A.LLM_TOKENS_OUT: tokens_out,
        A.LLM_COST: cost,
    }
    if task:
        attrs[A.LLM_TASK] = task
    if capture_content:
        if input_messages is not None:
            attrs[A.LLM_INPUT] = input_messages
        if output_messages is not None:
            attrs[A.LLM_OUTPUT] = output_messages
    return _start(f"llm:{model}", "llm", attrs)


def start_step_span(*, step_name: str, position: Optional[int] = None) -> Any:
    """Span of one agent step."""
    attrs: Dict[str, Any] = {A.STEP_NAME: step_name}
    if position is not None:
        attrs[A.STEP_POSITION] = position
    return _start(f"step:{step_name}", "chain", attrs)


def start_tool_span(*, tool_name: str, tool_type: str = "") -> Any:
    """Span of one tool call."""
    return _start(f"tool:{tool_name}", "tool", {A.TOOL_NAME: tool_name, A.TOOL_TYPE: tool_type})


def start_retrieval_span(*, query: str = "", source: str = "") -> Any:
    """Span of one retrieval."""
    return _start(
        f"retrieval:{source}", "retriever", {A.RETRIEVAL_QUERY: query, A.RETRIEVAL_SOURCE: source}
    )


def start_decision_span(
    *, decision_name: str, options: Optional[List[Any]] = None, chosen: str = ""
) -> Any:
    """Span of one decision among options."""
    attrs: Dict[str, Any] = {A.DECISION_NAME: decision_name, A.DECISION_CHOSEN: chosen}
    if options is not None:
        attrs[A.DECISION_OPTIONS] = options
    return _start(f"decision:{decision_name}", "decision", attrs)


def start_reasoning_span(*, step_name: str) -> Any:
    """Span of one reasoning step."""
    return _start(f"reasoning:{step_name}", "reasoning", {A.REASONING_STEP: step_name})


def start_retry_span(*, attempt: int, strategy: str = "") -> Any:
    """Span of one retry attempt."""
    return _start(
        f"retry:{attempt}", "retry", {A.RETRY_ATTEMPT: attempt, A.RETRY_STRATEGY: strategy}
    )


def start_governance_span(*, policy_name: str, action: str, category: str = "") -> Any:
    """Span of one governance event (a policy verdict or an approval)."""
    return _start(
        f"governance:{policy_name}",
        "governance",
        {A.POLICY_NAME: policy_name, A.POLICY_ACTION: action, A.POLICY_CATEGORY: category},
    )
