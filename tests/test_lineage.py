"""The run context as the active context, and the lineage pair read from the active parent."""

import contextvars
import sys
import types

import pytest

from telvor_revuvar.instrumentors import _context_var
from telvor_revuvar.instrumentors._context_var import _current_context
from telvor_revuvar.types import RunInfo


class _RootRaises:
    _run_info = RunInfo(run_id="r", workflow_id="W")

    @property
    def _root_workflow_id(self):
        raise RuntimeError("unreadable")


def _parent(run_info, **extra):
    return types.SimpleNamespace(_run_info=run_info, **extra)


@pytest.mark.parametrize(
    "active, expected",
    [
        pytest.param(None, ("", ""), id="no-active-context"),
        pytest.param(_parent(None, _root_workflow_id="R"), ("", ""), id="run-not-started"),
        pytest.param(_parent(RunInfo(workflow_id="W"), _root_workflow_id=""), ("W", "W"),
                     id="root-empty-falls-back-to-parent"),
        pytest.param(_parent(RunInfo(workflow_id="W"), _root_workflow_id="R"), ("W", "R"),
                     id="root-travels-down"),
        pytest.param(_parent(RunInfo(workflow_id="W")), ("W", "W"), id="no-root-attribute"),
        pytest.param(_parent(types.SimpleNamespace(run_id="r")), ("", ""),
                     id="run-info-without-workflow-id"),
        pytest.param(types.SimpleNamespace(), ("", ""), id="active-without-run-info"),
        pytest.param(_RootRaises(), ("W", ""), id="root-read-fails-keeps-parent"),
        pytest.param(0, ("", ""), id="identity-test-not-truth-test"),
    ],
)
def test_detect_parent_context(m, client, active, expected):
    ctx = m.TelvorContext("child", client=client)
    _current_context.set(active)
    assert ctx._detect_parent_context() == expected


def test_lineage_of_a_chain_of_real_contexts(m, client):
    outer = m.TelvorContext("outer", client=client)
    outer._run_info = RunInfo(run_id="r0", workflow_id="wf-outer")
    outer._root_workflow_id = "wf-outer"
    child = m.TelvorContext("child", client=client)
    grandchild = m.TelvorContext("grandchild", client=client)

    outer._activate_context_var()
    assert child._detect_parent_context() == ("wf-outer", "wf-outer")
    child._run_info = RunInfo(run_id="r1", workflow_id="wf-child")
    child._root_workflow_id = "wf-outer"
    child._activate_context_var()
    assert grandchild._detect_parent_context() == ("wf-child", "wf-outer")
    child._clear_context_var()
    outer._clear_context_var()


def test_variable_without_a_value_gives_empty_lineage(m, client, monkeypatch):
    monkeypatch.setattr(_context_var, "_current_context", contextvars.ContextVar("unset"))
    assert m.TelvorContext("a", client=client)._detect_parent_context() == ("", "")


def test_nested_activation_restores_the_outer_context(m, client):
    a = m.TelvorContext("a", client=client)
    b = m.TelvorContext("b", client=client)
    before = object()
    _current_context.set(before)

    a._activate_context_var()
    b._activate_context_var()
    assert _current_context.get() is b
    b._clear_context_var()
    assert _current_context.get() is a and b._context_token is None
    a._clear_context_var()
    assert _current_context.get() is before and a._context_token is None


def test_clear_without_activation_or_twice_does_nothing(m, client):
    ctx = m.TelvorContext("a", client=client)
    ctx._clear_context_var()
    ctx._activate_context_var()
    ctx._clear_context_var()
    ctx._clear_context_var()
    assert ctx._context_token is None and _current_context.get() is None


def test_activation_without_the_variable_module(m, client, monkeypatch):
    ctx = m.TelvorContext("a", client=client)
    monkeypatch.setitem(sys.modules, "telvor_revuvar.instrumentors._context_var", None)
    ctx._activate_context_var()
    assert ctx._context_token is None
    ctx._clear_context_var()
    assert ctx._context_token is None


def test_reset_with_a_foreign_token_is_absorbed(m, client):
    ctx = m.TelvorContext("a", client=client)
    contextvars.copy_context().run(ctx._activate_context_var)  # the token belongs elsewhere
    assert ctx._context_token is not None
    ctx._clear_context_var()
    assert ctx._context_token is None


class _Interrupting:
    def get(self, *args):
        raise KeyboardInterrupt

    set = reset = get


@pytest.mark.parametrize("op", ["_detect_parent_context", "_activate_context_var",
                                "_clear_context_var"])
def test_interrupts_pass_the_guards(m, client, monkeypatch, op):
    ctx = m.TelvorContext("a", client=client)
    ctx._context_token = object()
    monkeypatch.setattr(_context_var, "_current_context", _Interrupting())
    with pytest.raises(KeyboardInterrupt):
        getattr(ctx, op)()


class _ModuleWithProperty(types.ModuleType):
    """A module whose class answers the name, so its dictionary is not where the value lives."""

    def __init__(self, name, var):
        super().__init__(name)
        self._var = var

    @property
    def _current_context(self):
        return self._var


def _replacement_module(kind, name, var):
    if kind == "plain":
        mod = types.ModuleType(name)
        mod._current_context = var
    elif kind == "module-getattr":
        mod = types.ModuleType(name)
        mod.__getattr__ = lambda attr: var if attr == "_current_context" else None
    else:
        mod = _ModuleWithProperty(name, var)
    return mod


@pytest.mark.parametrize("kind", ["plain", "module-getattr", "class-property"])
def test_the_variable_module_is_looked_up_at_each_call(m, client, monkeypatch, kind):
    # The import is answered from a cache after the first call; a module replaced in sys.modules,
    # or one whose name is not a plain global, is still what the next call reads.
    name = "telvor_revuvar.instrumentors._context_var"
    ctx = m.TelvorContext("a", client=client)
    assert m.TelvorContext._get_parent_ctx() is None
    var = contextvars.ContextVar("replacement", default=None)
    var.set(ctx)
    monkeypatch.setitem(sys.modules, name, _replacement_module(kind, name, var))
    assert m.TelvorContext._get_parent_ctx() is ctx
    other = m.TelvorContext("b", client=client)
    var.set(other)
    assert m.TelvorContext._get_parent_ctx() is other
    monkeypatch.undo()
    assert m.TelvorContext._get_parent_ctx() is None
