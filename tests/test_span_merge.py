"""Merge of captured tracing spans into the run's span records."""

import time

import pytest

WALL_MS = 1_700_000_000_000.0  # the run's entry, epoch milliseconds


def manual_llm(model, duration_ms=None, **attrs):
    return {"name": f"llm:{model}", "kind": "llm", "status": "ok", "duration_ms": duration_ms,
            "position": 1, "start_offset_ms": 0, "parent_position": None,
            "attributes": {"model": model, **attrs}, "input_data": None, "output_data": None}


def captured(name="span", kind="chain", span_id="", parent_id="", start_ms=None, **keys):
    record = {"name": name, "kind": kind, "_otel_span_id": span_id, "_otel_parent_id": parent_id}
    if start_ms is not None:
        record["_otel_start_ns"] = int(round((WALL_MS + start_ms) * 1_000_000))
    record.update(keys)
    return record


class CountingLock:
    def __init__(self):
        self.events = []

    def acquire(self):
        self.events.append("acquire")

    def release(self):
        self.events.append("release")


@pytest.fixture
def ctx(m, client):
    ctx = m.TelvorContext("agent", client=client)
    ctx._context_start_wall_ms = WALL_MS
    return ctx


def merged(ctx, *records):
    ctx._otel_spans.extend(records)
    ctx._merge_otel_spans()
    return ctx._spans


def test_bare_captured_record_takes_every_default(ctx):
    ctx._context_start_wall_ms = 0.0
    ctx._step_counter = 4
    ctx._current_step_position = 2
    ctx._otel_spans.append({"_otel_start_ns": 5, "_otel_span_id": "a1"})
    ctx._merge_otel_spans()
    [record] = ctx._spans
    assert list(record.items()) == [
        ("name", "otel-span"), ("kind", "chain"), ("status", "ok"), ("duration_ms", None),
        ("position", 5), ("start_offset_ms", 0), ("parent_position", 2), ("attributes", {}),
        ("input_data", None), ("output_data", None),
    ]
    assert ctx._step_counter == 5 and len(ctx._otel_spans) == 1  # nothing emptied


def test_captured_values_pass_through_unchanged(ctx):
    attrs = {"http.method": "GET"}
    payload = {"q": 1}
    [record] = merged(ctx, captured("GET /", "tool", status="error", duration_ms=12.5,
                                    attributes=attrs, input_data=payload, output_data=None,
                                    start_ms=3))
    assert record["attributes"] is attrs and record["input_data"] is payload
    assert (record["kind"], record["status"], record["duration_ms"]) == ("tool", "error", 12.5)


def test_agent_and_governance_records_are_left_out(ctx):
    assert merged(ctx, captured(kind="agent"), captured(kind="governance")) == []
    assert ctx._step_counter == 0


def test_empty_capture_buffer_takes_no_lock(ctx):
    ctx._lock = lock = CountingLock()
    ctx._merge_otel_spans()
    assert lock.events == [] and ctx._spans == [] and ctx._step_counter == 0
    merged(ctx, captured())
    assert lock.events == ["acquire", "release"]  # one hold, for the two copies


@pytest.mark.parametrize(
    "manual, captures, expected_attrs, expected_duration",
    [
        pytest.param(
            manual_llm("gpt-4o"),
            [{"attributes": {"model": "gpt-4o", "finish_reasons": ["stop"],
                             "response_model": "gpt-4o-2024", "system": "openai",
                             "telvor.langchain.chain": "qa", "telvor.framework": "langchain",
                             "http.url": "x"}, "duration_ms": 40}],
            {"model": "gpt-4o", "finish_reasons": ["stop"], "response_model": "gpt-4o-2024",
             "system": "openai", "telvor.langchain.chain": "qa"},
            40,
            id="lends-missing-keys-and-duration",
        ),
        pytest.param(
            manual_llm("m", duration_ms=7, finish_reasons=None, **{"telvor.crewai.task": "a"}),
            [{"attributes": {"model": "m", "finish_reasons": ["stop"],
                             "telvor.crewai.task": "b"}, "duration_ms": 40}],
            {"model": "m", "finish_reasons": None, "telvor.crewai.task": "a"},
            7,
            id="never-overwrites",
        ),
        pytest.param(
            manual_llm("m", duration_ms=0),
            [{"attributes": {"model": "m", "system": None}, "duration_ms": 0},
             {"attributes": {"model": "m", "system": "second", "response_model": "r2"},
              "duration_ms": 9}],
            {"model": "m", "system": None, "response_model": "r2"},
            9,
            id="two-captures-fold-into-one-record",
        ),
    ],
)
def test_llm_fold(ctx, manual, captures, expected_attrs, expected_duration):
    later = manual_llm(manual["attributes"]["model"])
    ctx._spans.extend([manual, later])
    merged(ctx, *[captured("llm", "llm", **c) for c in captures])
    assert ctx._spans == [manual, later] and ctx._step_counter == 0
    assert manual["attributes"] == expected_attrs
    assert manual["duration_ms"] == expected_duration
    assert later["attributes"] == {"model": manual["attributes"]["model"]}


def test_attributes_of_a_mapping_type_of_its_own_are_lent_through_its_setitem(ctx):
    # An exact dict is written in place; any other mapping keeps its own item assignment.
    class Logged(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, ("seen", value))

    manual = manual_llm("m")
    manual["attributes"] = Logged(manual["attributes"])
    ctx._spans.append(manual)
    merged(ctx, captured("llm", "llm", attributes={"model": "m", "system": "openai"}))
    assert dict(manual["attributes"]) == {"model": "m", "system": ("seen", "openai")}


@pytest.mark.parametrize("model", ["", "claude-3"])
def test_llm_without_a_manual_record_is_added(ctx, model):
    ctx._spans.append(manual_llm("gpt-4o"))
    attrs = {"model": model}
    records = merged(ctx, captured("chat", "llm", attributes=attrs))
    assert records[1]["kind"] == "llm" and records[1]["attributes"] is attrs


@pytest.mark.parametrize(
    "start_ms, expected",
    [
        pytest.param(123.46, 123, id="truncated"),
        pytest.param(-0.4, 0, id="truncates-to-zero"),
        pytest.param(-5, 0, id="clamped"),
    ],
)
def test_start_offset_from_captured_start(ctx, start_ms, expected):
    [record] = merged(ctx, captured(start_ms=start_ms))
    assert record["start_offset_ms"] == expected


@pytest.mark.parametrize("wall_ms, start_ms", [(WALL_MS, None), (0.0, 10)])
def test_start_offset_falls_back_to_elapsed_time(ctx, wall_ms, start_ms):
    ctx._context_start_wall_ms = wall_ms
    start = ctx._context_start_ms = time.monotonic() * 1000 - 5000
    before = int(time.monotonic() * 1000 - start)
    [record] = merged(ctx, captured(start_ms=start_ms))
    after = int(time.monotonic() * 1000 - start)
    assert 5000 <= before <= record["start_offset_ms"] <= after


# Each case: captured records as (name, kind, span id, parent id); the expected merged records
# as (name, position, parent_position). The context's current step is 1, counter at 1.
@pytest.mark.parametrize(
    "records, expected",
    [
        pytest.param(
            [("http", "tool", "c", "p"), ("tool:search", "tool", "p", "")],
            [("http", 2, 3), ("tool:search", 3, 1)],
            id="child-before-parent",
        ),
        pytest.param(
            [("call", "tool", "p", ""), ("call", "tool", "c", "p"), ("db", "tool", "g", "c"),
             ("after", "tool", "", "")],
            [("call", 2, 1), ("db", 4, 3), ("after", 5, 1)],
            id="same-name-child-dropped-positions-kept",
        ),
        pytest.param(
            [("", "tool", "p", ""), ("", "tool", "c", "p")],
            [("", 2, 1), ("", 3, 2)],
            id="empty-names-never-drop",
        ),
        pytest.param(
            [("root", "agent", "a", ""), ("x", "tool", "c", "a"), ("y", "tool", "d", "earlier")],
            [("x", 2, 1), ("y", 3, 1)],
            id="skipped-or-unknown-parent",
        ),
        pytest.param(
            [("first", "tool", "dup", ""), ("second", "tool", "dup", ""),
             ("child", "tool", "c", "dup")],
            [("first", 2, 1), ("second", 3, 1), ("child", 4, 3)],
            id="later-duplicate-id-wins",
        ),
    ],
)
def test_parent_linking(ctx, records, expected):
    ctx._step_counter = 1
    ctx._current_step_position = 1
    out = merged(ctx, *[captured(n, k, span_id=s, parent_id=p) for n, k, s, p in records])
    assert [(r["name"], r["position"], r["parent_position"]) for r in out] == expected


def test_children_of_folded_or_dropped_parents_keep_the_current_step(ctx):
    ctx._spans.extend([manual_llm("m"),
                       {"kind": "retriever", "attributes": {"retrieval.source": "kb"}}])
    before = list(ctx._spans)
    out = merged(ctx,
                 captured("llm", "llm", span_id="l", attributes={"model": "m"}),
                 captured("retrieval", "retriever", span_id="r",
                          attributes={"retrieval.source": "kb"}),
                 captured("under-llm", "tool", parent_id="l"),
                 captured("under-retrieval", "tool", parent_id="r"))
    assert out[:2] == before
    assert [(r["name"], r["position"], r["parent_position"]) for r in out[2:]] == [
        ("under-llm", 1, None), ("under-retrieval", 2, None)]


@pytest.mark.parametrize(
    "manual_attrs, dropped",
    [
        pytest.param({"retrieval.source": "kb"}, True, id="same-source"),
        pytest.param({"retrieval.source": "other"}, False, id="other-source"),
        # The retrieval recorder's own keys name no source for this test.
        pytest.param({"source": "kb", "telvor.retrieval.source": "kb"}, False,
                     id="recorder-keys"),
    ],
)
def test_captured_retrieval_of_a_recorded_source(ctx, manual_attrs, dropped):
    ctx._spans.append({"kind": "retriever", "attributes": manual_attrs})
    out = merged(ctx, captured("search", "retriever", attributes={"retrieval.source": "kb"}))
    assert len(out) == (1 if dropped else 2)


def test_second_merge_appends_again(ctx):
    ctx._otel_spans.append(captured("x"))
    ctx._merge_otel_spans()
    ctx._merge_otel_spans()
    assert [r["position"] for r in ctx._spans] == [1, 2]


class _Dict(dict):
    pass


@pytest.mark.parametrize(
    "bad, error",
    [
        pytest.param("not a mapping", AttributeError, id="record-not-a-mapping"),
        pytest.param(_Dict(kind="llm", attributes={"model": "m"}), TypeError,
                     id="folded-record-is-a-dict-subclass"),
    ],
)
def test_failures_reach_the_caller_and_keep_earlier_work(ctx, bad, error):
    ctx._spans.append(manual_llm("m"))
    ctx._otel_spans.extend([captured("first"), bad])
    with pytest.raises(error):
        ctx._merge_otel_spans()
    assert ctx._step_counter == 1 and len(ctx._spans) == 1 and len(ctx._otel_spans) == 2
    assert ctx._lock.acquire(blocking=False)  # released after the copies
    ctx._lock.release()


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(("m", _Dict()), id="dict-subclass"),
        pytest.param((None, {}), id="model-none"),
        pytest.param(("m", None), id="otel-span-none"),
    ],
)
def test_enrich_refuses_inexact_types(ctx, args):
    ctx._spans.append(manual_llm("m"))
    with pytest.raises(TypeError, match="has incorrect type"):
        ctx._enrich_manual_span(*args)
    assert ctx._spans[0]["attributes"] == {"model": "m"}


def test_enrich_reads_the_live_span_list(ctx):
    ctx._spans = [{"kind": "llm", "attributes": {}}, {"kind": "llm", "attributes": None},
                  manual_llm("m")]
    ctx._enrich_manual_span("m", {"attributes": {"system": "s"}, "duration_ms": 3})
    assert ctx._spans[2]["attributes"] == {"model": "m", "system": "s"}
    assert ctx._spans[2]["duration_ms"] == 3


def test_an_elapsed_time_replaced_on_the_class_is_used(m, monkeypatch):
    monkeypatch.setattr(m.TelvorContext, "_elapsed_ms", lambda self: 4242)
    ctx = m.TelvorContext("agent")
    ctx._otel_spans.append({"name": "x"})
    ctx._merge_otel_spans()
    assert ctx._spans[-1]["start_offset_ms"] == 4242
