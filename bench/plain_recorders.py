"""Plain-Python twins of the execution recorders, mixed into PlainContext.

Each recorder does what the native one does: the same argument tests, the same records with
their keys in the same order, the same locked sections on `self._lock`, and the same calls into
the tracing layer, the cost estimator, the logger and the governance trigger, in the same order.
The twins also carry the two redaction helpers that the LLM-call and tool-call recorders pass
their payloads through, and the JSON-safe form of full LLM payloads.
"""

from __future__ import annotations

import json
import logging
from typing import Any, Dict, List, Optional

from telvor_revuvar.cost import estimate_cost
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.tracing import spans

from plain_args import as_float, as_int, check_type

logger = logging.getLogger("telvor_revuvar.context")


# -- module helpers -------------------------------------------------------------------------


def _safe_json_payload(value: Any, _path: Optional[List[Any]] = None) -> Any:
    """The value itself when it serialises; else a copy in which what JSON cannot carry becomes a
    placeholder text. A container met again on the way down contains itself and is cut off."""
    try:
        json.dumps(value)
        return value
    except (TypeError, ValueError):
        pass
    path = [] if _path is None else _path
    if any(seen is value for seen in path):
        return f"<circular: {type(value).__name__}>"
    path.append(value)
    try:
        if isinstance(value, dict):
            return {k: _safe_json_payload(v, path) for k, v in list(value.items())}
        if isinstance(value, (list, tuple)):
            return [_safe_json_payload(v, path) for v in list(value)]
        for method in ("model_dump", "dict"):
            convert = getattr(value, method, None)
            if convert is None:
                continue
            try:
                return _safe_json_payload(convert(), path)
            except Exception:
                pass
        return f"<unserializable: {type(value).__name__}>"
    finally:
        path.pop()


def _redacted(fn: Any, data: Any) -> Any:
    if isinstance(data, str):
        return fn(str(data)) if fn and data else data
    if isinstance(data, dict):
        return {k: _redacted(fn, v) for k, v in data.items()}
    if isinstance(data, list):
        return [_redacted(fn, v) for v in data]
    return data


def _payload_form(value: Any) -> Optional[Dict[str, Any]]:
    if isinstance(value, dict):
        return value
    if value:
        return {"raw": value}
    return None


class PlainRecordersMixin:
    # -- content redaction -------------------------------------------------------------------

    def _redact_text(self, text: str) -> str:
        check_type("text", text, str)
        fn = self._content_redact_fn
        if not fn or not text:
            return text
        result = fn(text)
        if result is not None and type(result) is not str:
            raise TypeError(f"Expected str, got {type(result).__name__}")
        return result

    def _redact_dict(self, data: Any) -> Any:
        fn = self._content_redact_fn
        return _redacted(fn if fn else None, data)

    # -- LLM calls ---------------------------------------------------------------------------

    def record_llm_call(
        self,
        *,
        model: str,
        tokens_in: int,
        tokens_out: int,
        cost: float = 0.0,
        task: str = "",
        prompt_preview: str = "",
        response_preview: str = "",
        duration_ms: Optional[int] = None,
        provider: str = "",
        framework: str = "",
        prompt_hash: str = "",
        full_messages: Optional[List[Dict[str, Any]]] = None,
        full_response: Optional[str] = None,
        config: Optional[Dict[str, Any]] = None,
        prompt_variables: Optional[Dict[str, Any]] = None,
        _auto_instrumented: bool = False,
    ) -> None:
        check_type("model", model, str)
        tokens_in = as_int("tokens_in", tokens_in)
        tokens_out = as_int("tokens_out", tokens_out)
        cost = as_float("cost", cost)
        check_type("task", task, str)
        check_type("prompt_preview", prompt_preview, str)
        check_type("response_preview", response_preview, str)
        duration_ms = as_int("duration_ms", duration_ms, none_ok=True)
        check_type("provider", provider, str)
        check_type("framework", framework, str)
        check_type("prompt_hash", prompt_hash, str)
        check_type("full_messages", full_messages, list, none_ok=True)
        check_type("full_response", full_response, str, none_ok=True)
        check_type("config", config, dict, none_ok=True)
        check_type("prompt_variables", prompt_variables, dict, none_ok=True)
        automatic = bool(_auto_instrumented)

        prompt = self._redact_text(prompt_preview)
        response = self._redact_text(response_preview)

        with self._lock:
            # An automatic report leaves a pending match; a manual one that finds it is dropped.
            signature = (model, tokens_in, tokens_out)
            counts = self._auto_recorded_counts
            count = counts.get(signature, 0)
            if automatic:
                counts[signature] = count + 1
            elif count > 0:
                counts[signature] = count - 1
                return
            if cost == 0.0:
                cost = float(estimate_cost(model, tokens_in, tokens_out))
            self._total_tokens_in += tokens_in
            self._total_tokens_out += tokens_out
            self._total_cost += cost
            self._total_llm_calls += 1
            self._step_counter += 1
            position = self._step_counter

            record = {
                "model": model,
                "tokens_in": tokens_in,
                "tokens_out": tokens_out,
                "cost": cost,
                "task": task,
                "prompt_preview": prompt,
                "response_preview": response,
            }
            if prompt_hash:
                record["prompt_hash"] = prompt_hash
            self._llm_calls.append(record)

            if not provider:
                provider = spans._infer_provider(model)
            attributes = {
                "model": model,
                "telvor.llm.model": model,
                "gen_ai.provider.name": provider,
                "tokens_in": tokens_in,
                "tokens_out": tokens_out,
                "telvor.llm.input_tokens": tokens_in,
                "telvor.llm.output_tokens": tokens_out,
                "total_tokens": tokens_in + tokens_out,
                "cost": cost,
                "telvor.llm.cost": cost,
                "task": task if task else None,
                "telvor.context.message_count": self._conversation_message_count,
                "telvor.context.user_turns": self._conversation_user_turns,
                "telvor.context.tokens_used": self._context_tokens_used,
                "telvor.context.utilization_pct": self._context_utilization_pct,
            }
            if framework:
                attributes["telvor.framework"] = framework
            if prompt_hash:
                attributes["telvor.prompt.hash"] = prompt_hash
            if prompt_variables:
                attributes["telvor.prompt.variables"] = prompt_variables
            if config:
                attributes["telvor.llm.config"] = config

            # Read afresh at each call, from the tracing module that is loaded now: an operator
            # may switch full capture during a run. A flag that cannot be read counts as off.
            try:
                from telvor_revuvar.tracing import _capture_content

                capture = bool(_capture_content)
            except Exception:
                capture = False
            input_data: Optional[Dict[str, Any]] = None
            if prompt or (capture and full_messages):
                input_data = {}
                if prompt:
                    input_data["prompt_preview"] = prompt
                if capture and full_messages is not None:
                    input_data["full_messages"] = _safe_json_payload(full_messages)
            output_data: Optional[Dict[str, Any]] = None
            if response or (capture and full_response):
                output_data = {}
                if response:
                    output_data["response_preview"] = response
                if capture and full_response:
                    output_data["full_response"] = _safe_json_payload(full_response)

            self._spans.append(
                {
                    "name": "chat " + model,
                    "kind": "llm",
                    "status": "ok",
                    "duration_ms": duration_ms,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": input_data,
                    "output_data": output_data,
                }
            )

        try:
            try:
                from telvor_revuvar.tracing import _capture_content as capture_content
            except ImportError:
                capture_content = False
            spans.start_llm_span(
                model=model,
                provider_name=provider,
                tokens_in=tokens_in,
                tokens_out=tokens_out,
                cost=cost,
                task=task,
                capture_content=capture_content,
                input_messages=prompt,
                output_messages=response,
            ).end()
        except Exception:
            pass
        if self._log_steps:
            logger.info(
                "LLM call: %s (%s) %d+%d tokens $%.4f%s",
                model,
                provider,
                tokens_in,
                tokens_out,
                cost,
                " task=" + task if task else "",
            )

    # -- tools and retrievals ----------------------------------------------------------------

    def record_tool_call(
        self,
        *,
        name: str,
        input: Any = "",
        output: Any = "",
        duration_ms: Optional[int] = None,
        status: str = "ok",
        tool_type: str = "function",
        error: str = "",
        _skip_otel: bool = False,
        _skip_step: bool = False,
    ) -> None:
        check_type("name", name, str)
        duration_ms = as_int("duration_ms", duration_ms, none_ok=True)
        check_type("status", status, str)
        check_type("tool_type", tool_type, str)
        check_type("error", error, str)
        skip_otel = bool(_skip_otel)
        skip_step = bool(_skip_step)

        input = self._redact_dict(input)
        output = self._redact_dict(output)
        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._tools_used_set.add(name)
            if not skip_step:
                self._steps.append(
                    {
                        "step_name": "tool:" + name,
                        "output": {
                            "_kind": "tool_call", "name": name, "status": status, "error": error
                        },
                        "position": position,
                    }
                )
            attributes = {"tool_type": tool_type}
            if error:
                attributes["error"] = error
            self._spans.append(
                {
                    "name": name,
                    "kind": "tool",
                    "status": status,
                    "duration_ms": duration_ms,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": _payload_form(input),
                    "output_data": _payload_form(output),
                }
            )

        if not skip_otel:
            try:
                span = spans.start_tool_span(tool_name=name, tool_type=tool_type)
                if error:
                    span.set_attribute("error.message", error)
                span.end()
            except Exception:
                pass
        if self._log_tool_calls:
            if status == "error":
                logger.warning("Tool call failed: %s (%s) %s", name, tool_type, error)
            else:
                suffix = f" {duration_ms}ms" if duration_ms else ""
                logger.info("Tool call: %s (%s)%s", name, tool_type, suffix)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_retrieval(
        self,
        *,
        query: str,
        documents: List[Dict[str, Any]],
        source: str = "",
        duration_ms: Optional[int] = None,
        top_k: Optional[int] = None,
        scores: Optional[List[float]] = None,
    ) -> None:
        check_type("query", query, str)
        check_type("documents", documents, list)
        check_type("source", source, str)
        duration_ms = as_int("duration_ms", duration_ms, none_ok=True)
        top_k = as_int("top_k", top_k, none_ok=True)
        check_type("scores", scores, list, none_ok=True)

        label = source if source else "search"
        doc_count = len(documents)
        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": "retrieval:" + label,
                    "output": {"_kind": "retrieval", "query": query, "doc_count": doc_count},
                    "position": position,
                }
            )
            attributes: Dict[str, Any] = {"source": source}
            if source:
                attributes["telvor.retrieval.source"] = source
            if top_k is not None:
                attributes["top_k"] = top_k
            attributes["doc_count"] = doc_count
            attributes["telvor.retrieval.results_count"] = doc_count
            if scores:
                attributes["top_score"] = max(scores)
                attributes["avg_score"] = sum(scores) / len(scores)
            output_data: Dict[str, Any] = {"documents": documents}
            if scores:
                output_data["scores"] = scores
            self._spans.append(
                {
                    "name": "retrieve:" + label,
                    "kind": "retriever",
                    "status": "ok",
                    "duration_ms": duration_ms,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": {"query": query, "top_k": top_k},
                    "output_data": output_data,
                }
            )

        try:
            spans.start_retrieval_span(query=query, source=source).end()
        except Exception:
            pass
        if self._auto_grounding and scores:
            # The grounding recorder stores the scores as grounding data and runs the trigger.
            self.record_grounding(grounding_scores=scores)
            return
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    # -- the agent's own reasoning -----------------------------------------------------------

    def record_decision(
        self,
        *,
        name: str,
        options: List[str],
        chosen: str,
        reasoning: str = "",
        confidence: Optional[float] = None,
        metadata: Optional[Dict[str, Any]] = None,
        instrumentation_type: str = "manual",
    ) -> None:
        check_type("name", name, str)
        check_type("options", options, list)
        check_type("chosen", chosen, str)
        check_type("reasoning", reasoning, str)
        confidence = as_float("confidence", confidence, none_ok=True)
        check_type("metadata", metadata, dict, none_ok=True)
        check_type("instrumentation_type", instrumentation_type, str)

        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": "decision:" + name,
                    "output": {
                        "_kind": "decision", "name": name, "chosen": chosen, "confidence": confidence
                    },
                    "position": position,
                }
            )
            # The caller's metadata goes last and wins on a shared key, which keeps its place.
            attributes: Dict[str, Any] = {"instrumentation_source": instrumentation_type}
            if confidence is not None:
                attributes["confidence"] = confidence
            if metadata:
                attributes.update(metadata)
            self._spans.append(
                {
                    "name": name,
                    "kind": "decision",
                    "status": "ok",
                    "duration_ms": None,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": {"options": options, "reasoning": reasoning},
                    "output_data": {"chosen": chosen, "confidence": confidence},
                }
            )

        try:
            spans.start_decision_span(decision_name=name, options=options, chosen=chosen).end()
        except Exception:
            pass
        with self._lock:
            self._decisions_buffer.append(
                {
                    "decision": name,
                    "explanation": reasoning,
                    "alternatives": options,
                    "confidence": confidence,
                }
            )
        if confidence is not None:
            self.record_score(
                name="decision_confidence:" + name,
                value=round(confidence, 4),
                comment=f"Chose '{chosen}' from {len(options)} options",
            )

    def record_reasoning(
        self,
        *,
        step: str,
        thought: str,
        evidence: Optional[List[str]] = None,
        conclusion: str = "",
    ) -> None:
        check_type("step", step, str)
        check_type("thought", thought, str)
        check_type("evidence", evidence, list, none_ok=True)
        check_type("conclusion", conclusion, str)

        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": "reasoning:" + step,
                    "output": {
                        "_kind": "reasoning", "thought": thought[:200], "conclusion": conclusion
                    },
                    "position": position,
                }
            )
            self._spans.append(
                {
                    "name": step,
                    "kind": "reasoning",
                    "status": "ok",
                    "duration_ms": None,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": {},
                    "input_data": {"thought": thought, "evidence": evidence if evidence else []},
                    "output_data": {"conclusion": conclusion} if conclusion else None,
                }
            )

        try:
            spans.start_reasoning_span(step_name=step).end()
        except Exception:
            pass
        with self._lock:
            self._reasoning_depth += 1

    def record_retry(
        self,
        *,
        attempt: int,
        reason: str,
        strategy: str = "retry",
        original_error: str = "",
        fallback_to: str = "",
        max_attempts: Optional[int] = None,
    ) -> None:
        attempt = as_int("attempt", attempt)
        check_type("reason", reason, str)
        check_type("strategy", strategy, str)
        check_type("original_error", original_error, str)
        check_type("fallback_to", fallback_to, str)
        max_attempts = as_int("max_attempts", max_attempts, none_ok=True)

        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": "retry:" + strategy,
                    "output": {
                        "_kind": "retry",
                        "attempt": attempt,
                        "reason": reason,
                        "strategy": strategy,
                        "fallback_to": fallback_to,
                    },
                    "position": position,
                }
            )
            attributes: Dict[str, Any] = {"attempt": attempt, "strategy": strategy}
            if max_attempts is not None:
                attributes["max_attempts"] = max_attempts
            if fallback_to:
                attributes["fallback_to"] = fallback_to
            self._spans.append(
                {
                    "name": f"{strategy}:{attempt}",
                    "kind": "retry",
                    "status": "error" if original_error else "ok",
                    "duration_ms": None,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": attributes,
                    "input_data": {"reason": reason, "original_error": original_error},
                    "output_data": {"fallback_to": fallback_to} if fallback_to else None,
                }
            )

        try:
            span = spans.start_retry_span(attempt=attempt, strategy=strategy)
            if original_error:
                span.set_attribute("error.message", original_error)
            span.end()
        except Exception:
            pass

    # -- scores ------------------------------------------------------------------------------

    def record_score(
        self, name: str, value: Any, data_type: str = "numeric", comment: str = ""
    ) -> None:
        check_type("name", name, str)
        check_type("data_type", data_type, str)
        check_type("comment", comment, str)
        record: Dict[str, Any] = {"name": name, "data_type": data_type, "comment": comment}
        # The conversions run before the lock: a refused value leaves `_scores` as it was.
        if data_type == "numeric":
            record["numeric_value"] = float(value)
        elif data_type == "boolean":
            yes = bool(value)
            record["numeric_value"] = 1.0 if yes else 0.0
            record["string_value"] = "true" if yes else "false"
        else:
            record["string_value"] = str(value)
        with self._lock:
            self._scores.append(record)

    # -- code executions ---------------------------------------------------------------------

    def record_code_execution(
        self,
        *,
        language: str,
        code: str,
        execution_time: float = 0.0,
        output_size_kb: int = 0,
        output: str = "",
        error: str = "",
        paths: Optional[List[str]] = None,
        packages: Optional[List[str]] = None,
        _skip_otel: bool = False,
    ) -> None:
        check_type("language", language, str)
        check_type("code", code, str)
        execution_time = as_float("execution_time", execution_time)
        output_size_kb = as_int("output_size_kb", output_size_kb)
        check_type("output", output, str)
        check_type("error", error, str)
        check_type("paths", paths, list, none_ok=True)
        check_type("packages", packages, list, none_ok=True)
        skip_otel = bool(_skip_otel)

        execution = {
            "language": language,
            "code": code,
            "execution_time": execution_time,
            "output_size_kb": output_size_kb,
            "paths": paths if paths else [],
            "packages": packages if packages else [],
        }
        if self._code_review_required and self._on_policy_block:
            self._review_code_execution(language, code)
        # Whole milliseconds, truncated; a time that is not finite raises before anything is stored.
        duration_ms = int(execution_time * 1000.0) if execution_time != 0.0 else None
        name = "code_exec:" + language

        with self._lock:
            self._code_executions.append(execution)
            self._step_counter += 1
            position = self._step_counter
            self._steps.append(
                {
                    "step_name": name,
                    "output": {
                        "_kind": "code_execution",
                        "language": language,
                        "code_preview": code[:500],
                        "output_preview": output[:500],
                        "error": error[:500],
                        "packages": packages if packages else [],
                    },
                    "position": position,
                }
            )
            self._spans.append(
                {
                    "name": name,
                    "kind": "tool",
                    "status": "error" if error else "ok",
                    "duration_ms": duration_ms,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": self._current_step_position,
                    "attributes": {
                        "tool_type": "code_execution", "language": language, "code_length": len(code)
                    },
                    "input_data": {
                        "language": language,
                        "code": code[:2000],
                        "packages": packages if packages else [],
                        "paths": paths if paths else [],
                    },
                    "output_data": (
                        {
                            "output": output[:2000] if output else None,
                            "error": error[:500] if error else None,
                            "execution_time": execution_time,
                            "output_size_kb": output_size_kb,
                        }
                        if output or error
                        else None
                    ),
                }
            )

        if not skip_otel:
            try:
                span = spans.start_tool_span(tool_name=name, tool_type="code_execution")
                set_attribute = span.set_attribute
                set_attribute("telvor.code.language", language)
                set_attribute("telvor.code.length", len(code))
                set_attribute("telvor.code.preview", code[:500])
                if output:
                    set_attribute("telvor.code.output_preview", output[:500])
                if error:
                    set_attribute("telvor.code.error", error[:500])
                span.end()
            except Exception:
                pass
        logger.info(
            "Code execution: %s (%d bytes)%s",
            language,
            len(code),
            " | " + error[:100] if error else "",
        )
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def _review_code_execution(self, language: str, code: str) -> None:
        # Looked up at each review: the approval module is not needed by runs without review.
        from telvor_revuvar.approval import handle_policy_block_sync
        from telvor_revuvar.types import PolicyCheckResult

        reason = f"Code execution review required.\nLanguage: {language}\nCode:\n{code[:1000]}"
        policy = PolicyCheckResult(
            action="block",
            reason=reason,
            metadata={"action_type": "code_execution", "language": language},
        )
        review_error = PolicyViolationError(reason, policy)
        # The reviewer may be a human: this waits, on the calling thread, with `_lock` released.
        decision = handle_policy_block_sync(self._on_policy_block, review_error)
        if not decision.approved:
            raise PolicyViolationError(f"Code execution denied by reviewer ({language})")
