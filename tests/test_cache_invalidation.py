"""Every cache of the native context, driven through each route that must invalidate it.

Each row primes a cache with a call, changes what the cached result was made from, and calls
again. The native context must then behave as attribute access and name lookup in Python do:
each row runs on the native context and on the plain-Python twin of the bench, and both must
observe the same; where the twin cannot follow (it keeps a module from its own import), the row
states what Python semantics give.
"""

from __future__ import annotations

import contextvars
import logging
import sys
import time
import types
from pathlib import Path
from unittest import mock

import pytest

import telvor_revuvar.context as ctxmod
import telvor_revuvar.instrumentors._context_var as context_var_module
import telvor_revuvar.tracing as tracing
from conftest import RecordingClient
from telvor_revuvar.tracing import spans as tracing_spans

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import plain_context  # noqa: E402

LOGGER = "telvor_revuvar.context"
FAKE_SECONDS = 1e6


class Side:
    """One implementation: its context class, the module whose globals it reads, and where its
    span starters are looked up."""

    def __init__(self, name, cls, module, starters):
        self.name, self.cls, self.module, self.starters = name, cls, module, starters

    def context(self, client=None):
        return self.cls("agent", client=client or RecordingClient())


NATIVE = Side("native", ctxmod.TelvorContext, ctxmod, ctxmod)
PLAIN = Side("plain", plain_context.PlainContext, plain_context, tracing_spans)


class CallLog:
    """A stand-in logger that notes each step line it is given."""

    def __init__(self):
        self.lines = []

    def _note(self, msg, *args, **kwargs):
        if isinstance(msg, str) and msg.startswith("Step"):
            self.lines.append(msg % args)

    debug = info = warning = error = _note


class StepLines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        if record.getMessage().startswith("Step"):
            self.lines.append(record.getMessage())


class ModuleLogger:
    """The module logger at WARNING with a handler noting step lines, set afresh for each side
    of a row and restored afterwards."""

    def __init__(self):
        self.logger = logging.getLogger(LOGGER)
        self.saved = dict(vars(self.logger))
        self.handler = StepLines()

    def _put_back(self):
        # The parent is left as it is: the logging module sets it when an ancestor is made.
        own = vars(self.logger)
        for key in [k for k in own if k not in self.saved]:
            del own[key]
        own.update({k: v for k, v in self.saved.items() if k != "parent"})
        own["_cache"] = {}

    def fresh(self):
        self._put_back()
        self.logger.handlers = [*self.saved["handlers"], self.handler]
        self.logger.setLevel(logging.WARNING)
        self.handler.lines = []

    def restore(self):
        self._put_back()


@pytest.fixture
def module_logger():
    log = ModuleLogger()
    yield log
    log.restore()


def elapsed_minus_fake(ctx):
    return ctx._elapsed_ms() - int(FAKE_SECONDS * 1000 - ctx._context_start_ms)


def fake_clock():
    return FAKE_SECONDS


# -- module globals, and globals of other modules -----------------------------------------------


def global_replaced(side, mp, log):
    with side.context() as ctx:
        ctx.record_step("primed")
        stand_in = CallLog()
        mp.setattr(side.module, "logger", stand_in)
        ctx.record_step("after")
    return stand_in.lines


def global_deleted_and_added_again(side, mp, log):
    with side.context() as ctx:
        ctx.record_step("primed")
        stand_in = CallLog()
        mp.delattr(side.module, "logger")
        mp.setattr(side.module, "logger", stand_in, raising=False)
        ctx.record_step("after")
    return stand_in.lines


def clock_replaced(side, mp, log):
    with side.context() as ctx:
        ctx._elapsed_ms()
        mp.setattr(time, "monotonic", fake_clock)
        return elapsed_minus_fake(ctx)


def clock_deleted_and_added_again(side, mp, log):
    with side.context() as ctx:
        ctx._elapsed_ms()
        mp.delattr(time, "monotonic")
        mp.setattr(time, "monotonic", fake_clock, raising=False)
        return elapsed_minus_fake(ctx)


def clock_module_replaced(side, mp, log):
    # Another module in place of `time`: another module dict to read the clock from.
    with side.context() as ctx:
        ctx._elapsed_ms()
        other = types.ModuleType("time")
        other.monotonic = fake_clock
        mp.setattr(side.module, "time", other)
        return elapsed_minus_fake(ctx)


class ClockModule(types.ModuleType):
    @property
    def monotonic(self):
        return fake_clock


def clock_module_class_replaced(side, mp, log):
    # The module's class defines `monotonic` as a property, which wins over the module dict.
    with side.context() as ctx:
        ctx._elapsed_ms()
        mp.setattr(time, "__class__", ClockModule)
        return elapsed_minus_fake(ctx)


def clock_module_class_given_a_data_descriptor(side, mp, log):
    cls = type("TimeModule", (types.ModuleType,), {})
    mp.setattr(time, "__class__", cls)
    with side.context() as ctx:
        ctx._elapsed_ms()
        cls.monotonic = property(lambda self: fake_clock)
        return elapsed_minus_fake(ctx)


def flag_replaced_on_another_module(side, mp, log):
    with side.context() as ctx:
        ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0, full_response="r1")
        mp.setattr(tracing, "_capture_content", True)
        ctx.record_llm_call(model="m", tokens_in=2, tokens_out=1, cost=1.0, full_response="r2")
        return [s["output_data"] for s in ctx._spans[-2:]]


# -- imports through sys.modules ----------------------------------------------------------------


def module_swapped_in_sys_modules(side, mp, log):
    # Entry sets the active context through the variable of the module sys.modules holds now.
    with side.context():
        pass
    stand_in = types.ModuleType(context_var_module.__name__)
    stand_in._current_context = contextvars.ContextVar("stand_in", default=None)
    mp.setitem(sys.modules, context_var_module.__name__, stand_in)
    with side.context() as ctx:
        return stand_in._current_context.get() is ctx


def tracing_package_swapped_in_sys_modules(side, mp, log):
    with side.context() as ctx:
        ctx.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0, full_response="r1")
        stand_in = types.ModuleType(tracing.__name__)
        stand_in._capture_content = True
        mp.setitem(sys.modules, tracing.__name__, stand_in)
        ctx.record_llm_call(model="m", tokens_in=2, tokens_out=1, cost=1.0, full_response="r2")
        return [s["output_data"] for s in ctx._spans[-2:]]


# -- attributes and methods of other objects, read against their class --------------------------


def run_ids_sent(side, change):
    """The run id of two sends, with `change(info, cls, base)` applied between them."""
    base = type("Base", (), {})
    cls = type("Started", (base,), {})
    info = cls()
    info.run_id, info.workflow_id = "first", "wf"
    client = RecordingClient()
    with side.context(client) as ctx:
        ctx._run_info = info
        ctx.record_step("one")
        ctx.flush_sync()
        info = change(ctx, info, cls, base) or info
        ctx.record_step("two")
        ctx.flush_sync()
        ctx._run_info = None  # the exit's own sends are not what this looks at
    return [kw["run_id"] for kw in client.kwargs_of("record_steps_sync")]


def attribute_changed_on_the_class(side, mp, log):
    def change(ctx, info, cls, base):
        cls.run_id = property(lambda self: "from the class")
    return run_ids_sent(side, change)


def attribute_changed_on_a_base(side, mp, log):
    def change(ctx, info, cls, base):
        base.run_id = property(lambda self: "from the base")
    return run_ids_sent(side, change)


def instance_of_a_subclass(side, mp, log):
    def change(ctx, info, cls, base):
        sub = type("Sub", (cls,), {"run_id": property(lambda self: "from the subclass")})
        ctx._run_info = other = sub()
        other.workflow_id = "wf"
        return other
    return run_ids_sent(side, change)


def method_changed_on_a_base(side, mp, log):
    events = []
    base = type("SpanBase", (), {"end": lambda self: events.append("first end")})
    span = type("Span", (base,), {})
    mp.setattr(side.starters, "start_step_span", lambda **kw: span())
    with side.context() as ctx:
        ctx.record_step("one")
        base.end = lambda self: events.append("end replaced on the base")
        ctx.record_step("two")
    return events


# -- the run context class and its instances ----------------------------------------------------


def class_method_replaced(side, mp, log):
    with side.context() as ctx:
        ctx.record_step("primed")
        mp.setattr(side.cls, "_elapsed_ms", lambda self: 4242)
        ctx.record_step("after")
        return ctx._spans[-1]["start_offset_ms"]


def instance_method_put_deleted_and_put_again(side, mp, log):
    with side.context() as ctx:
        ctx.record_step("primed")
        vars(ctx)["_elapsed_ms"] = lambda: 111
        ctx.record_step("one")
        del vars(ctx)["_elapsed_ms"]
        vars(ctx)["_elapsed_ms"] = lambda: 222
        ctx.record_step("two")
        return [s["start_offset_ms"] for s in ctx._spans[-2:]]


def own_method_replaced_on_the_class(side, mp, log):
    seen = []
    with side.context() as ctx:
        ctx.record_decision(name="d", options=["a"], chosen="a", confidence=0.5)
        mp.setattr(side.cls, "record_score", lambda self, name, value, **kw: seen.append(name))
        ctx.record_decision(name="e", options=["a"], chosen="a", confidence=0.5)
        return seen, [s["name"] for s in ctx._scores]


def state_read_through_a_property_mock(side, mp, log):
    held = []
    with side.context() as ctx:
        ctx.record_step("one")
        patched = mock.PropertyMock(return_value=held)
        mp.setattr(side.cls, "_steps", patched, raising=False)
        ctx.record_step("two")
        own = [s["step_name"] for s in vars(ctx)["_steps"]]
        mp.undo()
    return [s["step_name"] for s in held], own, patched.call_count > 0


def state_written_through_a_property(side, mp, log):
    writes = []
    with side.context() as ctx:
        ctx.record_step("one")
        store = [vars(ctx)["_step_counter"]]

        def put(self, value):
            writes.append(value)
            store[0] = value
        mp.setattr(side.cls, "_step_counter", property(lambda self: store[0], put), raising=False)
        ctx.record_step("two")
        ctx.record_step("three")
        mp.undo()
        return writes, [s["position"] for s in ctx._steps], vars(ctx)["_step_counter"]


def state_read_back_through_a_property_mock(side, mp, log):
    # A descriptor whose reads differ from what it was given: the position is what it reads.
    with side.context() as ctx:
        ctx.record_step("one")
        patched = mock.PropertyMock(return_value=41)
        mp.setattr(side.cls, "_step_counter", patched, raising=False)
        ctx.record_step("two")
        mp.undo()
        return patched.mock_calls, ctx._steps[-1]["position"], vars(ctx)["_step_counter"]


def state_set_through_a_property_at_construction(side, mp, log):
    names = []
    mp.setattr(side.cls, "agent_name", property(lambda self: "read", lambda self, v: names.append(v)),
               raising=False)
    ctx = side.context()
    return names, "agent_name" in vars(ctx)


# -- the logger shortcut ------------------------------------------------------------------------


def logged_steps(side, log, change):
    with side.context() as ctx:
        # The first call fills the logger's level cache; once the logger's dict has changed
        # (a key added and taken out again), the second reads that cache afresh and finds the
        # line dropped.
        ctx.record_step("primed")
        vars(log.logger)["touched"] = True
        del vars(log.logger)["touched"]
        ctx.record_step("primed again")
        change(log.logger)
        ctx.record_step("after")
    return log.handler.lines


def logger_level_set(side, mp, log):
    return logged_steps(side, log, lambda lg: lg.setLevel(logging.INFO))


def ancestor_logger_level_set(side, mp, log):
    # Only the level cache changes: the ancestor's setLevel clears every logger's cache.
    ancestor = logging.getLogger(LOGGER.rpartition(".")[0])
    mp.setattr(ancestor, "level", ancestor.level)
    ancestor.setLevel(logging.WARNING)
    log.logger.setLevel(logging.NOTSET)
    return logged_steps(side, log, lambda lg: ancestor.setLevel(logging.INFO))


def logger_level_cache_replaced(side, mp, log):
    def change(lg):
        lg._cache = {logging.INFO: True}
    return logged_steps(side, log, change)


class LoudLogger(logging.Logger):
    def isEnabledFor(self, level):
        return True


def logger_class_replaced(side, mp, log):
    return logged_steps(side, log, lambda lg: mp.setattr(lg, "__class__", LoudLogger))


def logger_class_given_a_data_descriptor_for_disabled(side, mp, log):
    # The instance says disabled; the class's property says not, and wins.
    log.logger.setLevel(logging.INFO)
    log.logger.disabled = True

    def change(lg):
        mp.setattr(logging.Logger, "disabled", property(lambda self: False, lambda self, v: None),
                   raising=False)
    return logged_steps(side, log, change)


def logger_class_given_a_data_descriptor_for_the_level_cache(side, mp, log):
    def change(lg):
        mp.setattr(logging.Logger, "_cache", property(lambda self: {logging.INFO: True}),
                   raising=False)
    return logged_steps(side, log, change)


def logger_base_class_given_a_data_descriptor(side, mp, log):
    log.logger.setLevel(logging.INFO)
    log.logger.disabled = True

    def change(lg):
        mp.setattr(logging.Filterer, "disabled", property(lambda self: False, lambda self, v: None),
                   raising=False)
    return logged_steps(side, log, change)


# -- records made from templates, names made from texts -----------------------------------------


def record_changed_after_it_was_made(side, mp, log):
    with side.context() as ctx:
        ctx.record_step("one", {"a": 1})
        first = ctx._spans[-1]
        first["kind"], first["status"] = "changed", "error"
        first["attributes"]["x"] = 1
        ctx.record_step("two")
        last = ctx._spans[-1]
        fields = {k: last[k] for k in ("name", "kind", "status", "attributes", "output_data")}
        return fields, last["attributes"] is first["attributes"]


def names_of_texts_seen_before(side, mp, log):
    with side.context() as ctx:
        for text in ["alpha", "".join(["al", "pha"]), "beta", "alpha"]:
            ctx.record_delegation(delegate=text)
        for attempt in (1, 2, 1):
            ctx.record_retry(attempt=attempt, reason="timeout", strategy="backoff")
        return [s["step_name"] for s in ctx._steps], [
            s["name"] for s in ctx._spans if s["kind"] == "retry"]


# Each row: (cache, route, scenario, expected). With an expectation, only the native context
# runs the row (the twin keeps what it imported); without, the two must agree.
ROWS = [
    ("module globals", "a replaced value", global_replaced, None),
    ("module globals", "a deleted and re-added key", global_deleted_and_added_again, None),
    ("other modules' globals", "a replaced value", clock_replaced, None),
    ("other modules' globals", "a deleted and re-added key", clock_deleted_and_added_again, None),
    ("other modules' globals", "a value on another module", flag_replaced_on_another_module,
     None),
    ("own clock", "a replaced dict", clock_module_replaced, None),
    ("own clock", "the class of a module replaced", clock_module_class_replaced, None),
    ("own clock", "the class of a module given a data descriptor",
     clock_module_class_given_a_data_descriptor, None),
    ("imports", "a sys.modules entry swapped", module_swapped_in_sys_modules, None),
    ("tracing module of the LLM call", "a sys.modules entry swapped",
     tracing_package_swapped_in_sys_modules, [None, {"full_response": "r2"}]),
    ("class answers", "a class attribute changed on the class", attribute_changed_on_the_class,
     None),
    ("class answers", "a class attribute changed on a base", attribute_changed_on_a_base, None),
    ("class answers", "a subclass", instance_of_a_subclass, None),
    ("class methods", "a class attribute changed on a base", method_changed_on_a_base, None),
    ("own methods of the context class", "a class attribute changed on the class",
     class_method_replaced, None),
    ("own methods of the context class", "a method of a recorder replaced on the class",
     own_method_replaced_on_the_class, None),
    ("instance _elapsed_ms", "a deleted and re-added key",
     instance_method_put_deleted_and_put_again, None),
    ("state in the instance dict", "the class given a data descriptor (read)",
     state_read_through_a_property_mock, None),
    ("state in the instance dict", "the class given a data descriptor (write)",
     state_written_through_a_property, None),
    ("state in the instance dict", "the class given a data descriptor (read back)",
     state_read_back_through_a_property_mock, None),
    ("state in the instance dict", "the class given a data descriptor (construction)",
     state_set_through_a_property_at_construction, None),
    ("logger shortcut", "a replaced value (level set)", logger_level_set, None),
    ("logger shortcut", "a replaced value (level set on an ancestor)",
     ancestor_logger_level_set, None),
    ("logger shortcut", "a replaced dict (level cache)", logger_level_cache_replaced, None),
    ("logger shortcut", "the class of a logger replaced", logger_class_replaced, None),
    ("logger shortcut", "the class of a logger given a data descriptor",
     logger_class_given_a_data_descriptor_for_disabled, None),
    ("logger shortcut", "the class of a logger given a data descriptor for its level cache",
     logger_class_given_a_data_descriptor_for_the_level_cache, None),
    ("logger shortcut", "a class attribute changed on a base",
     logger_base_class_given_a_data_descriptor, None),
    ("span templates", "a record changed after it was made", record_changed_after_it_was_made,
     None),
    ("joined names", "an equal text made apart, another text, another number",
     names_of_texts_seen_before, None),
]


def keep_order(namespaces):
    """Puts each namespace's keys back in their order: a key deleted and added again moves to
    the end, and the module's own surface is checked in order elsewhere."""
    orders = [(d, list(d)) for d in namespaces]

    def restore():
        for d, order in orders:
            for key in order:
                if key in d:
                    d[key] = d.pop(key)
    return restore


@pytest.mark.parametrize(
    "scenario, expected",
    [(scenario, expected) for _, _, scenario, expected in ROWS],
    ids=[f"{cache}: {route}" for cache, route, _, _ in ROWS],
)
def test_a_cache_is_invalidated_as_python_semantics_require(scenario, expected, module_logger):
    observed = {}
    for side in (NATIVE,) if expected is not None else (NATIVE, PLAIN):
        module_logger.fresh()
        restore_order = keep_order([vars(side.module), vars(time)])
        with pytest.MonkeyPatch.context() as mp:
            observed[side.name] = scenario(side, mp, module_logger)
        restore_order()
    if expected is not None:
        assert observed["native"] == expected
    else:
        assert observed["native"] == observed["plain"]
