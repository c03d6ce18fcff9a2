"""The shared fast paths of the recorders, each shown falling back to the general path, and
giving the same result, when its condition does not hold."""

from __future__ import annotations

import gc
import logging
import math
import random
import struct
import threading
import time
import types
from fractions import Fraction

import pytest

LOGGER = "telvor_revuvar.context"


@pytest.fixture
def ctx(m, client):
    c = m.TelvorContext("agent", client=client)
    c.__enter__()
    yield c
    c._governance_blocked = False
    c.__exit__(None, None, None)


def step_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.msg == "Step: %s"]


# -- the checks that guard them -------------------------------------------------------------


def test_every_fast_path_passed_its_check_on_this_interpreter(m):
    # A failed check turns its fast path off and leaves every result as it was, so no other test
    # would notice; only the speed would.
    assert m._fast_paths() == dict.fromkeys(
        ["dict_layout", "instance_inline_values", "lock", "lock_semaphore", "logger_shortcut",
         "own_clock", "version_tags"], True)


# -- the module logger ----------------------------------------------------------------------


class TestLoggerShortcut:
    """A step's log line is skipped only while the standard logger certainly drops it."""

    @pytest.fixture
    def logger(self):
        lg = logging.getLogger(LOGGER)
        saved = (lg.level, lg.disabled, lg.propagate)
        yield lg
        lg.setLevel(saved[0])
        lg.disabled = saved[1]
        lg.propagate = saved[2]
        logging.disable(logging.NOTSET)

    def test_level_changes_between_steps_take_effect(self, ctx, logger, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        logger.setLevel(logging.WARNING)
        ctx.record_step("quiet-1")  # remembered as silent
        ctx.record_step("quiet-2")
        logger.setLevel(logging.INFO)
        ctx.record_step("loud")
        logging.disable(logging.INFO)
        ctx.record_step("disabled")
        logging.disable(logging.NOTSET)
        ctx.record_step("re-enabled")
        logger.disabled = True
        ctx.record_step("logger-disabled")
        logger.disabled = False
        ctx.record_step("logger-enabled")
        assert step_lines(caplog) == ["Step: loud", "Step: re-enabled", "Step: logger-enabled"]

    def test_a_handler_added_to_an_ancestor_level_is_seen(self, ctx, logger, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        logger.setLevel(logging.WARNING)
        ctx.record_step("quiet")
        logging.getLogger("telvor_revuvar").setLevel(logging.INFO)
        try:
            logger.setLevel(logging.NOTSET)  # the ancestor's level now decides
            ctx.record_step("through-parent")
        finally:
            logging.getLogger("telvor_revuvar").setLevel(logging.NOTSET)
        assert step_lines(caplog) == ["Step: through-parent"]

    def test_a_level_set_on_an_ancestor_is_honoured_at_the_next_call(self, ctx, logger, caplog):
        # The module logger keeps no level of its own, so nothing of its own state changes: only
        # the level caches, which setLevel on any logger clears on all of them.
        parent, root = logging.getLogger("telvor_revuvar"), logging.getLogger()
        saved = parent.level, root.level
        logger.setLevel(logging.NOTSET)
        parent.setLevel(logging.WARNING)
        try:
            for i in range(3):
                ctx.record_step(f"quiet-{i}")  # found silent, then remembered as silent
            parent.setLevel(logging.INFO)
            ctx.record_step("loud")
            parent.setLevel(logging.WARNING)
            ctx.record_step("quiet again")
            ctx.record_step("quiet again, remembered")
            parent.setLevel(logging.NOTSET)  # the root's level decides, with the handler's
            root.setLevel(logging.INFO)
            ctx.record_step("through the root")
        finally:
            parent.setLevel(saved[0])
            root.setLevel(saved[1])
        assert step_lines(caplog) == ["Step: loud", "Step: through the root"]

    @pytest.mark.parametrize("where", ["instance", "class", "isEnabledFor on class"])
    def test_a_replaced_method_is_always_called(self, ctx, logger, caplog, monkeypatch, where):
        caplog.set_level(logging.WARNING, logger=LOGGER)
        ctx.record_step("warm")  # a silent verdict is remembered
        seen = []
        if where == "instance":
            # Through the instance dictionary, so that undoing it removes the entry again.
            monkeypatch.setitem(vars(logger), "info", lambda *a, **k: seen.append(a))
        elif where == "class":
            monkeypatch.setattr(logging.Logger, "info", lambda self, *a, **k: seen.append(a))
        else:
            monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: True)
            original_log = logging.Logger._log
            monkeypatch.setattr(
                logging.Logger, "_log",
                lambda self, level, msg, args, **k: seen.append((msg,) + tuple(args))
                if self.name == LOGGER else original_log(self, level, msg, args, **k),
            )
        ctx.record_step("after")
        assert seen == [("Step: %s", "after")]

    def test_a_replaced_module_logger_of_a_subclass_is_called_every_time(self, m, ctx,
                                                                          monkeypatch):
        class Counting(logging.Logger):
            def __init__(self):
                super().__init__("counting", logging.CRITICAL)  # would drop INFO itself
                self.calls = []

            def info(self, msg, *args, **kwargs):
                self.isEnabledFor(logging.INFO)  # fills the level cache with a "no"
                self.calls.append((msg,) + args)

        counting = Counting()
        monkeypatch.setattr(m, "logger", counting)
        for name in ("s", "t", "u"):
            ctx.record_step(name)
        assert counting._cache == {logging.INFO: False}
        assert counting.calls == [("Step: %s", "s"), ("Step: %s", "t"), ("Step: %s", "u")]


# -- the context's lock ---------------------------------------------------------------------


class CountingLock:
    def __init__(self):
        self.inner = threading.Lock()
        self.acquired = 0
        self.released = 0

    def acquire(self, *args, **kwargs):
        self.acquired += 1
        return self.inner.acquire(*args, **kwargs)

    def release(self):
        self.released += 1
        self.inner.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def test_a_lock_of_another_type_is_taken_through_its_methods(ctx):
    lock = CountingLock()
    ctx._lock = lock
    ctx.record_step("s")
    ctx.record_network_request(url="https://example.test")
    assert (lock.acquired, lock.released) == (2, 2)
    assert [s["step_name"] for s in ctx._steps] == ["s"]


def test_a_held_lock_is_waited_for_and_left_usable(ctx):
    ctx._lock.acquire()
    done = threading.Event()

    def record():
        ctx.record_step("waiting")
        done.set()

    worker = threading.Thread(target=record)
    worker.start()
    time.sleep(0.05)
    assert not done.is_set()  # still waiting for the lock
    ctx._lock.release()
    worker.join()  # a worker left waiting fails at the suite's deadlock timeout
    assert done.is_set()
    assert not ctx._lock.locked()
    with ctx._lock:  # Python code shares the same lock afterwards
        pass
    ctx.record_step("after")
    assert [s["step_name"] for s in ctx._steps] == ["waiting", "after"]


def test_code_a_recorder_runs_outside_its_section_sees_the_lock_free(ctx, monkeypatch, m):
    # A span starter runs outside the lock; the lock is free while it runs and held by nobody
    # after the step.
    states = []
    monkeypatch.setattr(m, "start_step_span", lambda **kw: states.append(ctx._lock.locked()) or
                        type("S", (), {"end": lambda self: None})())
    ctx.record_step("s")
    assert states == [False]
    assert not ctx._lock.locked()


# -- state reads that remember where a key stands -------------------------------------------


def test_state_moved_in_the_dictionary_is_still_read(ctx):
    ctx.record_step("before")
    first = ctx._steps
    del ctx._steps  # the key moves to the end of the state when set again
    ctx._steps = []
    ctx.record_step("after")
    assert [s["step_name"] for s in first] == ["before"]
    assert [s["step_name"] for s in ctx._steps] == ["after"]


def _rekey_with_an_equal_text(ctx):
    # The same name as a different text object: found by comparing characters, not identity.
    steps = vars(ctx).pop("_steps")
    vars(ctx)["".join(["_st", "eps"])] = steps


def _add_a_key_that_is_not_text(ctx):
    # One key of another type turns the state into a general table, read by the public calls.
    vars(ctx)[1] = "not text"


@pytest.mark.parametrize("disturb", [_rekey_with_an_equal_text, _add_a_key_that_is_not_text])
def test_state_read_by_the_public_lookup_when_the_table_is_unusual(ctx, disturb):
    ctx.record_step("before")
    disturb(ctx)
    ctx.record_step("after")
    ctx.record_reasoning(step="s", thought="t", evidence=[], conclusion="c")
    assert [s["step_name"] for s in ctx._steps] == ["before", "after", "reasoning:s"]
    assert ctx._step_counter == 3


def test_a_record_cloned_from_its_template_behaves_as_any_dict(ctx):
    ctx.record_step("s")
    record = ctx._steps[-1]
    copy = dict(record)
    record["added"] = 1  # grows past the template's table
    del record["added"]
    for i in range(50):
        record[f"k{i}"] = i
    assert {k: record[k] for k in copy} == copy
    assert list(record)[:3] == list(copy) and len(record) == 53


def test_state_of_a_subclass_goes_through_attribute_access(m, client):
    class Watched(m.TelvorContext):
        @property
        def _log_steps(self):
            self.reads = getattr(self, "reads", 0) + 1
            return False

        @_log_steps.setter
        def _log_steps(self, value):
            pass

    with Watched("agent", client=client) as c:
        c.record_step("s")
        assert c.reads >= 1
        assert [s["step_name"] for s in c._steps] == ["s"]


# -- records filled in place --------------------------------------------------------------


@pytest.mark.parametrize(
    "record, tracked",
    [
        (lambda c: c._spans[-1], True),  # holds dicts
        (lambda c: c._spans[-1]["input_data"], True),  # holds the evidence list
        (lambda c: c._spans[-1]["output_data"], False),  # texts only
        (lambda c: c._steps[-1]["output"], False),  # texts only
    ],
)
def test_a_record_is_known_to_the_collector_exactly_when_a_literal_would_be(ctx, record, tracked):
    # A record keeps the template's own values uncounted; only values put in decide whether
    # the collector must see it, as for a dict literal of the same values.
    ctx.record_reasoning(step="s", thought="t", evidence=["e"], conclusion="c")
    made = record(ctx)
    assert gc.is_tracked(made) is tracked
    assert gc.is_tracked(dict(made)) is tracked


def _two_steps(ctx):
    ctx.record_step("one")
    ctx.record_step("two")


def _two_captured_spans(ctx):
    # Captured records that bring no attributes of their own.
    ctx._otel_spans.extend([{"_otel_span_id": "a1"}, {"_otel_span_id": "a2"}])
    ctx._merge_otel_spans()


@pytest.mark.parametrize("record_two", [_two_steps, _two_captured_spans],
                         ids=["steps", "captured spans"])
def test_each_span_record_without_attributes_gets_a_mapping_of_its_own(m, client, record_two):
    # Records of a kind are cloned from one template; the attributes mapping must be new for
    # every record, in one context and across contexts.
    contexts = [m.TelvorContext("agent", client=client) for _ in range(2)]
    for c in contexts:
        record_two(c)
    attributes = [s["attributes"] for c in contexts for s in c._spans]
    assert attributes == [{}] * 4
    attributes[0]["written"] = "into the first record only"
    assert attributes[1:] == [{}] * 3


# -- counters and clocks --------------------------------------------------------------------


@pytest.mark.parametrize("counter, expected", [
    (2**70, 2**70 + 1),
    (2**63 - 2, 2**63 - 1),  # the largest machine word
    (2**63 - 1, 2**63),  # past it
    (2**64 - 1, 2**64),  # past an unsigned word
    (True, 2),
    (4.0, 5.0),
])
def test_a_position_counter_of_any_number_adds_as_the_interpreter_adds(ctx, counter, expected):
    ctx._step_counter = counter
    ctx.record_step("s")
    assert ctx._steps[-1]["position"] == expected
    assert type(ctx._steps[-1]["position"]) is type(counter + 1)
    # Each counter the recorders advance, from there on.
    ctx._reasoning_depth = counter
    ctx.record_reasoning(step="r", thought="t")
    positions = (ctx._steps[-1]["position"], ctx._spans[-1]["position"], ctx._step_counter)
    assert positions == (expected + 1,) * 3 and ctx._reasoning_depth == expected
    assert type(ctx._step_counter) is type(ctx._reasoning_depth) is type(counter + 1)


@pytest.mark.parametrize(
    "start, clock, expected",
    [
        (1000, 5.0, 4000),  # a whole-number start
        (1000.0, 5, 4000),  # a clock giving whole numbers
        (0, 5.0, 0),  # not entered, as a whole number
        (1000.5, 5.25, 4249),  # both floats: the fast path, truncated as int() truncates
    ],
)
def test_elapsed_time_of_any_number_is_computed_as_int_of_the_difference(
    ctx, m, monkeypatch, start, clock, expected
):
    fake_time = type("FakeTime", (), {"monotonic": staticmethod(lambda: clock)})()
    monkeypatch.setattr(m, "time", fake_time)
    ctx._context_start_ms = start
    assert ctx._elapsed_ms() == expected
    ctx.record_step("s")
    assert ctx._spans[-1]["start_offset_ms"] == expected


def test_a_recorder_on_a_context_without_a_start_raises_as_the_attribute_read_does(ctx):
    # The recorders read the start from the state dict in hand; without one they take the
    # body's own read, whose error names the attribute.
    start = ctx._context_start_ms
    del ctx._context_start_ms
    with pytest.raises(AttributeError, match="_context_start_ms"):
        ctx._elapsed_ms()
    with pytest.raises(AttributeError, match="_context_start_ms"):
        ctx.record_reasoning(step="s", thought="t")
    ctx._context_start_ms = start


# -- decimal rounding -----------------------------------------------------------------------


def _rounding_values():
    """Ties on the exact binary value, values next to them, extremes, and random doubles of
    every size; each rounded to 4 places as `round` rounds it."""
    rnd = random.Random(9)
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, 2.675, 0.125, 0.00005, 0.00015, -0.00025,
              5e-324, -1e-300, 0.86, 1e300]
    for _ in range(3000):
        tie = (rnd.randint(-10**12, 10**12) + 0.5) / 10**4
        values += [tie, math.nextafter(tie, math.inf), math.nextafter(tie, -math.inf)]
        values.append(struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0])
        values.append(rnd.uniform(-10, 10) * 10.0 ** rnd.randint(-12, 14))
    return values


def _same_float(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))


def test_a_float_rounded_in_place_is_the_double_round_returns(m):
    # Floats of up to 2**53 / 10**4 are rounded without `round`; larger ones and not-a-number
    # values fall to it. Each derived score shows which double came out.
    ctx = m.TelvorContext("agent")
    got = []
    ctx.record_score = lambda name, value, **kw: got.append(value)
    values = _rounding_values()
    for v in values:
        ctx.record_grounding(output_confidence=v)
    wrong = [(v, g) for v, g in zip(values, got) if not _same_float(g, round(v, 4))]
    assert len(got) == len(values) and wrong == []
    assert all(type(g) is float for g in got)


@pytest.mark.parametrize("kwargs, expected", [
    # too large for the integer way: `round` itself
    ({"output_confidence": 2.0**60}, [round(2.0**60, 4)]),
    # a mean that is no float: `round` of its own type
    ({"grounding_scores": [Fraction(1, 3), Fraction(1, 6)]}, [Fraction(1, 4)]),
    ({"grounding_scores": [1, 2, 2]}, [round(5 / 3, 4)]),  # integers: the interpreter's sum
])
def test_values_outside_the_float_way_are_rounded_by_round(m, kwargs, expected):
    ctx = m.TelvorContext("agent")
    got = []
    ctx.record_score = lambda name, v, **kw: got.append(v)
    ctx.record_grounding(**kwargs)
    assert got == expected and [type(g) for g in got] == [type(e) for e in expected]


@pytest.mark.parametrize("scores", [[-0.0], [-0.0, -0.0], [0.1, 0.2, 0.3], [1e16, 1.0, -1e16]])
def test_a_mean_of_floats_adds_as_sum_adds(m, scores):
    # Left to right in one double from sum's integer start: -0.0 alone gives 0.0, and no
    # compensation keeps the 1.0 between the large scores.
    ctx = m.TelvorContext("agent")
    got = []
    ctx.record_score = lambda name, v, **kw: got.append(v)
    ctx.record_grounding(grounding_scores=scores)
    assert _same_float(got[0], round(sum(scores) / len(scores), 4))


@pytest.mark.parametrize("confidence", [
    0.876549, 2.675, -0.0, 0.00005,  # exact floats: the in-place way
    2.0**60, math.inf,  # too large, not finite: `round`
    1, True, Fraction(1, 3),  # numbers the binder takes as floats first
])
def test_a_decision_confidence_is_scored_as_round_gives_it(m, confidence):
    ctx = m.TelvorContext("agent")
    got = []
    ctx.record_score = lambda name, value, **kw: got.append(value)
    ctx.record_decision(name="n", options=["a"], chosen="a", confidence=confidence)
    expected = round(float(confidence), 4)
    assert len(got) == 1 and type(got[0]) is float and _same_float(got[0], expected)


@pytest.mark.parametrize("where", ["instance", "class"])
def test_a_derived_score_goes_through_a_record_score_put_in_place(m, monkeypatch, where):
    # The decision calls the class's own record_score in place only while nothing replaces it.
    got = []
    if where == "class":
        replaced = lambda self, name, value, **kw: got.append(name)  # noqa: E731
        monkeypatch.setattr(m.TelvorContext, "record_score", replaced)
    ctx = m.TelvorContext("agent")
    if where == "instance":
        ctx.record_score = lambda name, value, **kw: got.append(name)
    ctx.record_decision(name="n", options=["a"], chosen="a", confidence=0.5)
    assert got == ["decision_confidence:n"] and ctx._scores == []
    monkeypatch.undo()
    if where == "instance":
        del ctx.record_score
    ctx.record_decision(name="n", options=["a"], chosen="a", confidence=0.5)
    assert [s["name"] for s in ctx._scores] == ["decision_confidence:n"]


# -- attributes of other modules ------------------------------------------------------------


def own_clock_response(ctx, text):
    """Records an agent response; returns its start offset and the offsets that time.monotonic
    gives just before and just after, between which the own clock's offset lies."""
    start = ctx._context_start_ms
    before = int(time.monotonic() * 1000 - start)
    ctx.record_agent_response(text)
    after = int(time.monotonic() * 1000 - start)
    return before, ctx._spans[-1]["start_offset_ms"], after


# From a start of 1000 ms no reading of the own clock gives an offset below -1000.
REPLACED_OFFSET = -4242


@pytest.mark.parametrize("replace, replaced_offset", [
    (lambda m, mp: mp.setattr(m.TelvorContext, "_elapsed_ms", lambda self: REPLACED_OFFSET),
     REPLACED_OFFSET),
    (lambda m, mp: mp.setattr(time, "monotonic", lambda: -5.0), -6000),
], ids=["class method", "time.monotonic"])
def test_a_clock_replaced_after_the_own_one_was_read_is_used_then_left(
    m, ctx, monkeypatch, replace, replaced_offset
):
    # The verdict that the own clock applies is remembered; a change after it must still be seen,
    # and undoing the change brings the own clock back.
    ctx._context_start_ms = 1000.0
    before, first, after = own_clock_response(ctx, "own clock")
    assert before <= first <= after
    replace(m, monkeypatch)
    ctx.record_agent_response("replaced")
    assert ctx._spans[-1]["start_offset_ms"] == replaced_offset
    monkeypatch.undo()
    before, again, after = own_clock_response(ctx, "own clock again")
    assert before <= again <= after


@pytest.mark.parametrize("key", ["_elapsed_ms", "".join(["_elapsed", "_ms"])],
                         ids=["interned", "not interned"])
def test_an_elapsed_time_put_into_the_instance_dict_is_used_then_left(ctx, key):
    # That the instance holds no `_elapsed_ms` is remembered between calls; a change of the
    # dict by any route ends that, and deleting the entry brings the own clock back.
    ctx._context_start_ms = 1000.0
    own = [own_clock_response(ctx, "own clock"), own_clock_response(ctx, "own clock, remembered")]
    vars(ctx)[key] = lambda: REPLACED_OFFSET
    ctx.record_agent_response("replaced")
    assert ctx._spans[-1]["start_offset_ms"] == REPLACED_OFFSET
    del vars(ctx)[key]
    own.append(own_clock_response(ctx, "own clock again"))
    assert all(before <= offset <= after for before, offset, after in own)


def test_an_elapsed_time_set_while_a_stored_value_is_released_is_used(ctx):
    # A step's store of its position releases the position it replaces, which runs code: here
    # code that gives the instance its own clock, with the absence of an own clock remembered
    # from the step before. The step's span must take its start from that clock.
    armed = []

    class Position(int):
        def __add__(self, other):
            return Position(int(self) + other)

        def __del__(self):
            if armed and int(self) == armed[0]:
                ctx._elapsed_ms = lambda: 777

    ctx._step_counter = Position(0)
    ctx.record_step("first")
    # Position 1 is now held by the two state entries alone.
    ctx._steps.clear()
    ctx._spans.clear()
    armed.append(1)
    ctx.record_step("second")
    assert ctx._spans[-1]["start_offset_ms"] == 777


def test_an_attribute_replaced_on_another_module_is_seen_at_the_next_call(ctx, monkeypatch):
    # `time.monotonic` is read from the time module's namespace, remembered until it changes.
    ctx._context_start_ms = 1000.0
    monkeypatch.setattr(time, "monotonic", lambda: 2.0)
    ctx.record_agent_response("first")
    monkeypatch.setattr(time, "monotonic", lambda: 3.0)
    ctx.record_agent_response("second")
    monkeypatch.delattr(time, "monotonic")
    with pytest.raises(AttributeError, match="monotonic"):
        ctx.record_agent_response("third")
    assert [s["start_offset_ms"] for s in ctx._spans[-2:]] == [1000, 2000]


def test_the_clock_read_in_place_agrees_with_time_monotonic(ctx):
    # With the interpreter's own time.monotonic the clock is read directly; the offset lies
    # between the ones time.monotonic gives just before and just after.
    before, offset, after = own_clock_response(ctx, "r")
    assert before <= offset <= after
    assert type(offset) is int


def test_a_module_of_another_clock_in_place_of_time_is_called(ctx, m, monkeypatch):
    other = types.ModuleType("time")
    other.monotonic = lambda: 7.0
    monkeypatch.setattr(m, "time", other)
    ctx._context_start_ms = 1000.0
    ctx.record_agent_response("r")
    assert ctx._spans[-1]["start_offset_ms"] == 6000


# -- attributes of the started run's record ----------------------------------------------------


class _Started:
    def __init__(self, run_id):
        self.run_id = run_id
        self.workflow_id = "wf"


def _class_default_then_deleted(info, cls):
    cls.run_id = "class default"
    del info.run_id


def _property_on_the_class(info, cls):
    cls.run_id = property(lambda self: "from property")


def _info_dict_made(info, cls):
    vars(info)  # the instance's attributes move from its inline values into a dict


def _value_replaced(info, cls):
    info.run_id = "replaced"


@pytest.mark.parametrize("change, sent", [
    (lambda info, cls: None, "first"),
    (_class_default_then_deleted, "class default"),
    (_property_on_the_class, "from property"),
    (_info_dict_made, "first"),
    (_value_replaced, "replaced"),
], ids=["unchanged", "class default after delete", "property", "dict made", "value replaced"])
def test_the_run_id_of_each_send_is_read_as_attribute_lookup_reads_it(m, change, sent):
    # The run id is read afresh for each send; a read from the instance's inline values must
    # agree with attribute lookup after any change to the instance or its class.
    from conftest import RecordingClient

    cls = type("Started", (_Started,), {})
    client = RecordingClient()
    with m.TelvorContext("agent", client=client) as ctx:
        info = cls("first")
        ctx._run_info = info
        ctx.record_step("one")
        ctx.flush_sync()
        change(info, cls)
        ctx.record_step("two")
        ctx.flush_sync()
        ctx._run_info = None  # the exit's own sends are not what this test looks at
    runs = [kw["run_id"] for kw in client.kwargs_of("record_steps_sync")]
    assert runs[:2] == ["first", sent]


# -- methods of the tracing layer's spans ------------------------------------------------------


class _Span:
    def __init__(self, log):
        self.log = log

    def end(self):
        self.log.append("class end")


class _SlottedSpan:
    __slots__ = ("log",)

    def __init__(self, log):
        self.log = log

    def end(self):
        self.log.append("slotted end")


class _HookedSpan(_Span):
    def __getattribute__(self, name):
        if name == "end":
            return lambda: object.__getattribute__(self, "log").append("hooked end")
        return object.__getattribute__(self, name)


def _instance_end(span, cls):
    span.end = lambda: span.log.append("instance end")


def _instance_end_deleted(span, cls):
    span.end = lambda: span.log.append("instance end")
    del span.end


def _class_end_replaced(span, cls):
    cls.end = lambda self: self.log.append("replaced end")


def _class_end_static(span, cls):
    cls.end = staticmethod(lambda: span.log.append("static end"))


def _span_dict_made(span, cls):
    vars(span)  # the span's attributes move from its inline values into a dict


@pytest.mark.parametrize("span_class, change, called", [
    (_Span, None, "class end"),
    (_Span, _instance_end, "instance end"),
    (_Span, _instance_end_deleted, "class end"),
    (_Span, _class_end_replaced, "replaced end"),
    (_Span, _class_end_static, "static end"),
    (_Span, _span_dict_made, "class end"),
    (_SlottedSpan, None, "slotted end"),
    (_HookedSpan, None, "hooked end"),
], ids=["unchanged", "instance value", "instance value deleted", "class method replaced",
        "static method", "dict made", "slots", "attribute hook"])
def test_a_span_is_ended_by_what_its_end_attribute_is_at_the_call(
        ctx, m, monkeypatch, span_class, change, called):
    # The class's method is found once per class version; after warm calls, any change to the
    # instance or the class must be seen at the next step.
    # A subclass of a slotted class stays slotted only with slots of its own.
    cls = type(span_class.__name__, (span_class,),
               {"__slots__": ()} if "__slots__" in vars(span_class) else {})
    log = []
    changing = []

    def starter(**kw):
        span = cls(log)
        if changing and change:
            change(span, cls)
        return span

    monkeypatch.setattr(m, "start_step_span", starter)
    for i in range(5):
        ctx.record_step(f"warm-{i}")
    changing.append(True)
    ctx.record_step("changed")
    ctx.record_step("changed again")
    first = "slotted end" if span_class is _SlottedSpan else (
        "hooked end" if span_class is _HookedSpan else "class end")
    assert log == [first] * 5 + [called] * 2


def test_an_attribute_set_by_the_instance_itself_wins_over_the_class_method(ctx, m, monkeypatch):
    # The retry's error goes to set_attribute: an instance value of that name is what is called.
    seen = []

    class Span:
        def set_attribute(self, key, value):
            seen.append(("class", key))

        def end(self):
            pass

    spans = iter(range(100))

    def starter(**kw):
        span = Span()
        if next(spans) >= 3:
            span.set_attribute = lambda key, value: seen.append(("instance", key))
        return span

    monkeypatch.setattr(m, "start_retry_span", starter)
    for i in range(5):
        ctx.record_retry(attempt=i + 1, reason="r", original_error="boom")
    assert seen == [("class", "error.message")] * 3 + [("instance", "error.message")] * 2


def test_a_span_method_that_takes_itself_out_of_its_class_runs_to_its_end(ctx, m, monkeypatch):
    # The class may hold the only reference to the method being called.
    log = []

    def make_class():
        def end(self):
            type(self).end = lambda self: log.append("replacement")
            gc.collect()
            log.append("first, to its end")

        return type("Span", (), {"end": end})

    cls = make_class()
    monkeypatch.setattr(m, "start_step_span", lambda **kw: cls())
    ctx.record_step("one")
    ctx.record_step("two")
    assert log == ["first, to its end", "replacement"]


# -- the client's operations -------------------------------------------------------------------


class _Operations:
    """A client's operations as methods of its class; the step send is logged."""

    __slots__ = ()

    def __init__(self, log):
        self.log = log

    def check_policy_sync(self, **kw):
        from telvor_revuvar.types import PolicyCheckResult

        return PolicyCheckResult()

    def start_run_sync(self, **kw):
        from telvor_revuvar.types import RunInfo

        return RunInfo(run_id="run-1", workflow_id="wf-1")

    def complete_run_sync(self, **kw):
        return None

    def record_llm_calls_sync(self, **kw):
        return None

    def record_scores_sync(self, **kw):
        return None

    def record_spans_sync(self, **kw):
        return None

    def record_steps_sync(self, **kw):
        self.log.append(("class", [s["step_name"] for s in kw["steps"]]))


class _Client(_Operations):
    pass


class _SlottedClient(_Operations):
    __slots__ = ("log",)

    def record_steps_sync(self, **kw):
        self.log.append(("slotted", [s["step_name"] for s in kw["steps"]]))


class _HookedClient(_Client):
    def __getattribute__(self, name):
        if name == "record_steps_sync":
            log = object.__getattribute__(self, "log")
            return lambda **kw: log.append(("hooked", [s["step_name"] for s in kw["steps"]]))
        return object.__getattribute__(self, name)


def _instance_send(client, cls):
    client.record_steps_sync = lambda **kw: client.log.append(
        ("instance", [s["step_name"] for s in kw["steps"]]))


def _instance_send_deleted(client, cls):
    _instance_send(client, cls)
    del client.record_steps_sync


def _class_send_replaced(client, cls):
    cls.record_steps_sync = lambda self, **kw: self.log.append(
        ("replaced", [s["step_name"] for s in kw["steps"]]))


def _class_send_static(client, cls):
    cls.record_steps_sync = staticmethod(lambda **kw: client.log.append(
        ("static", [s["step_name"] for s in kw["steps"]])))


def _client_dict_made(client, cls):
    vars(client)  # the client's attributes move from its inline values into a dict


@pytest.mark.parametrize("client_class, change, called", [
    (_Client, None, "class"),
    (_Client, _instance_send, "instance"),
    (_Client, _instance_send_deleted, "class"),
    (_Client, _class_send_replaced, "replaced"),
    (_Client, _class_send_static, "static"),
    (_Client, _client_dict_made, "class"),
    (_SlottedClient, None, "slotted"),
    (_HookedClient, None, "hooked"),
], ids=["unchanged", "instance value", "instance value deleted", "class method replaced",
        "static method", "dict made", "slots", "attribute hook"])
def test_a_send_calls_what_the_clients_attribute_is_at_the_send(m, client_class, change, called):
    # The client class's method is found once per class version; after warm flushes, any change
    # to the client or its class must be seen at the next send, with the same keywords.
    slots = {"__slots__": ()} if "__slots__" in vars(client_class) else {}
    cls = type(client_class.__name__, (client_class,), slots)
    log = []
    client = cls(log)
    assert hasattr(client, "__dict__") is (client_class is not _SlottedClient)
    with m.TelvorContext("agent", client=client) as ctx:
        for i in range(5):
            ctx.record_step(f"warm-{i}")
            ctx.flush_sync()
        if change:
            change(client, cls)
        for name in ("changed", "changed again"):
            ctx.record_step(name)
            ctx.flush_sync()
        ctx._run_info = None  # the exit's own sends are not what this test looks at
    first = {_SlottedClient: "slotted", _HookedClient: "hooked"}.get(client_class, "class")
    assert log == [(first, [f"warm-{i}"]) for i in range(5)] + [
        (called, ["changed"]), (called, ["changed again"])]


def test_a_send_that_takes_itself_out_of_its_class_runs_to_its_end(m):
    # The class may hold the only reference to the method being called.
    log = []

    def make_class():
        def record_steps_sync(self, **kw):
            type(self).record_steps_sync = lambda self, **kw: log.append("replacement")
            gc.collect()
            log.append("first, to its end")

        return type("Client", (_Client,), {"record_steps_sync": record_steps_sync})

    with m.TelvorContext("agent", client=make_class()(log)) as ctx:
        for name in ("one", "two"):
            ctx.record_step(name)
            ctx.flush_sync()
        ctx._run_info = None
    assert log == ["first, to its end", "replacement"]
