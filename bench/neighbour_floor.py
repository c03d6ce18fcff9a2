"""Only the calls a run makes into other modules, with nothing of the run context's own work.

A run context, native or not, must call the tracing layer, the OpenTelemetry API, the
active-context variable, the logger and the client as the plain-Python context does; this class
makes those same calls with the same arguments and keeps no records. Its cost is the floor under
any implementation, so floor / plain is the best ratio a native context can reach.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Optional

from opentelemetry import context as otel_context
from opentelemetry import trace as otel_trace
from opentelemetry.trace import Status, StatusCode

from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.tracing import flush_tracing, spans

logger = logging.getLogger("telvor_revuvar.context")


class NeighbourCallsOnly:
    """The outside calls of construction, entry, plain steps and exit of an allowed run."""

    def __init__(self, agent_name: str, client: Any = None) -> None:
        self.agent_name = agent_name
        self.client = client
        _current_context.get()  # the parent lookup

    def __enter__(self) -> "NeighbourCallsOnly":
        _current_context.get()  # parent lookup
        _current_context.get()  # lineage
        self.client.check_policy_sync(
            agent_name=self.agent_name, workflow_name="default", inputs=None, user_id="",
            user_group="",
        )
        self._run_info = self.client.start_run_sync(
            agent_name=self.agent_name, workflow_name="default", inputs={}, metadata={},
            user_id="", user_group="", session_id="", parent_workflow_id="", root_workflow_id="",
            pre_execution_evaluations=None,
        )
        self._span = spans.start_agent_span(
            agent_name=self.agent_name, workflow_name="default",
            run_id=self._run_info.run_id, extra_attrs={},
        )
        self._span.get_span_context()
        self._otel_token = otel_context.attach(otel_trace.set_span_in_context(self._span))
        self._context_token = _current_context.set(self)
        logger.info("Agent execution started: %s.%s (run_id=%s)", self.agent_name, "default", "")
        return self

    def record_step(self, step_name: str, output: Optional[Dict[str, Any]] = None) -> None:
        spans.start_step_span(step_name=step_name, position=0).end()
        logger.info("Step: %s", step_name)

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        logger.info("Agent execution completed: %s.%s", self.agent_name, "default")
        flush_tracing(timeout_millis=5000)
        self._span.set_status(Status(StatusCode.OK))
        self._span.end()
        otel_context.detach(self._otel_token)
        _current_context.reset(self._context_token)
        run_id = self._run_info.run_id
        self.client.record_steps_sync(run_id=run_id, steps=[])
        self.client.record_spans_sync(run_id=run_id, spans=[])
        self.client.complete_run_sync(
            run_id=run_id, result={}, status="success", error="", error_type="", traceback="",
            trace_id="", root_span_id="", conversation_state=None,
        )
        return False
