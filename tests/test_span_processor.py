"""The span processor's captured records, and their merge into the run's span records."""

import re
import time

import pytest
from opentelemetry.trace import Status, StatusCode

from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.tracing import spans as package_spans
from telvor_revuvar.tracing.processor import TelvorSpanProcessor

CAPTURED_KEYS = ["name", "kind", "status", "duration_ms", "attributes", "input_data",
                 "output_data", "_otel_start_ns", "_otel_end_ns", "_otel_span_id",
                 "_otel_parent_id"]
TOOL = {"telvor.span.kind": "tool"}


@pytest.fixture
def ctx(m, client):
    ctx = m.TelvorContext("agent", client=client)
    ctx._context_start_wall_ms = time.time() * 1000
    _current_context.set(ctx)
    return ctx


def test_package_spans_are_not_captured(ctx, otel_spans):
    for span in (package_spans.start_step_span(step_name="plan"),
                 package_spans.start_tool_span(tool_name="search"),
                 package_spans.start_llm_span(model="gpt-4o")):
        span.end()
    finished = otel_spans.get_finished_spans()
    assert {s.instrumentation_scope.name for s in finished} == {"telvor_revuvar"}

    processor = TelvorSpanProcessor()
    for span in finished:
        processor.on_end(span)
    assert ctx._otel_spans == []


def test_library_spans_become_captured_records(ctx, library_tracer):
    with library_tracer.start_as_current_span("tool:lookup", attributes=TOOL) as parent:
        with library_tracer.start_as_current_span("GET /orders") as child:
            child.set_status(Status(StatusCode.ERROR, "503"))

    child_record, parent_record = ctx._otel_spans
    assert list(child_record) == CAPTURED_KEYS
    assert (child_record["kind"], child_record["status"]) == ("chain", "error")
    assert (parent_record["kind"], parent_record["status"]) == ("tool", "ok")
    assert child_record["_otel_parent_id"] == parent_record["_otel_span_id"]
    assert parent_record["_otel_span_id"] == format(parent.get_span_context().span_id, "016x")
    assert re.fullmatch(r"[0-9a-f]{16}", child_record["_otel_span_id"])
    assert parent_record["_otel_parent_id"] == ""
    assert child_record["_otel_start_ns"] > 0 and child_record["duration_ms"] >= 0


def test_captured_spans_merge_nested_and_fold_into_manual_llm(ctx, library_tracer):
    ctx._spans.append({"name": "llm:gpt-4o", "kind": "llm", "status": "ok", "duration_ms": None,
                       "position": 1, "start_offset_ms": 0, "parent_position": None,
                       "attributes": {"model": "gpt-4o"}, "input_data": None,
                       "output_data": None})
    ctx._step_counter = 1
    with library_tracer.start_as_current_span("tool:lookup", attributes=TOOL):
        with library_tracer.start_as_current_span("GET /orders"):
            pass
    with library_tracer.start_as_current_span(
            "chat", attributes={"gen_ai.request.model": "gpt-4o", "gen_ai.system": "openai"}):
        pass

    ctx._merge_otel_spans()
    manual, http, tool = ctx._spans
    assert (tool["name"], http["name"]) == ("tool:lookup", "GET /orders")
    assert http["parent_position"] == tool["position"]
    assert manual["duration_ms"] is not None  # lent by the captured LLM span
    assert ctx._step_counter == 3


def test_nothing_is_captured_outside_a_run(library_tracer):
    _current_context.set(None)
    with library_tracer.start_as_current_span("GET /"):
        pass  # no context to append to, and no error


def test_tracing_failures_never_reach_the_program(ctx, library_tracer):
    ctx._otel_spans = None  # appending fails inside the processor
    with library_tracer.start_as_current_span("GET /"):
        pass
    assert ctx._otel_spans is None
