"""Lines of the signal and human-interaction recorders, and of the incremental flush.

Most of these recorders call nothing outside the run context: no span starter, no log line, no
send (their derived scores go through the context's own `record_score`). Their floor is then
the harness alone, an empty call with the same argument bundle. `record_communication` starts a
tool span and writes a log line; `flush_sync` makes the client sends. The grounding and
retrieval-result lines include their derived scores, so on the plain side they need the
execution recorders' `record_score` twin.
"""

from __future__ import annotations

import logging
from typing import Any, List, NamedTuple

from telvor_revuvar.tracing import spans

from lines import Line
from null_client import NullClient

logger = logging.getLogger("telvor_revuvar.context")

_FLOOR_CLIENT = NullClient()
_RUN_ID = _FLOOR_CLIENT.start_run_sync().run_id

_PARAGRAPH = (
    "Thanks for reaching out about order {i}. The refund of 49.90 EUR was approved and will "
    "reach the card you paid with within five working days. If it does not show by then, "
    "reply to this message with the order number and we will trace it with the bank. "
)


def _no_outside_calls(_: Any) -> None:
    """The floor of a recorder that calls nothing outside the context: the harness alone."""


# -- signals kept in their own buffers ---------------------------------------------------------


def _data_access(ctx: Any, a: Any) -> None:
    ctx.record_data_access(source=a[0], operation=a[1], records=a[2])


def _data_access_args(n: int) -> List[Any]:
    return [
        (f"customers-db-{i % 4}", "write" if i % 3 == 0 else "read", 25 + i % 50) for i in range(n)
    ]


def _network_request(ctx: Any, url: str) -> None:
    ctx.record_network_request(url=url)


def _network_request_args(n: int) -> List[Any]:
    return [f"https://api.payments.example.com/v2/refunds/{i}" for i in range(n)]


def _scope_impact(ctx: Any, a: Any) -> None:
    ctx.record_scope_impact(records_modified=a[0], transaction_total=a[1], api_writes=a[2])


def _scope_impact_args(n: int) -> List[Any]:
    return [(1 + i % 3, 49.9, 1) for i in range(n)]


def _bias_flag(ctx: Any, flag: str) -> None:
    ctx.record_bias_flag(flag=flag)


def _bias_flag_args(n: int) -> List[Any]:
    kinds = ("confirmation_bias", "anchoring", "recency_bias")
    return [kinds[i % 3] for i in range(n)]


def _privacy_context(ctx: Any, a: Any) -> None:
    ctx.set_privacy_context(consent_token=a[0], execution_region=a[1], data_purpose=a[2])


def _privacy_context_args(n: int) -> List[Any]:
    return [(f"consent-{i:06d}", "eu-west-1", "customer_support") for i in range(n)]


def _intermediate_output(ctx: Any, output: str) -> None:
    ctx.record_intermediate_output(output=output)


def _intermediate_output_args(n: int) -> List[Any]:
    return [f"Draft {i}: " + _PARAGRAPH.format(i=i) for i in range(n)]


def _output_text(ctx: Any, text: str) -> None:
    ctx.set_output_text(text=text)


def _memory_state(ctx: Any, items: Any) -> None:
    ctx.set_memory_state(
        memory_items=items, cross_session_loaded=True, memory_item_count=len(items)
    )


def _memory_state_args(n: int) -> List[Any]:
    return [
        [
            {"id": f"mem-{i}-{k}", "type": "preference", "content": f"prefers e-mail, note {k}"}
            for k in range(3)
        ]
        for i in range(n)
    ]


def _memory_write(ctx: Any, a: Any) -> None:
    ctx.record_memory_write(memory_type=a[0], content=a[1])


def _memory_write_args(n: int) -> List[Any]:
    return [("episodic", f"Customer {i} asked for a refund of order {i}") for i in range(n)]


# -- communications ------------------------------------------------------------------------------


class _Message(NamedTuple):
    channel: str
    recipient: str
    body: str
    subject: str
    # What the tracing span and the log line are given, made before the clock starts.
    span_name: str
    preview: str
    log_recipient: str
    log_body: str


def _communication(ctx: Any, m: _Message) -> None:
    ctx.record_communication(
        channel=m.channel, recipient=m.recipient, body=m.body, subject=m.subject
    )


def _communication_floor(m: _Message) -> None:
    # The twin's outside calls: the tool span with its attributes, then the log line.
    try:
        span = spans.start_tool_span(tool_name=m.span_name, tool_type="communication")
        span.set_attribute("telvor.comm.channel", m.channel)
        if m.recipient:
            span.set_attribute("telvor.comm.recipient", m.recipient)
        if m.body:
            span.set_attribute("telvor.comm.body_preview", m.preview)
        if m.subject:
            span.set_attribute("telvor.comm.subject", m.subject)
        span.end()
    except Exception:
        pass
    logger.info("Communication: %s \u2192 %s (%s)", m.channel, m.log_recipient, m.log_body)


def _communication_args(n: int) -> List[_Message]:
    out = []
    for i in range(n):
        if i % 2:
            channel, recipient, subject = "email", f"customer{i}@example.com", f"Your refund {i}"
            body = _PARAGRAPH.format(i=i) * 3  # longer than the 500-character preview
        else:
            channel, recipient, subject = "slack", "#support-escalations", ""
            body = f"Refund {i} approved, customer notified."
        out.append(
            _Message(
                channel, recipient, body, subject, "comm:" + channel, body[:500],
                recipient or "broadcast", body[:100] or "empty",
            )
        )
    return out


# -- grounding, retrieved documents, delegation --------------------------------------------------


def _grounding(ctx: Any, a: Any) -> None:
    ctx.record_grounding(
        grounding_scores=a[0], citations=a[1], unsupported_claims=a[2], output_confidence=a[3]
    )


def _grounding_args(n: int) -> List[Any]:
    return [
        ([0.92, 0.81, 0.77], [f"kb/article-{i}", "kb/refund-policy"], [], 0.86) for i in range(n)
    ]


_DOCUMENTS_PER_RETRIEVAL = 5


def _retrieval_results(ctx: Any, docs: Any) -> None:
    # One retrieval's documents on a buffer started afresh, so that the running mean covers a
    # run-sized buffer however many timings the harness makes on one context.
    ctx._retrieval_results.clear()
    record = ctx.record_retrieval_result
    for relevance, source, age in docs:
        record(relevance_score=relevance, source=source, collection="support-kb", age_days=age)


def _retrieval_results_args(n: int) -> List[Any]:
    return [
        [
            (0.91 - 0.07 * k, f"kb/article-{i * 5 + k}", (i + k) % 30)
            for k in range(_DOCUMENTS_PER_RETRIEVAL)
        ]
        for i in range(n)
    ]


def _delegation(ctx: Any, delegate: str) -> None:
    ctx.record_delegation(delegate=delegate, depth=1)


def _delegation_args(n: int) -> List[Any]:
    names = ("researcher", "writer", "reviewer")
    return [names[i % 3] for i in range(n)]


# -- the conversation with the user --------------------------------------------------------------


def _user_message(ctx: Any, content: str) -> None:
    ctx.record_user_message(content)


def _user_message_args(n: int) -> List[Any]:
    return [
        f"Hi, I was charged twice for order {i}, can you refund one of the payments?"
        for i in range(n)
    ]


def _agent_response(ctx: Any, content: str) -> None:
    ctx.record_agent_response(content)


def _agent_response_args(n: int) -> List[Any]:
    return [_PARAGRAPH.format(i=i) * 2 for i in range(n)]  # longer than the preview


def _human_interaction(ctx: Any, a: Any) -> None:
    ctx.record_human_interaction(
        prompt=a[0], response=a[1], channel="slack", action="approval", elapsed_ms=a[2]
    )


def _human_interaction_args(n: int) -> List[Any]:
    return [
        (
            f"Approve the refund of 49.90 EUR for order {i}?",
            "yes" if i % 4 else "",  # now and then the human gives no answer
            1500.0 + i % 700 + 0.4,
        )
        for i in range(n)
    ]


# -- incremental flush ---------------------------------------------------------------------------


class _Buffered(NamedTuple):
    """What a chat turn leaves in the buffers between two flushes."""

    steps: List[Any]
    spans: List[Any]
    calls: List[Any]
    scores: List[Any]


def _buffered_args(n: int) -> List[_Buffered]:
    out = []
    for i in range(n):
        steps = [
            {"step_name": name, "output": {"turn": i}, "position": 4 * i + k + 1}
            for k, name in enumerate(("parse_request", "lookup_order", "draft_reply"))
        ]
        spans_ = [
            {
                "name": step["step_name"], "kind": "chain", "status": "ok", "duration_ms": None,
                "position": step["position"], "start_offset_ms": 10 * i, "parent_position": None,
                "attributes": {}, "input_data": None, "output_data": step["output"],
            }
            for step in steps
        ]
        spans_.append(
            {
                "name": "llm:gpt-4o-mini", "kind": "llm", "status": "ok", "duration_ms": 820,
                "position": 4 * i + 4, "start_offset_ms": 10 * i + 5, "parent_position": 4 * i + 3,
                "attributes": {"model": "gpt-4o-mini", "provider": "openai", "tokens_in": 412,
                               "tokens_out": 96},
                "input_data": {"prompt": "Draft a reply"}, "output_data": {"response": "Thanks"},
            }
        )
        calls = [
            {"model": "gpt-4o-mini", "provider": "openai", "tokens_in": 412, "tokens_out": 96,
             "cost": 0.00012, "latency_ms": 820, "position": 4 * i + 4}
        ]
        scores = [{"name": "helpfulness", "data_type": "numeric", "comment": "",
                   "numeric_value": 0.8}]
        out.append(_Buffered(steps, spans_, calls, scores))
    return out


# The state dict of the context the flush line last filled. The fill goes through it, not through
# attribute reads, so that it costs the two sides the same: the interpreter reads an attribute of
# the plain twin (a managed dict) faster than one of the native context (a dict at a fixed slot),
# and only the flush is measured.
_FILLED: List[Any] = [None, None]


def _flush(ctx: Any, b: _Buffered) -> None:
    if _FILLED[0] is not ctx:
        _FILLED[:] = [ctx, vars(ctx)]
    state = _FILLED[1]
    state["_steps"].extend(b.steps)
    state["_spans"].extend(b.spans)
    state["_llm_calls"].extend(b.calls)
    state["_scores"].extend(b.scores)
    ctx.flush_sync()


_SCRATCH: List[Any] = []


def _flush_floor(b: _Buffered) -> None:
    # The same filling as the line's call (so it cancels out), then the client's four sends.
    _SCRATCH.extend(b.steps)
    _SCRATCH.extend(b.spans)
    _SCRATCH.extend(b.calls)
    _SCRATCH.extend(b.scores)
    _SCRATCH.clear()
    client = _FLOOR_CLIENT
    client.record_scores_sync(run_id=_RUN_ID, scores=b.scores)
    client.record_spans_sync(run_id=_RUN_ID, spans=b.spans)
    client.record_llm_calls_sync(run_id=_RUN_ID, calls=b.calls, conversation_state=None)
    client.record_steps_sync(run_id=_RUN_ID, steps=b.steps, conversation_state=None)


def _flush_prepare(ctx: Any) -> None:
    # A governed run: the conversation state sent with the flush is a real mapping.
    ctx.record_data_access(source="orders-db", operation="read", records=3)


LINES: List[Line] = [
    Line("record_data_access", _data_access, _no_outside_calls, _data_access_args),
    Line("record_network_request", _network_request, _no_outside_calls, _network_request_args),
    Line("record_scope_impact", _scope_impact, _no_outside_calls, _scope_impact_args),
    Line("record_bias_flag", _bias_flag, _no_outside_calls, _bias_flag_args),
    Line("set_privacy_context", _privacy_context, _no_outside_calls, _privacy_context_args),
    Line(
        "record_intermediate_output", _intermediate_output, _no_outside_calls,
        _intermediate_output_args,
    ),
    Line("set_output_text", _output_text, _no_outside_calls, _intermediate_output_args),
    Line("set_memory_state", _memory_state, _no_outside_calls, _memory_state_args),
    Line("record_memory_write", _memory_write, _no_outside_calls, _memory_write_args),
    Line("record_communication", _communication, _communication_floor, _communication_args),
    Line("record_grounding", _grounding, _no_outside_calls, _grounding_args),
    Line(
        f"record_retrieval_result x{_DOCUMENTS_PER_RETRIEVAL} (one retrieval)",
        _retrieval_results, _no_outside_calls, _retrieval_results_args,
    ),
    Line("record_delegation", _delegation, _no_outside_calls, _delegation_args),
    Line("record_user_message", _user_message, _no_outside_calls, _user_message_args),
    Line("record_agent_response", _agent_response, _no_outside_calls, _agent_response_args),
    Line(
        "record_human_interaction", _human_interaction, _no_outside_calls,
        _human_interaction_args,
    ),
    Line(
        "flush_sync (3 steps, 4 spans, 1 LLM call, 1 score buffered)", _flush, _flush_floor,
        _buffered_args, _flush_prepare,
    ),
]
