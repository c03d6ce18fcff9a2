"""Agent SDK that reports agent runs to the controlplane and applies its policies."""

__version__ = "0.1.0"
