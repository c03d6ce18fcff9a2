"""The run context's synchronous run, written in plain Python, as the yardstick for the native one.

It does the work every implementation of a run must do: the same records, the same lock, the
same span starters, tracing calls, log calls and client calls, in the same order. It covers what
a benchmark run reaches (construction, entry, plain steps, exit, with or without a parent); the
paths an allowed run never takes (a blocked entry, redaction, mid-execution governance, print
capture output) stop with NotImplementedError rather than pretend.
"""

from __future__ import annotations

import builtins
import logging
import threading
import time
import traceback
from typing import Any, Dict, List, Optional, Tuple

from telvor_revuvar.client import TelvorRevuvarClient
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.tracing import spans
from telvor_revuvar.tracing._compat import _HAS_OTEL, NoOpSpan
from telvor_revuvar.tracing.attributes import TelvorAttributes

from plain_args import as_int as _as_int
from plain_args import check_type as _check_type
from plain_recorders import PlainRecordersMixin
from plain_signals import PlainSignalsMixin

logger = logging.getLogger("telvor_revuvar.context")

_original_print = builtins.print


def _capturing_print(*args: Any, **kwargs: Any) -> None:
    raise NotImplementedError("print capture is not part of the benchmarked run")


class PlainContext(PlainRecordersMixin, PlainSignalsMixin):
    """One agent run: construction, `with` entry, plain steps and exit."""

    _LOG_LEVEL_MAP = {
        "DEBUG": logging.DEBUG,
        "INFO": logging.INFO,
        "WARNING": logging.WARNING,
        "ERROR": logging.ERROR,
        "CRITICAL": logging.CRITICAL,
    }
    _PLACEHOLDER_ID_PREFIXES = ("hit_", "match_", "row_", "result_")
    _FRAMEWORK_ATTR_PREFIXES = (
        "telvor.langchain.",
        "telvor.crewai.",
        "telvor.autogen.",
        "telvor.agno.",
        "telvor.langroid.",
        "telvor.composio.",
        "telvor.camel.",
        "telvor.pydanticai.",
        "telvor.smolagents.",
        "telvor.letta.",
    )

    # -- construction ------------------------------------------------------------------------

    def __init__(
        self,
        agent_name: str,
        workflow_name: str = "default",
        inputs: Optional[Dict[str, Any]] = None,
        metadata: Optional[Dict[str, Any]] = None,
        client: Any = None,
        enforce_policy: bool = True,
        session_id: str = "",
        user_id: str = "",
        user_group: str = "",
        mid_execution_governance: bool = False,
        auto_grounding: bool = False,
        on_policy_block: Any = None,
    ) -> None:
        _check_type("agent_name", agent_name, str)
        _check_type("workflow_name", workflow_name, str)
        _check_type("inputs", inputs, dict, none_ok=True)
        _check_type("metadata", metadata, dict, none_ok=True)
        _check_type("session_id", session_id, str)
        _check_type("user_id", user_id, str)
        _check_type("user_group", user_group, str)

        self.agent_name = agent_name
        self.workflow_name = workflow_name
        self.inputs = inputs if inputs else {}
        self.metadata = metadata if metadata else {}
        self.enforce_policy = bool(enforce_policy)
        self._mid_execution_governance = bool(mid_execution_governance)
        self._auto_grounding = bool(auto_grounding)

        parent = self._get_parent_ctx()
        if client:
            self.client = client
        elif parent and parent.client:
            self.client = parent.client
        else:
            self.client = TelvorRevuvarClient()
        self.session_id = session_id if session_id else (parent.session_id if parent else "")
        self.user_id = user_id if user_id else (parent.user_id if parent else "")
        self.user_group = user_group if user_group else (parent.user_group if parent else "")
        if on_policy_block is not None:
            self._on_policy_block = on_policy_block
        elif parent and getattr(parent, "_on_policy_block", None):
            self._on_policy_block = parent._on_policy_block
        else:
            try:
                from telvor_revuvar._init import get_default_on_policy_block

                self._on_policy_block = get_default_on_policy_block()
            except Exception:
                self._on_policy_block = None

        self._run_info: Any = None
        self._llm_calls: List[Dict[str, Any]] = []
        self._steps: List[Dict[str, Any]] = []
        self._spans: List[Dict[str, Any]] = []
        self._otel_spans: List[Dict[str, Any]] = []
        self._governance_spans: List[Dict[str, Any]] = []
        self._result: Dict[str, Any] = {}
        self._step_counter = 0
        self._span: Any = None
        self._otel_token: Any = None
        self._otel_trace_id = ""
        self._otel_span_id = ""
        self._context_start_ms = 0.0
        self._context_start_wall_ms = 0.0
        self._current_step_position: Optional[int] = None
        self._tags: Dict[str, str] = {}
        self._metadata_kv: Dict[str, Any] = {}
        self._scores: List[Dict[str, Any]] = []
        self._governance_blocked = False
        self._governance_reason = ""
        self._content_redacted = False
        self._content_redact_fn: Any = None
        self._context_token: Any = None
        self._root_workflow_id = ""
        self._parent_ctx_ref: Any = None
        self._total_tokens_in = 0
        self._total_tokens_out = 0
        self._total_cost = 0.0
        self._total_llm_calls = 0
        self._auto_recorded_counts: Dict[Tuple[str, int, int], int] = {}
        self._detected_integrations: Dict[str, str] = {}
        self._lock = threading.Lock()
        self._conversation_user_turns = 0
        self._conversation_message_count = 0
        self._conversation_assistant_turns = 0
        self._conversation_tool_results = 0
        self._context_tokens_used = 0
        self._context_utilization_pct = 0.0
        self._system_prompt_hash = ""
        self._last_user_msg_hash = ""
        self._last_agent_resp_hash = ""
        self._log_min_level = logging.INFO
        self._log_max_entries = 500
        self._log_capture_stdout = False
        self._log_inputs = True
        self._log_outputs = True
        self._log_steps = True
        self._log_tool_calls = True
        self._log_entry_count = 0
        self._stdout_capture: Any = None
        self._tools_used_set: set = set()
        self._code_executions: List[Dict[str, Any]] = []
        self._code_review_required = False
        self._communications: List[Dict[str, Any]] = []
        self._data_accesses: List[Dict[str, Any]] = []
        self._network_requests: List[str] = []
        self._scope_impacts: Dict[str, Any] = {
            "records_modified": 0,
            "records_deleted": 0,
            "files_changed": 0,
            "transaction_total": 0.0,
            "api_writes": 0,
        }
        self._grounding_data: List[Dict[str, Any]] = []
        self._retrieval_results: List[Dict[str, Any]] = []
        self._decisions_buffer: List[Dict[str, Any]] = []
        self._reasoning_depth = 0
        self._bias_flags: List[str] = []
        self._delegations: List[Dict[str, Any]] = []
        self._delegation_depth = 0
        self._concurrent_delegates = 0
        self._is_delegate = False
        self._parent_agent = ""
        self._privacy_context: Dict[str, Any] = {}
        self._intermediate_outputs: List[str] = []
        self._output_text = ""
        self._memory_state: Dict[str, Any] = {}
        self._memory_writes: List[Dict[str, Any]] = []

    @staticmethod
    def _get_parent_ctx() -> Any:
        try:
            from telvor_revuvar.instrumentors._context_var import _current_context

            return _current_context.get()
        except Exception:
            return None

    def _elapsed_ms(self) -> int:
        if self._context_start_ms == 0.0:
            return 0
        return int(time.monotonic() * 1000 - self._context_start_ms)

    @property
    def run_id(self) -> str:
        return self._run_info.run_id if self._run_info else ""

    def set_result(self, result: Dict[str, Any]) -> None:
        _check_type("result", result, dict)
        self._result = result

    # -- active context and lineage ----------------------------------------------------------

    def _activate_context_var(self) -> None:
        try:
            from telvor_revuvar.instrumentors._context_var import _current_context

            self._context_token = _current_context.set(self)
        except Exception:
            pass

    def _clear_context_var(self) -> None:
        if self._context_token is None:
            return
        try:
            from telvor_revuvar.instrumentors._context_var import _current_context

            _current_context.reset(self._context_token)
        except Exception:
            pass
        self._context_token = None

    def _detect_parent_context(self) -> Tuple[str, str]:
        parent_workflow_id = ""
        root_workflow_id = ""
        try:
            from telvor_revuvar.instrumentors._context_var import _current_context

            active = _current_context.get()
            if active is not None and active._run_info:
                parent_workflow_id = active._run_info.workflow_id
                root_workflow_id = getattr(active, "_root_workflow_id", "") or parent_workflow_id
        except Exception:
            pass
        return parent_workflow_id, root_workflow_id

    # -- entry -------------------------------------------------------------------------------

    def __enter__(self) -> "PlainContext":
        try:
            from telvor_revuvar.instrumentors._context_var import _current_context

            self._parent_ctx_ref = _current_context.get()
        except Exception:
            self._parent_ctx_ref = None
        parent_workflow_id, root_workflow_id = self._detect_parent_context()
        if self._parent_ctx_ref is not None:
            self._parent_ctx_ref.record_delegation(
                delegate=self.agent_name, depth=self._parent_ctx_ref._delegation_depth + 1
            )

        self._pre_execution_evaluations: List[Dict[str, Any]] = []
        if self.enforce_policy:
            policy = self.client.check_policy_sync(
                agent_name=self.agent_name,
                workflow_name=self.workflow_name,
                inputs=self.inputs if self.inputs else None,
                user_id=self.user_id,
                user_group=self.user_group,
            )
            self._pre_execution_evaluations = policy.evaluations if policy.evaluations else []
            if policy.blocked:
                raise NotImplementedError("a blocked entry is not part of the benchmarked run")
            if policy.should_redact and policy.redacted_inputs:
                raise NotImplementedError("redaction is not part of the benchmarked run")

        self._apply_audit_log_config()
        self._apply_code_execution_config()
        self._run_info = self.client.start_run_sync(
            **self._start_run_kwargs(parent_workflow_id, root_workflow_id)
        )
        self._post_start_run(root_workflow_id)

        self._create_otel_span()
        self._activate_context_var()
        self._emit_governance_otel_spans()

        self._context_start_ms = time.monotonic() * 1000
        self._context_start_wall_ms = time.time() * 1000
        if self._log_capture_stdout:
            self._attach_stdout_capture()
        if self._log_inputs:
            logger.info(
                "Agent execution started: %s.%s (run_id=%s)",
                self.agent_name,
                self.workflow_name,
                self._run_info.run_id if self._run_info else "?",
            )
        return self

    def _start_run_kwargs(self, parent_workflow_id: str, root_workflow_id: str) -> Dict[str, Any]:
        _check_type("parent_workflow_id", parent_workflow_id, str)
        _check_type("root_workflow_id", root_workflow_id, str)
        return {
            "agent_name": self.agent_name,
            "workflow_name": self.workflow_name,
            "inputs": self.inputs,
            "metadata": self.metadata,
            "user_id": self.user_id,
            "user_group": self.user_group,
            "session_id": self.session_id,
            "parent_workflow_id": parent_workflow_id,
            "root_workflow_id": root_workflow_id,
            "pre_execution_evaluations": (
                self._pre_execution_evaluations if self._pre_execution_evaluations else None
            ),
        }

    def _post_start_run(self, root_workflow_id: str) -> None:
        _check_type("root_workflow_id", root_workflow_id, str)
        if root_workflow_id:
            self._root_workflow_id = root_workflow_id
        elif self._run_info:
            self._root_workflow_id = self._run_info.workflow_id
        else:
            self._root_workflow_id = ""
        if self._run_info and not self._run_info.run_id:
            logger.warning(
                "start_run returned empty run_id for agent=%s — the controlplane may be down "
                "or returned an error. Telemetry for this run will be dropped.",
                self.agent_name,
            )

    # -- audit and code-execution settings ---------------------------------------------------

    def _apply_audit_log_config(self) -> None:
        for ev in self._pre_execution_evaluations:
            if ev.get("category") != "audit":
                continue
            meta = ev.get("metadata", {})
            log_config = meta.get("log_config", {})
            if log_config:
                level_str = log_config.get("min_log_level", "INFO").upper()
                self._log_min_level = self._LOG_LEVEL_MAP.get(level_str, logging.INFO)
                self._log_max_entries = log_config.get("max_log_entries", 500)
                self._log_capture_stdout = log_config.get("capture_stdout", False)
            audit_rules = meta.get("audit_rules", {})
            if audit_rules:
                self._log_inputs = audit_rules.get("log_inputs", True)
                self._log_outputs = audit_rules.get("log_outputs", True)
                self._log_steps = audit_rules.get("log_steps", True)
                self._log_tool_calls = audit_rules.get("log_tool_calls", True)

    def _apply_code_execution_config(self) -> None:
        for ev in self._pre_execution_evaluations:
            if ev.get("category") == "code-execution":
                if ev.get("metadata", {}).get("require_review", False):
                    self._code_review_required = True

    # -- agent span and governance spans -----------------------------------------------------

    def _has_real_span(self) -> bool:
        return bool(self._span) and not isinstance(self._span, NoOpSpan)

    def _create_otel_span(self) -> None:
        try:
            extra_attrs: Dict[str, Any] = {}
            if self.session_id:
                extra_attrs[TelvorAttributes.SESSION_ID] = self.session_id
            if self.user_id:
                extra_attrs[TelvorAttributes.USER_ID] = self.user_id
            if self.user_group:
                extra_attrs[TelvorAttributes.USER_GROUP] = self.user_group
            self._span = spans.start_agent_span(
                agent_name=self.agent_name,
                workflow_name=self.workflow_name,
                run_id=self._run_info.run_id if self._run_info else "",
                extra_attrs=extra_attrs,
            )
        except Exception:
            self._span = NoOpSpan()
        self._otel_trace_id, self._otel_span_id = self._extract_otel_trace_context()
        if _HAS_OTEL and self._has_real_span():
            try:
                from opentelemetry import context as otel_context
                from opentelemetry import trace as otel_trace

                self._otel_token = otel_context.attach(otel_trace.set_span_in_context(self._span))
            except Exception:
                pass

    def _extract_otel_trace_context(self) -> Tuple[str, str]:
        if not _HAS_OTEL or not self._has_real_span():
            return "", ""
        try:
            span_context = self._span.get_span_context()
            if span_context and span_context.trace_id:
                return format(span_context.trace_id, "032x"), format(span_context.span_id, "016x")
        except Exception:
            pass
        return "", ""

    def _end_otel_span(self, exc_type: Any, exc_val: Any) -> None:
        if not self._has_real_span():
            return
        try:
            if _HAS_OTEL:
                from opentelemetry.trace import Status, StatusCode

                policy_block = bool(exc_type) and issubclass(exc_type, PolicyViolationError)
                if exc_type and not policy_block:
                    self._span.set_status(Status(StatusCode.ERROR, str(exc_val)))
                    self._span.record_exception(exc_val)
                    from telvor_revuvar.utils.exception_attrs import set_exception_attrs

                    set_exception_attrs(self._span, exc_val, escaped=True)
                else:
                    self._span.set_status(Status(StatusCode.OK))
            self._span.end()
        except Exception:
            pass

    def _detach_otel_context(self) -> None:
        if self._otel_token is None:
            return
        try:
            from opentelemetry import context as otel_context

            otel_context.detach(self._otel_token)
        except Exception:
            pass
        self._otel_token = None

    def _emit_governance_otel_spans(self) -> None:
        for ev in self._pre_execution_evaluations:
            action = ev.get("action", "allow")
            if action == "allow":
                continue
            try:
                span = spans.start_governance_span(
                    policy_name=ev.get("policy_name", "unknown"),
                    action=action,
                    category=ev.get("category", ""),
                )
                reason = ev.get("reason", "")
                if reason:
                    span.set_attribute("telvor.policy.reason", reason)
                span.end()
            except Exception:
                pass

    # -- print capture -----------------------------------------------------------------------

    def _attach_stdout_capture(self) -> None:
        if builtins.print is _capturing_print:
            return
        self._stdout_capture = True
        builtins.print = _capturing_print

    def _detach_stdout_capture(self) -> None:
        if self._stdout_capture is not True:
            return
        if builtins.print is _capturing_print:
            builtins.print = _original_print
        self._stdout_capture = None

    # -- recording ---------------------------------------------------------------------------

    def record_step(self, step_name: str, output: Optional[Dict[str, Any]] = None) -> None:
        _check_type("step_name", step_name, str)
        _check_type("output", output, dict, none_ok=True)
        with self._lock:
            self._step_counter += 1
            position = self._step_counter
            self._current_step_position = position
            self._steps.append(
                {"step_name": step_name, "output": output if output else {}, "position": position}
            )
            self._spans.append(
                {
                    "name": step_name,
                    "kind": "chain",
                    "status": "ok",
                    "duration_ms": None,
                    "position": position,
                    "start_offset_ms": self._elapsed_ms(),
                    "parent_position": None,
                    "attributes": {},
                    "input_data": None,
                    "output_data": output if output else None,
                }
            )
        try:
            spans.start_step_span(step_name=step_name, position=position).end()
        except Exception:
            pass
        if self._log_steps:
            logger.info("Step: %s", step_name)
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def record_delegation(
        self,
        *,
        delegate: str,
        depth: int = 1,
        approved: bool = True,
        policies_inherited: bool = True,
    ) -> None:
        _check_type("delegate", delegate, str)
        depth = _as_int("depth", depth)
        with self._lock:
            self._delegations.append(
                {
                    "delegate": delegate,
                    "depth": depth,
                    "approved": bool(approved),
                    "policies_inherited": bool(policies_inherited),
                }
            )
            if depth > self._delegation_depth:
                self._delegation_depth = depth
            self._concurrent_delegates = len(self._delegations)
            self._step_counter += 1
            self._steps.append(
                {
                    "step_name": "delegate:" + delegate,
                    "output": {"_kind": "delegation", "delegate": delegate, "depth": depth},
                    "position": self._step_counter,
                }
            )
        if self._mid_execution_governance and self._run_info:
            self._flush_and_check_governance()

    def _flush_and_check_governance(self) -> None:
        raise NotImplementedError("mid-execution governance is not part of the benchmarked run")

    # -- conversation state ------------------------------------------------------------------

    def _build_conversation_state(self) -> Optional[Dict[str, Any]]:
        conversation = self._conversation_user_turns > 0 or self._conversation_message_count > 0
        scope = any(self._scope_impacts.values())
        reasoning = bool(self._decisions_buffer) or self._reasoning_depth > 0 or bool(self._bias_flags)
        delegation = bool(self._delegations) or bool(self._is_delegate)
        identity = bool(self._intermediate_outputs) or bool(self._output_text)
        memory = bool(self._memory_state) or bool(self._memory_writes)
        if not (
            conversation
            or self._code_executions
            or self._communications
            or self._data_accesses
            or self._network_requests
            or scope
            or self._grounding_data
            or self._retrieval_results
            or reasoning
            or delegation
            or self._privacy_context
            or identity
            or memory
            or self._tools_used_set
        ):
            return None

        state: Dict[str, Any] = {}
        if conversation:
            state["user_turns"] = self._conversation_user_turns
            state["message_count"] = self._conversation_message_count
            state["assistant_turns"] = self._conversation_assistant_turns
            state["tool_results"] = self._conversation_tool_results
            state["tokens_in_context"] = self._context_tokens_used
            state["context_utilization_pct"] = round(self._context_utilization_pct, 1)
            state["system_prompt_hash"] = self._system_prompt_hash
        if self._code_executions:
            state["code_executions"] = self._code_executions
        if self._communications:
            state["communications"] = self._communications
        if self._data_accesses:
            state["data_accesses"] = self._data_accesses
        if self._network_requests:
            state["network_requests"] = self._network_requests
        if scope:
            state["scope_impacts"] = self._scope_impacts
        if self._grounding_data:
            state["grounding_data"] = self._grounding_data
        if self._retrieval_results:
            state["retrieval_results"] = self._retrieval_results
        if reasoning:
            state["reasoning_data"] = {
                "decisions": self._decisions_buffer,
                "reasoning_depth": self._reasoning_depth,
                "bias_flags": self._bias_flags,
            }
        if delegation:
            state["delegation_data"] = {
                "delegations": self._delegations,
                "delegation_depth": self._delegation_depth,
                "concurrent_delegates": self._concurrent_delegates,
                "is_delegate": self._is_delegate,
                "parent_agent": self._parent_agent,
            }
        if self._privacy_context:
            state["privacy_context"] = self._privacy_context
        if identity:
            state["identity_context"] = {
                "intermediate_outputs": self._intermediate_outputs,
                "output_text": self._output_text,
            }
        if memory:
            memory_state = dict(self._memory_state)
            if self._memory_writes:
                memory_state["memory_writes"] = self._memory_writes
            state["memory_state"] = memory_state
        if self._tools_used_set:
            state["tools_used"] = list(self._tools_used_set)
        return state

    # -- exit --------------------------------------------------------------------------------

    def _determine_exit_status(
        self, exc_type: Any, exc_val: Any, exc_tb: Any = None
    ) -> Tuple[str, str, str, str]:
        blocked = self._governance_blocked
        if blocked and not exc_type:
            return "blocked", self._governance_reason, "PolicyViolationError", ""
        if exc_type and issubclass(exc_type, PolicyViolationError):
            return "blocked", str(exc_val) if exc_val else "Policy violation", "PolicyViolationError", ""
        status = "error" if exc_type else "success"
        error = str(exc_val) if exc_val else ""
        error_type = exc_type.__name__ if exc_type else ""
        tb_str = ""
        if exc_type and exc_val and exc_tb:
            try:
                tb_str = "".join(traceback.format_exception(exc_type, exc_val, exc_tb))
            except Exception:
                pass
        return status, error, error_type, tb_str

    def _restore_process_state(self, exc_type: Any, exc_val: Any) -> None:
        # When exit cannot even say how the run ended, it still gives back what entry took from
        # the whole process; each step runs even when one before it fails.
        for name, args in (
            ("_detach_stdout_capture", ()),
            ("_end_otel_span", (exc_type, exc_val)),
            ("_detach_otel_context", ()),
            ("_clear_context_var", ()),
        ):
            try:
                getattr(self, name)(*args)
            except Exception:
                logger.warning(
                    "Failed to restore process state at exit for agent=%s",
                    self.agent_name,
                    exc_info=True,
                )

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        try:
            status, error, error_type, tb_str = self._determine_exit_status(
                exc_type, exc_val, exc_tb
            )
            elapsed = self._elapsed_ms()
            if self._log_outputs:
                seconds = (elapsed if elapsed else 0) / 1000
                if exc_type and issubclass(exc_type, PolicyViolationError):
                    logger.info(
                        "Agent execution blocked by policy: %s.%s (%s) [%.1fs]",
                        self.agent_name, self.workflow_name, error, seconds,
                    )
                elif exc_type:
                    logger.error(
                        "Agent execution failed: %s.%s (%s: %s) [%.1fs]",
                        self.agent_name, self.workflow_name, error_type, error, seconds,
                    )
                else:
                    logger.info(
                        "Agent execution completed: %s.%s [%.1fs, %d LLM calls, %d tokens, $%.4f]",
                        self.agent_name,
                        self.workflow_name,
                        seconds,
                        self._total_llm_calls,
                        self._total_tokens_in + self._total_tokens_out,
                        self._total_cost,
                    )
        except BaseException:
            self._restore_process_state(exc_type, exc_val)
            raise
        self._detach_stdout_capture()
        try:
            from telvor_revuvar.tracing import flush_tracing

            flush_tracing(timeout_millis=5000)
        except Exception:
            pass
        self._end_otel_span(exc_type, exc_val)
        self._detach_otel_context()
        self._clear_context_var()

        if not self._run_info or not self._run_info.run_id:
            return False

        complete_result = None
        try:
            if self._llm_calls:
                self.client.record_llm_calls_sync(
                    run_id=self._run_info.run_id, calls=self._llm_calls
                )
            if self._steps:
                self.client.record_steps_sync(run_id=self._run_info.run_id, steps=self._steps)
            if self._scores:
                self.client.record_scores_sync(run_id=self._run_info.run_id, scores=self._scores)
            self._merge_otel_spans()
            self._deduplicate_retrieval_spans()
            is_policy_block = bool(exc_type) and issubclass(exc_type, PolicyViolationError)
            is_real_error = bool(exc_type) and not is_policy_block
            self._spans.insert(0, self._root_span_record(is_real_error, error, error_type, tb_str))
            self.client.record_spans_sync(run_id=self._run_info.run_id, spans=self._spans)
            complete_result = self.client.complete_run_sync(
                run_id=self._run_info.run_id,
                result=self._result,
                status=status,
                error=error,
                error_type=error_type,
                traceback=tb_str,
                trace_id=self._otel_trace_id,
                root_span_id=self._otel_span_id,
                conversation_state=self._build_conversation_state(),
            )
        except PolicyViolationError:
            raise
        except Exception as exc:
            logger.warning("Failed to flush revuvar context: " + str(exc))

        try:
            self._inject_summary_into_parent(status)
        except Exception:
            logger.debug(
                "Failed to inject summary into parent for agent=%s", self.agent_name, exc_info=True
            )

        if (
            complete_result
            and not exc_type
            and self.enforce_policy
            and complete_result.governance_action == "block"
        ):
            raise PolicyViolationError(complete_result.governance_reason)
        return False

    def _root_span_record(
        self, is_real_error: bool, error: str, error_type: str, tb_str: str
    ) -> Dict[str, Any]:
        root_attrs: Dict[str, Any] = {
            "agent_name": self.agent_name,
            "workflow_name": self.workflow_name,
        }
        if self._detected_integrations:
            root_attrs["telvor.integrations"] = self._detected_integrations
        root_span: Dict[str, Any] = {
            "name": self.agent_name + "." + self.workflow_name,
            "kind": "agent",
            "status": "error" if is_real_error else "ok",
            "duration_ms": self._elapsed_ms(),
            "position": 0,
            "start_offset_ms": 0,
            "parent_position": None,
            "attributes": root_attrs,
            "input_data": self.inputs if self.inputs else None,
            "output_data": self._result if self._result else None,
        }
        if is_real_error:
            root_attrs["error.type"] = error_type
            root_attrs["error.message"] = error
            root_span["events"] = [
                {
                    "name": "exception",
                    "attributes": {
                        "exception.type": error_type,
                        "exception.message": error,
                        "exception.stacktrace": tb_str,
                    },
                }
            ]
        return root_span

    def _inject_summary_into_parent(self, status: str) -> None:
        _check_type("status", status, str)
        parent = self._parent_ctx_ref
        if not parent or not parent._run_info:
            return
        start_offset = 0
        if parent._context_start_ms and self._context_start_ms:
            start_offset = max(int(self._context_start_ms - parent._context_start_ms), 0)
        with parent._lock:
            parent._step_counter += 1
            parent._spans.append(
                {
                    "name": self.agent_name + "." + self.workflow_name,
                    "kind": "agent",
                    "status": "error" if status == "error" else "ok",
                    "duration_ms": self._elapsed_ms(),
                    "position": parent._step_counter,
                    "start_offset_ms": start_offset,
                    "parent_position": parent._current_step_position,
                    "attributes": {
                        "agent_name": self.agent_name,
                        "workflow_name": self.workflow_name,
                        "child_run_id": self.run_id,
                        "tokens_in": self._total_tokens_in,
                        "tokens_out": self._total_tokens_out,
                        "total_tokens": self._total_tokens_in + self._total_tokens_out,
                        "cost": round(self._total_cost, 6),
                        "llm_calls": self._total_llm_calls,
                    },
                    "input_data": self.inputs if self.inputs else None,
                    "output_data": self._result if self._result else None,
                }
            )
            parent._total_tokens_in += self._total_tokens_in
            parent._total_tokens_out += self._total_tokens_out
            parent._total_cost += self._total_cost
            parent._total_llm_calls += self._total_llm_calls

    # -- captured span merge and placeholder retrieval removal -------------------------------

    def _merge_otel_spans(self) -> None:
        if not self._otel_spans:
            return
        with self._lock:
            spans_snapshot = list(self._spans)
            otel_snapshot = list(self._otel_spans)
        self._merge_snapshots(spans_snapshot, otel_snapshot)

    def _merge_otel_spans_holding_lock(self) -> None:
        # The flush merges while it holds `_lock`, which is not reentrant.
        if not self._otel_spans:
            return
        self._merge_snapshots(list(self._spans), list(self._otel_spans))

    def _merge_snapshots(
        self, spans_snapshot: List[Dict[str, Any]], otel_snapshot: List[Dict[str, Any]]
    ) -> None:
        existing_llm_models = set()
        existing_retrieval_sources = set()
        for record in spans_snapshot:
            kind = record.get("kind")
            if kind == "llm":
                model = (record.get("attributes") or {}).get("model", "")
                if model:
                    existing_llm_models.add(model)
            elif kind == "retriever":
                source = (record.get("attributes") or {}).get("retrieval.source", "")
                if source:
                    existing_retrieval_sources.add(source)

        run_started_at_wall_ms = self._context_start_wall_ms
        otel_id_to_position: Dict[str, int] = {}
        merged_entries: List[Tuple[Dict[str, Any], Dict[str, Any]]] = []
        for captured in otel_snapshot:
            kind = captured.get("kind", "chain")
            if kind in ("governance", "agent"):
                continue
            if kind == "llm":
                model = (captured.get("attributes") or {}).get("model", "")
                if model and model in existing_llm_models:
                    self._enrich_manual_span(model, captured)
                    continue
            if kind == "retriever" and existing_retrieval_sources:
                source = (captured.get("attributes") or {}).get("retrieval.source", "")
                if source and source in existing_retrieval_sources:
                    continue
            start_ns = captured.get("_otel_start_ns", 0)
            duration_ms = captured.get("duration_ms")
            if start_ns and run_started_at_wall_ms:
                offset = max(int(start_ns / 1_000_000 - run_started_at_wall_ms), 0)
            else:
                offset = self._elapsed_ms()
            self._step_counter += 1
            position = self._step_counter
            merged = {
                "name": captured.get("name", "otel-span"),
                "kind": kind,
                "status": captured.get("status", "ok"),
                "duration_ms": duration_ms,
                "position": position,
                "start_offset_ms": offset,
                "parent_position": self._current_step_position,
                "attributes": captured["attributes"] if "attributes" in captured else {},
                "input_data": captured.get("input_data"),
                "output_data": captured.get("output_data"),
            }
            span_id = captured.get("_otel_span_id", "")
            if span_id:
                otel_id_to_position[span_id] = position
            merged_entries.append((captured, merged))

        otel_id_to_name = {
            captured["_otel_span_id"]: merged["name"]
            for captured, merged in merged_entries
            if captured.get("_otel_span_id", "")
        }
        for captured, merged in merged_entries:
            parent_id = captured.get("_otel_parent_id", "")
            if parent_id and parent_id in otel_id_to_position:
                parent_name = otel_id_to_name.get(parent_id, "")
                if parent_name and parent_name == merged["name"]:
                    continue
                merged["parent_position"] = otel_id_to_position[parent_id]
            self._spans.append(merged)

    def _enrich_manual_span(self, model: str, otel_span: Dict[str, Any]) -> None:
        _check_type("model", model, str)
        _check_type("otel_span", otel_span, dict)
        otel_attrs = otel_span["attributes"] if "attributes" in otel_span else {}
        for record in self._spans:
            if record["kind"] != "llm":
                continue
            s_attrs = record.get("attributes") or {}
            if s_attrs.get("model") != model:
                continue
            for key in ("finish_reasons", "response_model", "system"):
                if key in otel_attrs and key not in s_attrs:
                    s_attrs[key] = otel_attrs[key]
            for key, value in otel_attrs.items():
                if key.startswith(self._FRAMEWORK_ATTR_PREFIXES) and key not in s_attrs:
                    s_attrs[key] = value
            if not record.get("duration_ms") and otel_span.get("duration_ms"):
                record["duration_ms"] = otel_span["duration_ms"]
            return

    @staticmethod
    def _is_placeholder_retrieval(span: Dict[str, Any]) -> bool:
        _check_type("span", span, dict)
        documents = (span.get("output_data") or {}).get("documents", [])
        if not documents:
            return True
        for doc in documents:
            if not isinstance(doc, dict):
                continue
            doc_id = doc.get("id")
            if set(doc.keys()) == {"id"} and isinstance(doc_id, str):
                if doc_id.startswith(PlainContext._PLACEHOLDER_ID_PREFIXES):
                    continue
            return False
        return True

    def _deduplicate_retrieval_spans(self) -> None:
        by_source: Dict[Any, List[int]] = {}
        for index, record in enumerate(self._spans):
            if record.get("kind") != "retriever":
                continue
            attrs = record.get("attributes") or {}
            source = attrs.get("telvor.retrieval.source") or attrs.get("source", "")
            if source:
                by_source.setdefault(source, []).append(index)

        to_remove = set()
        for indices in by_source.values():
            if len(indices) < 2:
                continue
            real, placeholder = [], []
            for index in indices:
                target = placeholder if self._is_placeholder_retrieval(self._spans[index]) else real
                target.append(index)
            if real and placeholder:
                to_remove.update(placeholder)
        if not to_remove:
            return
        self._spans = [r for i, r in enumerate(self._spans) if i not in to_remove]
