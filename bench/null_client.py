"""A controlplane client that does nothing, so that a benchmark measures the run context alone.

Every operation takes the keywords the run context passes and answers with the default a real
controlplane gives for an allowed run. The answers are shared constants: neither run context
changes them, and building fresh ones would only add the client's cost to both sides.
"""

from __future__ import annotations

from typing import Any

from telvor_revuvar.types import CompletionResult, PolicyCheckResult, RunInfo

_ALLOWED = PolicyCheckResult()
_RUN = RunInfo(run_id="run-bench", workflow_id="wf-bench")
_COMPLETED = CompletionResult()


class NullClient:
    """Both forms of every client operation, each returning at once."""

    def check_policy_sync(self, **_: Any) -> PolicyCheckResult:
        return _ALLOWED

    def start_run_sync(self, **_: Any) -> RunInfo:
        return _RUN

    def complete_run_sync(self, **_: Any) -> CompletionResult:
        return _COMPLETED

    def record_llm_calls_sync(self, **_: Any) -> None:
        return None

    def record_steps_sync(self, **_: Any) -> None:
        return None

    def record_scores_sync(self, **_: Any) -> None:
        return None

    def record_spans_sync(self, **_: Any) -> None:
        return None

    def record_events_sync(self, **_: Any) -> None:
        return None

    async def check_policy(self, **kw: Any) -> PolicyCheckResult:
        return self.check_policy_sync(**kw)

    async def start_run(self, **kw: Any) -> RunInfo:
        return self.start_run_sync(**kw)

    async def complete_run(self, **kw: Any) -> CompletionResult:
        return self.complete_run_sync(**kw)

    async def record_llm_calls(self, **_: Any) -> None:
        return None

    async def record_steps(self, **_: Any) -> None:
        return None

    async def record_scores(self, **_: Any) -> None:
        return None

    async def record_spans(self, **_: Any) -> None:
        return None


class RecordingNullClient(NullClient):
    """A NullClient that also keeps every call it receives, so that what two run contexts sent
    can be compared: `calls` holds (operation name, keywords) in call order."""

    def __init__(self) -> None:
        self.calls: list = []

    def _keep(self, operation: str, kw: Any) -> None:
        self.calls.append((operation, kw))

    def check_policy_sync(self, **kw: Any) -> PolicyCheckResult:
        self._keep("check_policy_sync", kw)
        return super().check_policy_sync(**kw)

    def start_run_sync(self, **kw: Any) -> RunInfo:
        self._keep("start_run_sync", kw)
        return super().start_run_sync(**kw)

    def complete_run_sync(self, **kw: Any) -> CompletionResult:
        self._keep("complete_run_sync", kw)
        return super().complete_run_sync(**kw)

    def record_llm_calls_sync(self, **kw: Any) -> None:
        self._keep("record_llm_calls_sync", kw)

    def record_steps_sync(self, **kw: Any) -> None:
        self._keep("record_steps_sync", kw)

    def record_scores_sync(self, **kw: Any) -> None:
        self._keep("record_scores_sync", kw)

    def record_spans_sync(self, **kw: Any) -> None:
        self._keep("record_spans_sync", kw)

    def record_events_sync(self, **kw: Any) -> None:
        self._keep("record_events_sync", kw)

    async def record_llm_calls(self, **kw: Any) -> None:
        self._keep("record_llm_calls", kw)

    async def record_steps(self, **kw: Any) -> None:
        self._keep("record_steps", kw)

    async def record_scores(self, **kw: Any) -> None:
        self._keep("record_scores", kw)

    async def record_spans(self, **kw: Any) -> None:
        self._keep("record_spans", kw)

    async def check_policy(self, **kw: Any) -> PolicyCheckResult:
        self._keep("check_policy", kw)
        return _ALLOWED

    async def start_run(self, **kw: Any) -> RunInfo:
        self._keep("start_run", kw)
        return _RUN

    async def complete_run(self, **kw: Any) -> CompletionResult:
        self._keep("complete_run", kw)
        return _COMPLETED
