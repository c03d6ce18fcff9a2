"""Record types exchanged with the controlplane client."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


@dataclass
class RunInfo:
    """Identifiers of a run started on the controlplane."""

    run_id: str = ""
    workflow_id: str = ""


@dataclass
class PolicyCheckResult:
    """Outcome of a policy check."""

    action: str = "allow"
    reason: str = ""
    metadata: Dict[str, Any] = field(default_factory=dict)
    evaluations: List[Dict[str, Any]] = field(default_factory=list)
    blocked: bool = False
    should_redact: bool = False
    redacted_inputs: Optional[Dict[str, Any]] = None


@dataclass
class CompletionResult:
    """The controlplane's post-execution verdict on a completed run."""

    governance_action: str = "allow"
    governance_reason: str = ""
