"""Score recording: the score record by data type, conversions and their failures."""

import pytest


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


class Label(str):
    pass


# (value, data type, expected value keys)
SCORES = {
    "numeric float": (0.75, "numeric", {"numeric_value": 0.75}),
    "numeric integer": (3, "numeric", {"numeric_value": 3.0}),
    "numeric text with blanks": (" 0.75 ", "numeric", {"numeric_value": 0.75}),
    "boolean true": (True, "boolean", {"numeric_value": 1.0, "string_value": "true"}),
    "boolean zero": (0, "boolean", {"numeric_value": 0.0, "string_value": "false"}),
    "boolean text 'false' is true": ("false", "boolean", {"numeric_value": 1.0, "string_value": "true"}),
    "categorical text": ("good", "categorical", {"string_value": "good"}),
    "categorical number": (3, "categorical", {"string_value": "3"}),
    "data type compared exactly": (1, "Numeric", {"string_value": "1"}),
    "categorical text of a subclass": (Label("good"), "categorical", {"string_value": "good"}),
}


@pytest.mark.parametrize("value, data_type, expected", SCORES.values(), ids=SCORES.keys())
def test_score_record(ctx, value, data_type, expected):
    assert ctx.record_score("accuracy", value, data_type=data_type, comment="c") is None
    (record,) = ctx._scores
    assert list(record.items()) == [("name", "accuracy"), ("data_type", data_type),
                                    ("comment", "c"), *expected.items()]
    assert all(type(record[k]) is float for k in ("numeric_value",) if k in record)
    assert all(type(record[k]) is str for k in ("string_value",) if k in record)  # as str() gives


def test_positional_call_with_defaults(ctx):
    ctx.record_score("helpful", 1)
    assert ctx._scores == [{"name": "helpful", "data_type": "numeric", "comment": "",
                            "numeric_value": 1.0}]


def test_score_touches_nothing_else(ctx, otel_spans):
    ctx.record_score(name="s", value=1.0)
    assert (ctx._step_counter, ctx._steps, ctx._spans) == (0, [], [])
    assert otel_spans.get_finished_spans() == ()


FAILURES = {
    "numeric text that spells no number": ("many", "numeric", ValueError),
    "numeric none": (None, "numeric", TypeError),
    "numeric list": ([1], "numeric", TypeError),
}


@pytest.mark.parametrize("value, data_type, error", FAILURES.values(), ids=FAILURES.keys())
def test_refused_value_leaves_the_buffer(ctx, value, data_type, error):
    with pytest.raises(error):
        ctx.record_score("s", value, data_type)
    assert ctx._scores == []


def test_failing_conversion_of_the_value_propagates(ctx):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

        def __bool__(self):
            raise RuntimeError("no truth")
    for data_type in ("categorical", "boolean"):
        with pytest.raises(RuntimeError):
            ctx.record_score("s", Unprintable(), data_type)
    assert ctx._scores == []


@pytest.mark.parametrize("args, kwargs", [
    (("s",), {}),
    ((None, 1), {}),
    (("s", 1), {"data_type": None}),
    (("s", 1), {"comment": 5}),
    (("s", 1), {"name": "again"}),
])
def test_refused_arguments(ctx, args, kwargs):
    with pytest.raises(TypeError):
        ctx.record_score(*args, **kwargs)
    assert ctx._scores == []


def test_scores_are_sent_at_exit(m, client):
    with m.TelvorContext("agent", client=client) as ctx:
        ctx.record_score("accuracy", 0.5)
    (sent,) = client.kwargs_of("record_scores_sync")
    assert sent == {"run_id": "run-1", "scores": [
        {"name": "accuracy", "data_type": "numeric", "comment": "", "numeric_value": 0.5}]}
