"""Lines of the execution recorders (LLM calls, tools, retrievals, reasoning, scores, code), and of
construction, a run with no steps and a plain step.

Arguments are what an agent passes: an LLM call with a model, token counts, previews and a
duration (priced by the caller, or priced and attributed by the context), a tool call with input
and output mappings and a duration, a retrieval with documents and scores, and so on. Each
bundle is a tuple whose first entries are the call's arguments; entries after them are values the
floor passes to the outside calls (a span name, a log suffix) made before the clock starts, so
that the floor holds the outside calls and nothing else.
"""

from __future__ import annotations

import logging
from typing import Any, Iterable, List

from opentelemetry import context as otel_context
from opentelemetry import trace as otel_trace
from opentelemetry.trace import Status, StatusCode

import telvor_revuvar.tracing as tracing
from telvor_revuvar._init import get_default_on_policy_block
from telvor_revuvar.cost import estimate_cost
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.tracing import flush_tracing, spans

from lines import Line
from null_client import NullClient

logger = logging.getLogger("telvor_revuvar.context")

CLIENT = NullClient()
# What the floor of a run puts in the active-context variable in place of a context.
_FLOOR_RUN = object()


# -- construction and a whole run ---------------------------------------------------------------


def _construct(ctx: Any, client: Any) -> Any:
    return type(ctx)("agent", client=client)


def _construct_floor(client: Any) -> None:
    _current_context.get()  # the parent
    get_default_on_policy_block()


def _enter_exit(ctx: Any, client: Any) -> Any:
    run = type(ctx)("agent", client=client)
    with run:
        pass
    return run


def run_floor(client: Any, steps: Iterable[Any] = ()) -> None:
    """The outside calls of an allowed top-level run of the given (name, position) steps."""
    _construct_floor(client)
    _current_context.get()  # entry: the parent, then the lineage
    _current_context.get()
    client.check_policy_sync(
        agent_name="agent", workflow_name="default", inputs=None, user_id="", user_group=""
    )
    run_info = client.start_run_sync(
        agent_name="agent", workflow_name="default", inputs={}, metadata={}, user_id="",
        user_group="", session_id="", parent_workflow_id="", root_workflow_id="",
        pre_execution_evaluations=None,
    )
    span = spans.start_agent_span(
        agent_name="agent", workflow_name="default", run_id=run_info.run_id, extra_attrs={}
    )
    span.get_span_context()
    otel_token = otel_context.attach(otel_trace.set_span_in_context(span))
    context_token = _current_context.set(_FLOOR_RUN)
    logger.info("Agent execution started: %s.%s (run_id=%s)", "agent", "default", run_info.run_id)

    recorded = False
    for name, position in steps:
        spans.start_step_span(step_name=name, position=position).end()
        logger.info("Step: %s", name)
        recorded = True

    logger.info(
        "Agent execution completed: %s.%s [%.1fs, %d LLM calls, %d tokens, $%.4f]",
        "agent", "default", 0.0, 0, 0, 0.0,
    )
    flush_tracing(timeout_millis=5000)
    span.set_status(Status(StatusCode.OK))
    span.end()
    otel_context.detach(otel_token)
    _current_context.reset(context_token)
    run_id = run_info.run_id
    if recorded:
        client.record_steps_sync(run_id=run_id, steps=[])
    client.record_spans_sync(run_id=run_id, spans=[])
    client.complete_run_sync(
        run_id=run_id, result={}, status="success", error="", error_type="", traceback="",
        trace_id="", root_span_id="", conversation_state=None,
    )


def _clients(n: int) -> List[Any]:
    return [CLIENT] * n


# -- record_step --------------------------------------------------------------------------------


def _step_args(n: int) -> List[Any]:
    return [(f"s{i}", {"i": i}, i + 1) for i in range(n)]


def _step(ctx: Any, a: Any) -> None:
    ctx.record_step(a[0], a[1])


def _step_floor(a: Any) -> None:
    spans.start_step_span(step_name=a[0], position=a[2]).end()
    logger.info("Step: %s", a[0])


# -- record_llm_call ----------------------------------------------------------------------------

_PROMPT = "Summarise the customer's ticket in two sentences: the order arrived damaged and ..."
_RESPONSE = "The customer received a damaged order and asks for a replacement or a refund."


def _llm_args(n: int) -> List[Any]:
    # model, tokens_in, tokens_out, cost, task, prompt, response, duration_ms, provider
    return [
        ("gpt-4o", 1200 + i % 50, 310, 0.0062, "summarise", _PROMPT, _RESPONSE, 840, "openai")
        for i in range(n)
    ]


def _llm(ctx: Any, a: Any) -> None:
    ctx.record_llm_call(
        model=a[0], tokens_in=a[1], tokens_out=a[2], cost=a[3], task=a[4], prompt_preview=a[5],
        response_preview=a[6], duration_ms=a[7], provider=a[8],
    )


def _llm_floor(a: Any) -> None:
    bool(getattr(tracing, "_capture_content", False))  # full capture, read under the lock
    spans.start_llm_span(
        model=a[0], provider_name=a[8], tokens_in=a[1], tokens_out=a[2], cost=a[3], task=a[4],
        capture_content=getattr(tracing, "_capture_content", False), input_messages=a[5],
        output_messages=a[6],
    ).end()
    logger.info(
        "LLM call: %s (%s) %d+%d tokens $%.4f%s", a[0], a[8], a[1], a[2], a[3], " task=summarise"
    )


def _llm_estimated_args(n: int) -> List[Any]:
    # model, tokens_in, tokens_out, prompt, response, duration_ms
    return [("claude-3-haiku", 900 + i % 50, 200, _PROMPT, _RESPONSE, 610) for i in range(n)]


def _llm_estimated(ctx: Any, a: Any) -> None:
    ctx.record_llm_call(
        model=a[0], tokens_in=a[1], tokens_out=a[2], prompt_preview=a[3], response_preview=a[4],
        duration_ms=a[5],
    )


def _llm_estimated_floor(a: Any) -> None:
    cost = float(estimate_cost(a[0], a[1], a[2]))
    provider = spans._infer_provider(a[0])
    bool(getattr(tracing, "_capture_content", False))
    spans.start_llm_span(
        model=a[0], provider_name=provider, tokens_in=a[1], tokens_out=a[2], cost=cost, task="",
        capture_content=getattr(tracing, "_capture_content", False), input_messages=a[3],
        output_messages=a[4],
    ).end()
    logger.info("LLM call: %s (%s) %d+%d tokens $%.4f%s", a[0], provider, a[1], a[2], cost, "")


# -- record_tool_call ---------------------------------------------------------------------------


def _tool_args(n: int) -> List[Any]:
    # name, input, output, duration_ms, log suffix
    return [
        (
            "search_orders",
            {"customer_id": f"c-{1000 + i}", "status": "open", "limit": 5},
            {"orders": [{"id": "o-1", "total": 42.5}, {"id": "o-2", "total": 17.0}], "count": 2},
            37,
            " 37ms",
        )
        for i in range(n)
    ]


def _tool(ctx: Any, a: Any) -> None:
    ctx.record_tool_call(name=a[0], input=a[1], output=a[2], duration_ms=a[3])


def _tool_floor(a: Any) -> None:
    spans.start_tool_span(tool_name=a[0], tool_type="function").end()
    logger.info("Tool call: %s (%s)%s", a[0], "function", a[4])


# -- record_retrieval ---------------------------------------------------------------------------


def _retrieval_args(n: int) -> List[Any]:
    # query, documents, source, duration_ms, top_k, scores
    return [
        (
            f"refund policy for damaged items {i}",
            [
                {"id": "kb-12", "text": "Damaged items are refunded within 14 days."},
                {"id": "kb-40", "text": "Replacements ship within 3 business days."},
                {"id": "kb-07", "text": "Photos of the damage speed up a claim."},
            ],
            "kb",
            12,
            3,
            [0.91, 0.84, 0.77],
        )
        for i in range(n)
    ]


def _retrieval(ctx: Any, a: Any) -> None:
    ctx.record_retrieval(
        query=a[0], documents=a[1], source=a[2], duration_ms=a[3], top_k=a[4], scores=a[5]
    )


def _retrieval_floor(a: Any) -> None:
    spans.start_retrieval_span(query=a[0], source=a[2]).end()


# -- record_decision, record_reasoning, record_retry --------------------------------------------


def _decision_args(n: int) -> List[Any]:
    # name, options, chosen, reasoning, confidence, metadata
    return [
        (
            "route_ticket",
            ["refund", "replace", "escalate"],
            "refund",
            "Damaged on arrival and within the refund window.",
            0.87,
            {"model": "gpt-4o", "turn": i},
        )
        for i in range(n)
    ]


def _decision(ctx: Any, a: Any) -> None:
    ctx.record_decision(
        name=a[0], options=a[1], chosen=a[2], reasoning=a[3], confidence=a[4], metadata=a[5]
    )


def _decision_floor(a: Any) -> None:
    spans.start_decision_span(decision_name=a[0], options=a[1], chosen=a[2]).end()


_THOUGHT = (
    "The order shows as delivered two days ago and the customer attached photos of a crushed "
    "box. The refund window is 14 days, the item is in stock, and the customer asked for a "
    "refund rather than a replacement, so a refund is the action that matches the request."
)


def _reasoning_args(n: int) -> List[Any]:
    # step, thought, evidence, conclusion
    return [
        ("assess_claim", _THOUGHT, ["order delivered 2 days ago", "photos attached"], "refund")
        for _ in range(n)
    ]


def _reasoning(ctx: Any, a: Any) -> None:
    ctx.record_reasoning(step=a[0], thought=a[1], evidence=a[2], conclusion=a[3])


def _reasoning_floor(a: Any) -> None:
    spans.start_reasoning_span(step_name=a[0]).end()


def _retry_args(n: int) -> List[Any]:
    # attempt, reason, strategy, original_error, fallback_to, max_attempts
    return [
        (2, "rate limited", "fallback", "429 Too Many Requests", "gpt-4o-mini", 3) for _ in range(n)
    ]


def _retry(ctx: Any, a: Any) -> None:
    ctx.record_retry(
        attempt=a[0], reason=a[1], strategy=a[2], original_error=a[3], fallback_to=a[4],
        max_attempts=a[5],
    )


def _retry_floor(a: Any) -> None:
    span = spans.start_retry_span(attempt=a[0], strategy=a[2])
    span.set_attribute("error.message", a[3])
    span.end()


# -- record_score -------------------------------------------------------------------------------


def _score_args(n: int) -> List[Any]:
    return [
        ("answer_relevance", 0.5 + (i % 50) / 100, "judged by the eval model") for i in range(n)
    ]


def _score(ctx: Any, a: Any) -> None:
    ctx.record_score(a[0], a[1], comment=a[2])


def _no_outside_calls(a: Any) -> None:
    # A score is kept in memory only: no tracing, no log line, no send.
    return None


# -- record_code_execution ----------------------------------------------------------------------

_CODE = (
    "import pandas as pd\n"
    "orders = pd.read_csv('orders.csv')\n"
    "damaged = orders[orders['status'] == 'damaged']\n"
    "print(damaged.groupby('region')['total'].sum().to_dict())\n"
)


def _code_args(n: int) -> List[Any]:
    # language, code, execution_time, output_size_kb, output, packages; then the span name, the
    # code's length and its preview, for the floor
    return [
        (
            "python", _CODE, 0.042 + i % 7 / 1000, 1, "{'north': 120.5, 'south': 80.0}\n",
            ["pandas"], "code_exec:python", len(_CODE), _CODE[:500],
        )
        for i in range(n)
    ]


def _code(ctx: Any, a: Any) -> None:
    ctx.record_code_execution(
        language=a[0], code=a[1], execution_time=a[2], output_size_kb=a[3], output=a[4],
        packages=a[5],
    )


def _code_floor(a: Any) -> None:
    span = spans.start_tool_span(tool_name=a[6], tool_type="code_execution")
    span.set_attribute("telvor.code.language", a[0])
    span.set_attribute("telvor.code.length", a[7])
    span.set_attribute("telvor.code.preview", a[8])
    span.set_attribute("telvor.code.output_preview", a[4])
    span.end()
    logger.info("Code execution: %s (%d bytes)%s", a[0], a[7], "")


LINES: List[Line] = [
    Line("construction", _construct, _construct_floor, _clients, entered=False),
    Line("construct + enter + exit", _enter_exit, run_floor, _clients, entered=False),
    Line("record_step", _step, _step_floor, _step_args),
    Line("record_llm_call", _llm, _llm_floor, _llm_args),
    Line("record_llm_call, estimated", _llm_estimated, _llm_estimated_floor, _llm_estimated_args),
    Line("record_tool_call", _tool, _tool_floor, _tool_args),
    Line("record_retrieval", _retrieval, _retrieval_floor, _retrieval_args),
    Line("record_decision", _decision, _decision_floor, _decision_args),
    Line("record_reasoning", _reasoning, _reasoning_floor, _reasoning_args),
    Line("record_retry", _retry, _retry_floor, _retry_args),
    Line("record_score", _score, _no_outside_calls, _score_args),
    Line("record_code_execution", _code, _code_floor, _code_args),
]
