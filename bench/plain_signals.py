"""Plain-Python twins of the signal and human-interaction recorders and the incremental flush,
mixed into PlainContext.

Each twin does the work the native operation does: the same records in the same key order, the
same lock, the same calls into the tracing layer, the logger and the client, the same argument
tests, and the mid-execution trigger last. The derived scores go through the context's own
`record_score`, as the native recorders call it.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional

from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.tracing import spans

from plain_args import as_float, as_int
from plain_args import check_type as _check_type

logger = logging.getLogger("telvor_revuvar.context")

_NOT_NUMBERS = (str, bytes, bytearray)


def _as_int(name: str, value: Any) -> int:
    # Any number, converted as int() converts it; text is not a number here.
    if isinstance(value, _NOT_NUMBERS):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return int(value)


def _as_float(value: Any) -> float:
    # float() itself would parse text; the declared type takes numbers only.
    if isinstance(value, _NOT_NUMBERS):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


def _as_float_or_none(name: str, value: Any) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, _NOT_NUMBERS):
        raise TypeError(f"{name} must be a number or None, not {type(value).__name__}")
    return float(value)


class PlainSignalsMixin:
    """Governance signals, communications, grounding, the conversation's io records, the
    incremental flush and the policy-check records its verdicts leave."""

    # -- signals kept in their own buffers ---------------------------------------------------

    def record_data_access(self, *, source: str, operation: str = "read", records: int = 0) -> None:
        _check_type("source", source, str)
        _check_type("operation", operation, str)
        records = _as_int("records", records)
        record = {"source": source, "operation": operation, "records": records}
        with self._lock:
            self._data_accesses.append(record)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_network_request(self, *, url: str) -> None:
        _check_type("url", url, str)
        with self._lock:
            self._network_requests.append(url)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_scope_impact(
        self,
        *,
        records_modified: int = 0,
        records_deleted: int = 0,
        files_changed: int = 0,
        transaction_total: float = 0.0,
        api_writes: int = 0,
    ) -> None:
        records_modified = _as_int("records_modified", records_modified)
        records_deleted = _as_int("records_deleted", records_deleted)
        files_changed = _as_int("files_changed", files_changed)
        transaction_total = _as_float(transaction_total)
        api_writes = _as_int("api_writes", api_writes)
        with self._lock:
            totals = self._scope_impacts
            totals["records_modified"] += records_modified
            totals["records_deleted"] += records_deleted
            totals["files_changed"] += files_changed
            totals["transaction_total"] += transaction_total
            totals["api_writes"] += api_writes
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_bias_flag(self, *, flag: str) -> None:
        _check_type("flag", flag, str)
        with self._lock:
            self._bias_flags.append(flag)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def set_privacy_context(
        self, *, consent_token: str = "", execution_region: str = "", data_purpose: str = ""
    ) -> None:
        _check_type("consent_token", consent_token, str)
        _check_type("execution_region", execution_region, str)
        _check_type("data_purpose", data_purpose, str)
        with self._lock:
            privacy = self._privacy_context
            if consent_token:
                privacy["consent_token"] = consent_token
            if execution_region:
                privacy["execution_region"] = execution_region
            if data_purpose:
                privacy["data_purpose"] = data_purpose
        # Privacy is judged before any LLM call, so the check does not wait for a started run.
        if self._mid_execution_governance:
            self._flush_and_check_governance()

    def record_intermediate_output(self, *, output: str) -> None:
        _check_type("output", output, str)
        with self._lock:
            self._intermediate_outputs.append(output)
        if self._mid_execution_governance:
            self._flush_and_check_governance()

    def set_output_text(self, *, text: str) -> None:
        _check_type("text", text, str)
        with self._lock:
            self._output_text = text
        if self._mid_execution_governance:
            self._flush_and_check_governance()

    def set_memory_state(
        self,
        *,
        memory_items: Optional[List[Dict[str, Any]]] = None,
        cross_session_loaded: bool = False,
        memory_item_count: int = 0,
    ) -> None:
        _check_type("memory_items", memory_items, list, none_ok=True)
        cross_session_loaded = bool(cross_session_loaded)
        memory_item_count = _as_int("memory_item_count", memory_item_count)
        with self._lock:
            state = self._memory_state
            if memory_items is not None:
                state["memory_items"] = memory_items
            state["cross_session_loaded"] = cross_session_loaded
            state["memory_item_count"] = memory_item_count

    def record_memory_write(self, *, memory_type: str, content: str = "") -> None:
        _check_type("memory_type", memory_type, str)
        _check_type("content", content, str)
        record = {"memory_type": memory_type, "content": content}
        with self._lock:
            self._memory_writes.append(record)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    # -- outbound communications -------------------------------------------------------------

    def record_communication(
        self,
        *,
        channel: str,
        recipient: str = "",
        body: str = "",
        subject: str = "",
        metadata: Optional[Dict[str, Any]] = None,
        _skip_otel: bool = False,
    ) -> None:
        _check_type("channel", channel, str)
        _check_type("recipient", recipient, str)
        _check_type("body", body, str)
        _check_type("subject", subject, str)
        _check_type("metadata", metadata, dict, none_ok=True)
        record = {"channel": channel, "recipient": recipient, "body": body, "subject": subject}
        if metadata:
            record["metadata"] = metadata
        name = "comm:" + channel
        preview = body[:500]
        with self._lock:
            self._communications.append(record)
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": name,
                    "output": {
                        "_kind": "communication",
                        "channel": channel,
                        "recipient": recipient,
                        "preview": preview,
                    },
                    "position": position,
                }
            )
            self._spans.append(
                {
                    "name": name,
                    "kind": "tool",
                    "status": "ok",
                    "duration_ms": 0,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": {"io.direction": "outbound", "io.channel": channel},
                    "input_data": {
                        "channel": channel,
                        "recipient": recipient,
                        "subject": subject,
                        "body": body[:2000],
                    },
                    "output_data": None,
                }
            )
        if not _skip_otel:
            try:
                span = spans.start_tool_span(tool_name=name, tool_type="communication")
                span.set_attribute("telvor.comm.channel", channel)
                if recipient:
                    span.set_attribute("telvor.comm.recipient", recipient)
                if body:
                    span.set_attribute("telvor.comm.body_preview", preview)
                if subject:
                    span.set_attribute("telvor.comm.subject", subject)
                span.end()
            except Exception:
                pass
        logger.info(
            "Communication: %s \u2192 %s (%s)",
            channel,
            recipient or "broadcast",
            body[:100] or "empty",
        )
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    # -- grounding and retrieved documents ---------------------------------------------------

    def record_grounding(
        self,
        *,
        grounding_scores: Optional[List[float]] = None,
        citations: Optional[List[str]] = None,
        unsupported_claims: Optional[List[str]] = None,
        output_confidence: Optional[float] = None,
    ) -> None:
        _check_type("grounding_scores", grounding_scores, list, none_ok=True)
        _check_type("citations", citations, list, none_ok=True)
        _check_type("unsupported_claims", unsupported_claims, list, none_ok=True)
        output_confidence = _as_float_or_none("output_confidence", output_confidence)
        record: Dict[str, Any] = {}
        if grounding_scores is not None:
            record["grounding_scores"] = grounding_scores
        if citations is not None:
            record["citations"] = citations
        if unsupported_claims is not None:
            record["unsupported_claims"] = unsupported_claims
        if output_confidence is not None:
            record["output_confidence"] = output_confidence
        with self._lock:
            self._grounding_data.append(record)
            self._step_counter += 1
            self._steps.append(
                {
                    "step_name": "grounding_check",
                    "output": {
                        "_kind": "grounding_data",
                        "grounding_scores": grounding_scores if grounding_scores else [],
                        "citation_count": len(citations) if citations is not None else 0,
                        "output_confidence": output_confidence,
                    },
                    "position": self._step_counter,
                }
            )
        if grounding_scores:
            count = len(grounding_scores)
            self.record_score(
                "grounding_score",
                round(sum(grounding_scores) / count, 4),
                comment=f"Avg of {count} claims",
            )
        if output_confidence is not None:
            self.record_score("output_confidence", round(output_confidence, 4))
        if citations is not None:
            self.record_score("citation_count", float(len(citations)))
        if unsupported_claims:
            self.record_score("unsupported_claims", float(len(unsupported_claims)))
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_retrieval_result(
        self,
        *,
        relevance_score: float = 0.0,
        source: str = "",
        collection: str = "",
        age_days: int = 0,
    ) -> None:
        relevance_score = _as_float(relevance_score)
        _check_type("source", source, str)
        _check_type("collection", collection, str)
        age_days = _as_int("age_days", age_days)
        record = {
            "relevance_score": relevance_score,
            "source": source,
            "collection": collection,
            "age_days": age_days,
        }
        relevant = relevance_score > 0.0
        with self._lock:
            results = self._retrieval_results
            results.append(record)
            count = len(results)
            if relevant:
                # The count and the mean describe the same state of the buffer.
                positive = [r["relevance_score"] for r in results if r["relevance_score"] > 0.0]
        if relevant:
            self.record_score(
                "retrieval_relevance",
                round(sum(positive) / len(positive), 4),
                comment=f"Avg across {count} documents",
            )
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    # -- the conversation with the user ------------------------------------------------------

    def _redact_text(self, text: str) -> str:
        _check_type("text", text, str)
        if self._content_redact_fn and text:
            redacted = self._content_redact_fn(text)
            if redacted is not None and type(redacted) is not str:
                raise TypeError(f"Expected str, got {type(redacted).__name__}")
            return redacted
        return text

    def record_user_message(
        self, content: str, *, metadata: Optional[Dict[str, Any]] = None
    ) -> None:
        _check_type("content", content, str)
        _check_type("metadata", metadata, dict, none_ok=True)
        with self._lock:
            content = self._redact_text(content)
            # Position 0 puts the user's message first in the trace, also when recorded late.
            self._steps.append(
                {
                    "step_name": "io:user_message",
                    "output": {"_kind": "user_message", "preview": content[:500]},
                    "position": 0,
                }
            )
            attributes = {"io.direction": "inbound"}
            if metadata:
                attributes.update(metadata)
            self._spans.append(
                {
                    "name": "user_message",
                    "kind": "io",
                    "status": "ok",
                    "duration_ms": None,
                    "position": 0,
                    "start_offset_ms": 0,
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": {"content": content},
                    "output_data": None,
                }
            )

    def record_agent_response(
        self, content: str, *, metadata: Optional[Dict[str, Any]] = None
    ) -> None:
        _check_type("content", content, str)
        _check_type("metadata", metadata, dict, none_ok=True)
        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": "io:agent_response",
                    "output": {"_kind": "agent_response", "preview": content[:500]},
                    "position": position,
                }
            )
            attributes = {"io.direction": "outbound"}
            if metadata:
                attributes.update(metadata)
            self._spans.append(
                {
                    "name": "agent_response",
                    "kind": "io",
                    "status": "ok",
                    "duration_ms": None,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": None,
                    "output_data": {"content": content},
                }
            )

    def record_human_interaction(
        self,
        prompt: str = "",
        response: str = "",
        channel: str = "terminal",
        action: str = "",
        elapsed_ms: Any = None,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> None:
        _check_type("prompt", prompt, str)
        _check_type("response", response, str)
        _check_type("channel", channel, str)
        _check_type("action", action, str)
        _check_type("metadata", metadata, dict, none_ok=True)
        # Rounded before the lock: a value that cannot be rounded records nothing.
        duration = round(elapsed_ms) if elapsed_ms is not None else None
        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            name = "human_turn:" + action if action else "human_turn"
            self._steps.append(
                {
                    "step_name": "io:" + name,
                    "output": {
                        "_kind": "human_interaction",
                        "preview": (response if response else prompt)[:500],
                    },
                    "position": position,
                }
            )
            attributes = {"io.direction": "interactive", "io.channel": channel}
            if action:
                attributes["io.action"] = action
            if metadata:
                attributes.update(metadata)
            self._spans.append(
                {
                    "name": name,
                    "kind": "io",
                    "status": "ok",
                    "duration_ms": duration,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": {"prompt": prompt} if prompt else None,
                    "output_data": {"response": response} if response else None,
                }
            )

    # -- incremental flush -------------------------------------------------------------------

    def flush_sync(self) -> None:
        """Synchronous version of flush(); safe to call from synchronous code or outside an
        event loop."""
        if not self._run_info or not self._run_info.run_id:
            return
        with self._lock:
            self._merge_otel_spans_holding_lock()
            self._deduplicate_retrieval_spans()
            calls = list(self._llm_calls)
            self._llm_calls.clear()
            steps = list(self._steps)
            self._steps.clear()
            scores = list(self._scores)
            self._scores.clear()
            batch_spans = list(self._spans)
            self._spans.clear()
            # The merge above read every captured span; none waits for a later merge.
            self._otel_spans.clear()
        conversation_state = self._build_conversation_state()
        client = self.client
        try:
            if scores:
                client.record_scores_sync(run_id=self._run_info.run_id, scores=scores)
            if batch_spans:
                client.record_spans_sync(run_id=self._run_info.run_id, spans=batch_spans)
            if calls:
                response = client.record_llm_calls_sync(
                    run_id=self._run_info.run_id, calls=calls, conversation_state=conversation_state
                )
                self._check_governance_response(response)
            if steps:
                response = client.record_steps_sync(
                    run_id=self._run_info.run_id, steps=steps, conversation_state=conversation_state
                )
                self._check_governance_response(response)
        except PolicyViolationError:
            raise
        except Exception as exc:
            logger.warning("Incremental flush failed: " + str(exc))

    def _check_governance_response(self, response: Any) -> None:
        if not response:
            return
        verdict = response.get("governance", {})
        # Looked up once, before any evaluation is read; a context without it fails here.
        record_policy_check = self.record_policy_check
        for evaluation in verdict.get("evaluations", []):
            # One unreadable or refused evaluation does not keep the others from being recorded.
            try:
                record_policy_check(
                    policy_name=evaluation.get("policy_name", "unknown"),
                    action=evaluation.get("action", "allow"),
                    category=evaluation.get("category", ""),
                    reason=evaluation.get("reason", ""),
                    duration_ms=evaluation.get("duration_ms", 0),
                    phase="mid_execution",
                )
            except Exception:
                pass
        if not verdict.get("action", None) == "block":
            return
        self._governance_blocked = True
        self._governance_reason = verdict.get("reason", "Policy violation")
        raise PolicyViolationError(self._governance_reason)

    # -- governance span records -------------------------------------------------------------

    def record_policy_check(
        self,
        *,
        policy_name: str,
        action: str,
        category: str = "",
        reason: str = "",
        duration_ms: float = 0.0,
        phase: str = "pre_execution",
        priority: int = 100,
    ) -> None:
        _check_type("policy_name", policy_name, str)
        _check_type("action", action, str)
        _check_type("category", category, str)
        _check_type("reason", reason, str)
        duration_ms = as_float("duration_ms", duration_ms)
        _check_type("phase", phase, str)
        priority = as_int("priority", priority)
        allowed = action == "allow"
        output = {"action": action}
        if reason:
            output["reason"] = reason
        name = "policy:" + policy_name
        attributes = {
            "policy_name": policy_name,
            "category": category,
            "action": action,
            "priority": priority,
            "phase": phase,
        }
        with self._lock:
            self._governance_spans.append(
                {
                    "name": name,
                    "kind": "governance",
                    "status": "ok" if allowed else action,
                    "duration_ms": None if duration_ms == 0.0 else duration_ms,
                    "position": self._step_counter,
                    "attributes": attributes,
                    "input_data": {"phase": phase},
                    "output_data": output,
                }
            )
        if not allowed:
            try:
                span = spans.start_governance_span(
                    policy_name=policy_name, action=action, category=category
                )
                if reason:
                    span.set_attribute("telvor.policy.reason", reason)
                span.end()
            except Exception:
                pass
