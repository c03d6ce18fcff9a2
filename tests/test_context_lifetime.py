"""The run context as an object: its attribute dict, weak references, finalizers, subclasses and
collection, and the interpreter's method binding on it staying right when an instance shadows a
method."""

from __future__ import annotations

import gc
import sys
import weakref

import pytest

import telvor_revuvar.context as m


class Sub(m.TelvorContext):
    pass


class Slotted(m.TelvorContext):
    __slots__ = ("extra",)


@pytest.mark.parametrize("cls", [m.TelvorContext, Sub, Slotted], ids=lambda c: c.__name__)
def test_instances_free_their_state_and_their_class(cls):
    gc.collect()  # what earlier tests left in cycles
    before = sys.getrefcount(cls)
    for _ in range(200):
        ctx = cls("agent")
        ctx.own = [ctx]  # a cycle through the dict
        ref = weakref.ref(ctx)
        assert ctx.__weakref__ is ref
        del ctx
    gc.collect()
    assert ref() is None
    assert sys.getrefcount(cls) == before


def test_a_finalizer_on_a_subclass_or_on_the_class_runs_once():
    seen = []

    class Finalized(m.TelvorContext):
        def __del__(self):
            seen.append(self.agent_name)

    Finalized("sub")
    gc.collect()
    assert seen == ["sub"]

    m.TelvorContext.__del__ = lambda self: seen.append(self.agent_name)
    try:
        m.TelvorContext("base")
        gc.collect()
    finally:
        del m.TelvorContext.__del__
    m.TelvorContext("after")
    gc.collect()
    assert seen == ["sub", "base"]


def test_a_finalizer_may_keep_the_instance_alive():
    kept = []

    class Resurrected(m.TelvorContext):
        def __del__(self):
            kept.append(self)

    Resurrected("agent")
    gc.collect()
    (ctx,) = kept
    assert ctx.agent_name == "agent" and vars(ctx)["_steps"] == []
    kept.clear()
    gc.collect()


def test_the_attribute_dict_can_be_read_replaced_and_extended():
    ctx = m.TelvorContext("agent")
    assert vars(ctx) is ctx.__dict__ and vars(ctx)["agent_name"] == "agent"
    slotted = Slotted("agent")
    slotted.extra = 1
    assert "extra" not in vars(slotted) and slotted.extra == 1
    ctx.__dict__ = {"agent_name": "other"}
    assert ctx.agent_name == "other"
    with pytest.raises(TypeError):
        ctx.__dict__ = ["not", "a", "dict"]


def test_an_instance_attribute_shadows_a_method_at_a_warm_call_site():
    ctx = m.TelvorContext("agent")

    def call(c):
        return c.record_score("quality", 0.5)

    for _ in range(100):  # long enough for the interpreter to specialise the call site
        assert call(ctx) is None
    ctx.record_score = lambda name, value: ("shadowed", name, value)
    assert call(ctx) == ("shadowed", "quality", 0.5)
    fresh = m.TelvorContext("agent")
    assert call(fresh) is None and len(fresh._scores) == 1
    del ctx.record_score
    assert call(ctx) is None
    assert len(ctx._scores) == 101
