"""Auto-instrumentors of LLM clients, agent frameworks and retrieval libraries."""
