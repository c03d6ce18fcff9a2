"""The example agent runs end to end and reports a whole agent: LLM calls, a tool call, scores."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "agent_run.py"


@pytest.fixture(scope="module")
def example_output():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                          timeout=50, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


@pytest.mark.parametrize("agent, calls, tokens, cost", [
    ("researcher.default", 1, 970, "0.0002"),
    # The planner's totals take in its child's.
    ("planner.trip", 2, 1375, "0.0019"),
])
def test_completion_lines_count_the_model_calls(example_output, agent, calls, tokens, cost):
    _, log = example_output
    pattern = (rf"Agent execution completed: {re.escape(agent)} "
               rf"\[\d+\.\ds, {calls} LLM calls, {tokens} tokens, \${re.escape(cost)}\]")
    assert re.search(pattern, log), log


def test_run_tree_shows_every_kind_of_record(example_output):
    tree, _ = example_output
    for line in ("llm call: gpt-4o  310+95 tokens  $0.0017",
                 "llm call: gpt-4o-mini  850+120 tokens  $0.0002",
                 "span #2: tool    web_search",
                 "step #2: tool:web_search",
                 "score: source_agreement = 0.9 (numeric)",
                 "score: plan_complete = true (boolean)",
                 "span #4: agent   researcher.default"):
        assert line in tree, tree
    assert re.search(r"^planner\.trip .*status=success", tree, re.M)
    assert re.search(r"^    researcher\.default .*status=success", tree, re.M)
