"""Audit-log settings and the code-review flag, taken from the pre-execution evaluations."""

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext

SETTINGS = ["_log_min_level", "_log_max_entries", "_log_capture_stdout", "_log_inputs",
            "_log_outputs", "_log_steps", "_log_tool_calls", "_code_review_required"]
START = {"_log_min_level": 20, "_log_max_entries": 500, "_log_capture_stdout": False,
         "_log_inputs": True, "_log_outputs": True, "_log_steps": True, "_log_tool_calls": True,
         "_code_review_required": False}


def audit(log_config=None, audit_rules=None, category="audit"):
    meta = {}
    if log_config is not None:
        meta["log_config"] = log_config
    if audit_rules is not None:
        meta["audit_rules"] = audit_rules
    return {"policy_name": "audit", "category": category, "metadata": meta}


def code_review(value):
    return {"category": "code-execution", "metadata": {"require_review": value}}


def apply(evaluations, switches_off=False):
    ctx = TelvorContext("agent", client=RecordingClient())
    if switches_off:
        for name in ["_log_inputs", "_log_outputs", "_log_steps", "_log_tool_calls"]:
            setattr(ctx, name, False)
    ctx._pre_execution_evaluations = evaluations
    ctx._apply_audit_log_config()
    ctx._apply_code_execution_config()
    return ctx


def settings(ctx):
    return {name: getattr(ctx, name) for name in SETTINGS}


@pytest.mark.parametrize(
    "evaluations, changes",
    [
        pytest.param([], {}, id="none"),
        pytest.param([{"category": "budget", "metadata": None}, {"policy_name": "x"}], {},
                     id="other-categories"),
        pytest.param([audit({"min_log_level": "debug"})], {"_log_min_level": 10},
                     id="lower-case-level"),
        pytest.param([audit({"min_log_level": "WARN"})], {}, id="unknown-level"),
        pytest.param([audit({"max_log_entries": "many", "capture_stdout": "yes"})],
                     {"_log_max_entries": "many", "_log_capture_stdout": "yes"},
                     id="stored-unconverted"),
        pytest.param([audit({"capture_stdout": True}), audit({"min_log_level": "ERROR"})],
                     {"_log_min_level": 40}, id="last-log-config-decides-all-three"),
        pytest.param([audit({}, {}), audit(None, None)], {}, id="empty-groups"),
        pytest.param([audit({"capture_stdout": True}), audit(None, {"log_steps": None})],
                     {"_log_capture_stdout": True, "_log_steps": None},
                     id="groups-from-different-evaluations"),
        pytest.param([audit({"capture_stdout": True}, category="Audit")], {},
                     id="category-case-sensitive"),
        pytest.param([code_review(True), code_review(False)], {"_code_review_required": True},
                     id="review-sticks"),
        pytest.param([code_review(0), code_review("")], {}, id="review-false-values"),
        pytest.param([{"category": "code-execution"}], {}, id="review-without-metadata"),
    ],
)
def test_settings(evaluations, changes):
    assert settings(apply(evaluations)) == {**START, **changes}


def test_audit_rules_set_all_four_switches_with_defaults():
    ctx = apply([audit(None, {"log_inputs": False})], switches_off=True)
    assert [ctx._log_inputs, ctx._log_outputs, ctx._log_steps, ctx._log_tool_calls] == [
        False, True, True, True]


def test_the_evaluation_list_itself_is_read_and_left_alone():
    evaluations = [audit({"min_log_level": "critical"})]
    ctx = apply(evaluations)
    assert ctx._pre_execution_evaluations is evaluations
    assert evaluations == [audit({"min_log_level": "critical"})]
    assert ctx._log_min_level == 50


@pytest.mark.parametrize(
    "evaluation",
    [
        pytest.param({"category": "audit", "metadata": None}, id="metadata-none"),
        pytest.param("audit", id="evaluation-not-a-mapping"),
        pytest.param(audit(["not", "a", "mapping"]), id="log-config-not-a-mapping"),
        pytest.param(audit({"min_log_level": 10}), id="level-not-text"),
    ],
)
def test_malformed_audit_evaluations_fail_with_attribute_error(evaluation):
    ctx = TelvorContext("agent", client=RecordingClient())
    ctx._pre_execution_evaluations = [audit({"min_log_level": "DEBUG"}), evaluation]
    with pytest.raises(AttributeError):
        ctx._apply_audit_log_config()
    assert ctx._log_min_level == 10  # what earlier evaluations set stays


def test_a_code_execution_evaluation_without_mapping_metadata_fails():
    ctx = TelvorContext("agent", client=RecordingClient())
    ctx._pre_execution_evaluations = [{"category": "code-execution", "metadata": None}]
    with pytest.raises(AttributeError):
        ctx._apply_code_execution_config()
