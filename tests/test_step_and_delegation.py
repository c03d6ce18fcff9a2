"""Plain steps and delegations: their records, positions, tracing, log line and trigger."""

import logging

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import RunInfo

LOGGER = "telvor_revuvar.context"
BLOCK = {"governance": {"action": "block", "reason": "halt"}}


def make_ctx(governed=False, started=False, **client_options):
    ctx = TelvorContext("agent", client=RecordingClient(**client_options),
                        mid_execution_governance=governed)
    if started:
        ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    return ctx


class TestStep:
    def test_first_step_records(self):
        ctx = make_ctx()
        output = {"order": "A-17"}
        ctx.record_step("lookup", output)
        assert ctx._step_counter == 1 and ctx._current_step_position == 1
        assert ctx._steps == [{"step_name": "lookup", "output": output, "position": 1}]
        assert ctx._spans == [{
            "name": "lookup", "kind": "chain", "status": "ok", "duration_ms": None,
            "position": 1, "start_offset_ms": 0, "parent_position": None, "attributes": {},
            "input_data": None, "output_data": output,
        }]
        assert ctx._steps[0]["output"] is output and ctx._spans[0]["output_data"] is output

    @pytest.mark.parametrize("output", [None, {}])
    def test_an_empty_output_gives_a_new_mapping_and_no_span_output(self, output):
        ctx = make_ctx()
        ctx.record_step(step_name="a", output=output)
        ctx.record_step("b")
        first, second = ctx._steps
        assert first["output"] == {} and first["output"] is not output
        assert first["output"] is not second["output"]
        assert ctx._spans[0]["output_data"] is None

    def test_each_step_becomes_the_current_step(self):
        ctx = make_ctx()
        ctx.record_step("a")
        ctx.record_delegation(delegate="helper")
        ctx.record_step("b")
        assert [s["position"] for s in ctx._steps] == [1, 2, 3]
        assert ctx._current_step_position == 3
        assert [s["parent_position"] for s in ctx._spans] == [None, None]

    @pytest.mark.parametrize("args", [(None,), ("s", []), ("s", "text")])
    def test_refused_arguments_change_nothing(self, args):
        ctx = make_ctx()
        with pytest.raises(TypeError):
            ctx.record_step(*args)
        assert ctx._step_counter == 0 and ctx._steps == [] and ctx._spans == []

    @pytest.mark.parametrize("switch, lines", [(True, ["Step: lookup"]), (False, []), (None, [])])
    def test_log_line(self, caplog, switch, lines):
        ctx = make_ctx()
        ctx._log_steps = switch
        with caplog.at_level(logging.INFO, logger=LOGGER):
            ctx.record_step("lookup")
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
            (logging.INFO, line) for line in lines]

    def test_tracing_span(self, otel_spans):
        make_ctx().record_step("lookup")
        (span,) = otel_spans.get_finished_spans()
        assert span.name == "step:lookup"
        assert span.attributes["telvor.step.position"] == 1

    def test_a_failing_step_starter_is_swallowed(self, m, monkeypatch, caplog):
        def broken(**kwargs):
            raise RuntimeError("tracing down")

        monkeypatch.setattr(m, "start_step_span", broken)
        ctx = make_ctx(governed=True, started=True)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            ctx.record_step("lookup")
        assert len(ctx._steps) == 0 and ctx.client.names() == ["record_steps_sync"]
        assert [r.getMessage() for r in caplog.records] == ["Step: lookup"]


class TestTrigger:
    @pytest.mark.parametrize("governed, started", [(False, True), (True, False)])
    def test_no_check_unless_governed_and_started(self, governed, started):
        ctx = make_ctx(governed=governed, started=started)
        ctx.record_step("a")
        ctx.record_delegation(delegate="helper")
        assert ctx.client.calls == [] and len(ctx._steps) == 2

    @pytest.mark.parametrize(
        "record", [lambda c: c.record_step("a"), lambda c: c.record_delegation(delegate="h")])
    def test_a_block_reaches_the_caller_after_the_record_is_stored(self, record):
        ctx = make_ctx(governed=True, started=True, results={"record_steps": BLOCK})
        with pytest.raises(PolicyViolationError, match="halt"):
            record(ctx)
        (sent,) = ctx.client.kwargs_of("record_steps_sync")
        assert len(sent["steps"]) == 1 and ctx._governance_blocked is True


class TestDelegation:
    def test_defaults(self):
        ctx = make_ctx()
        ctx.record_delegation(delegate="helper")
        assert ctx._delegations == [
            {"delegate": "helper", "depth": 1, "approved": True, "policies_inherited": True}]
        assert (ctx._delegation_depth, ctx._concurrent_delegates) == (1, 1)
        assert ctx._steps == [{"step_name": "delegate:helper",
                               "output": {"_kind": "delegation", "delegate": "helper",
                                          "depth": 1},
                               "position": 1}]
        assert ctx._spans == [] and ctx._current_step_position is None

    def test_the_deepest_depth_is_kept_and_every_delegate_counted(self):
        ctx = make_ctx()
        ctx.record_delegation(delegate="a", depth=3)
        ctx.record_delegation(delegate="b", depth=2.7)
        assert [d["depth"] for d in ctx._delegations] == [3, 2]
        assert [s["output"]["depth"] for s in ctx._steps] == [3, 2]
        assert (ctx._delegation_depth, ctx._concurrent_delegates) == (3, 2)

    @pytest.mark.parametrize("current, depth, kept", [
        (2.5, 3, 3), (3.5, 3, 3.5),  # a depth of another number type, set by other code
        (2**70, 3, 2**70), (-(2**70), 2**65, 2**65),  # integers beyond a machine word
        (5, 2**70, 2**70),
    ])
    def test_the_deepest_depth_compares_as_the_interpreter_compares(self, current, depth, kept):
        ctx = make_ctx()
        ctx._delegation_depth = current
        ctx.record_delegation(delegate="a", depth=depth)
        assert ctx._delegation_depth == kept and type(ctx._delegation_depth) is type(kept)

    @pytest.mark.parametrize("value, stored", [("yes", True), ("", False), (0, False)])
    def test_flags_take_the_truth_value(self, value, stored):
        ctx = make_ctx()
        ctx.record_delegation(delegate="a", approved=value, policies_inherited=value)
        assert ctx._delegations[0]["approved"] is stored
        assert ctx._delegations[0]["policies_inherited"] is stored

    @pytest.mark.parametrize(
        "call",
        [lambda c: c.record_delegation("a"), lambda c: c.record_delegation(delegate=None),
         lambda c: c.record_delegation(delegate="a", depth="2"),
         lambda c: c.record_delegation(delegate="a", role="x"), lambda c: c.record_delegation()],
    )
    def test_refused_calls_record_nothing(self, call):
        ctx = make_ctx()
        with pytest.raises(TypeError):
            call(ctx)
        assert ctx._delegations == [] and ctx._step_counter == 0
