"""Attribute names of the package's tracing spans."""


class TelvorAttributes:
    """Attribute keys set on the spans the package starts."""

    SPAN_KIND = "telvor.span.kind"

    AGENT_NAME = "telvor.agent.name"
    WORKFLOW_NAME = "telvor.workflow.name"
    RUN_ID = "telvor.run.id"
    SESSION_ID = "telvor.session.id"
    USER_ID = "telvor.user.id"
    USER_GROUP = "telvor.user.group"

    # Prefixes of the agent span's tags and metadata entries.
    TAG_PREFIX = "telvor.tag."
    META_PREFIX = "telvor.meta."

    LLM_MODEL = "gen_ai.request.model"
    LLM_PROVIDER = "gen_ai.system"
    LLM_TOKENS_IN = "gen_ai.usage.input_tokens"
    LLM_TOKENS_OUT = "gen_ai.usage.output_tokens"
    LLM_COST = "telvor.llm.cost"
    LLM_TASK = "telvor.llm.task"
    LLM_INPUT = "telvor.llm.input"
    LLM_OUTPUT = "telvor.llm.output"

    STEP_NAME = "telvor.step.name"
    STEP_POSITION = "telvor.step.position"
    TOOL_NAME = "telvor.tool.name"
    TOOL_TYPE = "telvor.tool.type"
    RETRIEVAL_QUERY = "telvor.retrieval.query"
    RETRIEVAL_SOURCE = "telvor.retrieval.source"
    DECISION_NAME = "telvor.decision.name"
    DECISION_OPTIONS = "telvor.decision.options"
    DECISION_CHOSEN = "telvor.decision.chosen"
    REASONING_STEP = "telvor.reasoning.step"
    RETRY_ATTEMPT = "telvor.retry.attempt"
    RETRY_STRATEGY = "telvor.retry.strategy"
    POLICY_NAME = "telvor.policy.name"
    POLICY_ACTION = "telvor.policy.action"
    POLICY_CATEGORY = "telvor.policy.category"
