"""Controlplane client.

Built with no arguments, the client keeps everything it is sent in memory and
allows every policy check, so agents and examples run without a server.
"""

from __future__ import annotations

import threading
import uuid
from typing import Any, Dict, List, Optional, Tuple

from .types import CompletionResult, PolicyCheckResult, RunInfo


def _kwargs(frame_locals: Dict[str, Any]) -> Dict[str, Any]:
    # Lists are copied: the caller may keep appending to its live buffers.
    return {
        k: (list(v) if isinstance(v, list) else v)
        for k, v in frame_locals.items()
        if k != "self"
    }


class TelvorRevuvarClient:
    """In-memory controlplane client.

    ``calls`` lists every operation as (name, keywords); ``runs`` maps a run id
    to its start and completion keywords and the records sent for it;
    ``events`` holds the events sent.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.calls: List[Tuple[str, Dict[str, Any]]] = []
        self.runs: Dict[str, Dict[str, Any]] = {}
        self.events: List[Dict[str, Any]] = []

    # -- shared implementation -------------------------------------------------

    def _run(self, run_id: str) -> Dict[str, Any]:
        return self.runs.setdefault(
            run_id,
            {
                "workflow_id": "",
                "start": None,
                "completion": None,
                "llm_calls": [],
                "steps": [],
                "spans": [],
                "scores": [],
            },
        )

    def _check_policy(self, op: str, kw: Dict[str, Any]) -> PolicyCheckResult:
        with self._lock:
            self.calls.append((op, kw))
        return PolicyCheckResult(evaluations=[], blocked=False)

    def _start_run(self, op: str, kw: Dict[str, Any]) -> RunInfo:
        info = RunInfo(run_id="run_" + uuid.uuid4().hex, workflow_id="wf_" + uuid.uuid4().hex)
        with self._lock:
            self.calls.append((op, kw))
            run = self._run(info.run_id)
            run["workflow_id"] = info.workflow_id
            run["start"] = kw
        return info

    def _complete_run(self, op: str, kw: Dict[str, Any]) -> CompletionResult:
        with self._lock:
            self.calls.append((op, kw))
            self._run(kw["run_id"])["completion"] = kw
        return CompletionResult(governance_action="allow", governance_reason="")

    def _record(self, op: str, store: str, items_key: str, kw: Dict[str, Any]) -> None:
        with self._lock:
            self.calls.append((op, kw))
            self._run(kw["run_id"])[store].extend(kw[items_key])
        return None

    # -- operations --------------------------------------------------------------

    async def check_policy(
        self,
        *,
        agent_name: str,
        workflow_name: str,
        inputs: Optional[Dict[str, Any]] = None,
        user_id: str = "",
        user_group: str = "",
    ) -> PolicyCheckResult:
        """Pre-execution policy check; always allows."""
        return self._check_policy("check_policy", _kwargs(locals()))

    def check_policy_sync(
        self,
        *,
        agent_name: str,
        workflow_name: str,
        inputs: Optional[Dict[str, Any]] = None,
        user_id: str = "",
        user_group: str = "",
    ) -> PolicyCheckResult:
        """Pre-execution policy check; always allows."""
        return self._check_policy("check_policy_sync", _kwargs(locals()))

    async def start_run(
        self,
        *,
        agent_name: str,
        workflow_name: str,
        inputs: Optional[Dict[str, Any]] = None,
        metadata: Optional[Dict[str, Any]] = None,
        user_id: str = "",
        user_group: str = "",
        session_id: str = "",
        parent_workflow_id: str = "",
        root_workflow_id: str = "",
        pre_execution_evaluations: Optional[List[Dict[str, Any]]] = None,
    ) -> RunInfo:
        """Start a run and return its new run and workflow ids."""
        return self._start_run("start_run", _kwargs(locals()))

    def start_run_sync(
        self,
        *,
        agent_name: str,
        workflow_name: str,
        inputs: Optional[Dict[str, Any]] = None,
        metadata: Optional[Dict[str, Any]] = None,
        user_id: str = "",
        user_group: str = "",
        session_id: str = "",
        parent_workflow_id: str = "",
        root_workflow_id: str = "",
        pre_execution_evaluations: Optional[List[Dict[str, Any]]] = None,
    ) -> RunInfo:
        """Start a run and return its new run and workflow ids."""
        return self._start_run("start_run_sync", _kwargs(locals()))

    async def complete_run(
        self,
        *,
        run_id: str,
        result: Optional[Dict[str, Any]] = None,
        status: str,
        error: str = "",
        error_type: str = "",
        traceback: str = "",
        trace_id: str = "",
        root_span_id: str = "",
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> CompletionResult:
        """Complete a run; the verdict is always "allow"."""
        return self._complete_run("complete_run", _kwargs(locals()))

    def complete_run_sync(
        self,
        *,
        run_id: str,
        result: Optional[Dict[str, Any]] = None,
        status: str,
        error: str = "",
        error_type: str = "",
        traceback: str = "",
        trace_id: str = "",
        root_span_id: str = "",
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> CompletionResult:
        """Complete a run; the verdict is always "allow"."""
        return self._complete_run("complete_run_sync", _kwargs(locals()))

    async def record_llm_calls(
        self,
        *,
        run_id: str,
        calls: List[Dict[str, Any]],
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> None:
        """Store LLM call records; no governance verdict."""
        return self._record("record_llm_calls", "llm_calls", "calls", _kwargs(locals()))

    def record_llm_calls_sync(
        self,
        *,
        run_id: str,
        calls: List[Dict[str, Any]],
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> None:
        """Store LLM call records; no governance verdict."""
        return self._record("record_llm_calls_sync", "llm_calls", "calls", _kwargs(locals()))

    async def record_steps(
        self,
        *,
        run_id: str,
        steps: List[Dict[str, Any]],
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> None:
        """Store step records; no governance verdict."""
        return self._record("record_steps", "steps", "steps", _kwargs(locals()))

    def record_steps_sync(
        self,
        *,
        run_id: str,
        steps: List[Dict[str, Any]],
        conversation_state: Optional[Dict[str, Any]] = None,
    ) -> None:
        """Store step records; no governance verdict."""
        return self._record("record_steps_sync", "steps", "steps", _kwargs(locals()))

    async def record_scores(self, *, run_id: str, scores: List[Dict[str, Any]]) -> None:
        """Store score records."""
        return self._record("record_scores", "scores", "scores", _kwargs(locals()))

    def record_scores_sync(self, *, run_id: str, scores: List[Dict[str, Any]]) -> None:
        """Store score records."""
        return self._record("record_scores_sync", "scores", "scores", _kwargs(locals()))

    async def record_spans(self, *, run_id: str, spans: List[Dict[str, Any]]) -> None:
        """Store span records."""
        return self._record("record_spans", "spans", "spans", _kwargs(locals()))

    def record_spans_sync(self, *, run_id: str, spans: List[Dict[str, Any]]) -> None:
        """Store span records."""
        return self._record("record_spans_sync", "spans", "spans", _kwargs(locals()))

    def record_events_sync(self, *, events: List[Dict[str, Any]]) -> None:
        """Store run events such as approval requests and decisions."""
        kw = _kwargs(locals())
        with self._lock:
            self.calls.append(("record_events_sync", kw))
            self.events.extend(kw["events"])
        return None
