"""The module as the interpreter sees it: import steps, globals, classes, introspection."""

import inspect
import subprocess
import sys
import textwrap
import types

import pytest

EXPECTED_GLOBALS = [
    "logging", "threading", "time", "_traceback_mod", "uuid", "Token", "Any", "Optional",
    "TelvorRevuvarClient", "estimate_cost", "PolicyViolationError", "_HAS_OTEL", "NoOpSpan",
    "TelvorAttributes", "_infer_provider", "start_agent_span", "start_decision_span",
    "start_governance_span", "start_llm_span", "start_reasoning_span", "start_retrieval_span",
    "start_retry_span", "start_step_span", "start_tool_span", "PolicyCheckResult", "RunInfo",
    "logger", "_safe_json_payload", "generate_session_id", "_builtins", "_original_print",
    "_print_logger", "_ANSI_RE", "_strip_ansi", "_capturing_print", "TelvorContext", "HumanTurn",
    "_fast_paths",
]


def test_globals_are_bound_in_import_order(m):
    names = [n for n in vars(m) if not n.startswith("__")]
    present = [n for n in EXPECTED_GLOBALS if n in names]
    assert names == present
    # Everything but functions of subsystems still to come is there.
    assert set(EXPECTED_GLOBALS) - set(names) <= {"_safe_json_payload", "_strip_ansi", "_capturing_print"}
    assert m._traceback_mod.__name__ == "traceback"
    assert m.logger.name == "telvor_revuvar.context"
    assert m._print_logger.name == "telvor.stdout"
    assert m._ANSI_RE is None or hasattr(m._ANSI_RE, "sub")
    assert not hasattr(m, "__all__")


def test_classes_are_ordinary_classes(m):
    for cls in (m.TelvorContext, m.HumanTurn):
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "telvor_revuvar.context"
        assert cls.__doc__
    ctx = m.TelvorContext("agent")
    assert isinstance(vars(ctx), dict)
    assert m.TelvorContext._LOG_LEVEL_MAP == {
        "DEBUG": 10, "INFO": 20, "WARNING": 30, "ERROR": 40, "CRITICAL": 50}
    assert list(m.TelvorContext._LOG_LEVEL_MAP) == ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]
    assert m.TelvorContext._PLACEHOLDER_ID_PREFIXES == ("hit_", "match_", "row_", "result_")
    assert len(m.TelvorContext._FRAMEWORK_ATTR_PREFIXES) == 10
    assert m.TelvorContext._FRAMEWORK_ATTR_PREFIXES[0] == "telvor.langchain."
    assert m.TelvorContext._FRAMEWORK_ATTR_PREFIXES[-1] == "telvor.letta."


def test_operations_introspect_like_functions(m):
    init = m.TelvorContext.__init__
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "TelvorContext.__init__"
    assert init.__module__ == "telvor_revuvar.context"
    sig = inspect.signature(init)
    assert list(sig.parameters) == [
        "self", "agent_name", "workflow_name", "inputs", "metadata", "client", "enforce_policy",
        "session_id", "user_id", "user_group", "mid_execution_governance", "auto_grounding",
        "on_policy_block"]
    assert sig.parameters["workflow_name"].default == "default"
    assert sig.parameters["agent_name"].default is inspect.Parameter.empty
    assert init.__annotations__["inputs"] == "dict | None"
    assert inspect.signature(m.generate_session_id).parameters == {}
    assert inspect.signature(m.generate_session_id).return_annotation == "str"

    ctx = m.TelvorContext("agent")
    bound = ctx.set_result
    assert inspect.ismethod(bound) and bound.__self__ is ctx
    assert list(inspect.signature(bound).parameters) == ["result"]
    assert m.TelvorContext.set_result.__qualname__ == "TelvorContext.set_result"


def test_static_methods_and_properties(m):
    assert m.TelvorContext._get_parent_ctx() is None
    assert isinstance(inspect.getattr_static(m.TelvorContext, "_get_parent_ctx"), staticmethod)
    prop = inspect.getattr_static(m.TelvorContext, "run_id")
    assert isinstance(prop, property)
    ctx = m.TelvorContext("agent")
    with pytest.raises(AttributeError):
        ctx.run_id = "x"
    assert ctx.run_id == ""


@pytest.mark.parametrize("call, message", [
    (lambda m: m.generate_session_id(1), "generate_session_id() takes 0 positional arguments but 1 was given"),
    (lambda m: m.generate_session_id(x=1), "generate_session_id() got an unexpected keyword argument 'x'"),
    (lambda m: m.TelvorContext._get_parent_ctx(1), "takes 0 positional arguments"),
    (lambda m: m.TelvorContext(), "TelvorContext.__init__() missing 1 required positional argument: 'agent_name'"),
    (lambda m: m.TelvorContext(*["a"] * 13), "TelvorContext.__init__() takes from 2 to 13 positional arguments but 14 were given"),
    (lambda m: m.TelvorContext("a", agent_nam="x"), "TelvorContext.__init__() got an unexpected keyword argument 'agent_nam'"),
    (lambda m: m.TelvorContext("a", agent_name="b"), "TelvorContext.__init__() got multiple values for argument 'agent_name'"),
])
def test_binding_errors_use_the_interpreters_wording(m, call, message):
    with pytest.raises(TypeError) as info:
        call(m)
    assert message in str(info.value)


def test_generate_session_id(m, monkeypatch):
    a, b = m.generate_session_id(), m.generate_session_id()
    assert a != b
    for sid in (a, b):
        assert len(sid) == 21 and sid.startswith("sess_")
        assert all(c in "0123456789abcdef" for c in sid[5:])
        assert sid[5 + 12] == "4"  # the UUID's version digit

    fake = types.SimpleNamespace(uuid4=lambda: types.SimpleNamespace(hex="0123456789abcdef" * 2))
    monkeypatch.setattr(m, "uuid", fake)
    assert m.generate_session_id() == "sess_0123456789abcdef"


def test_time_is_looked_up_when_an_operation_runs(m, monkeypatch):
    ctx = m.TelvorContext("agent")
    ctx._context_start_ms = 1000.0
    monkeypatch.setattr(m, "time", types.SimpleNamespace(monotonic=lambda: 1.2509))
    assert ctx._elapsed_ms() == 250


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_failed_import_leaves_no_module_and_runs_again():
    out = _run("""
        import sys
        sys.modules["telvor_revuvar.cost"] = None   # makes `from .cost import ...` fail
        try:
            import telvor_revuvar.context
        except ImportError as e:
            print("failed", type(e).__name__)
        print("loaded" if "telvor_revuvar.context" in sys.modules else "absent")
        del sys.modules["telvor_revuvar.cost"]
        import telvor_revuvar.context as m
        print(m.TelvorContext("a").workflow_name)
        import importlib
        print(importlib.import_module("telvor_revuvar.context") is m)
    """)
    assert out.returncode == 0, out.stderr
    # The import step's own error reaches the importer unchanged.
    assert out.stdout.split() == ["failed", "ModuleNotFoundError", "absent", "default", "True"]


def test_import_does_nothing_but_import():
    out = _run("""
        import logging, threading
        before = threading.active_count()
        root_handlers = list(logging.getLogger().handlers)
        import telvor_revuvar.context as m
        assert threading.active_count() == before
        assert logging.getLogger().handlers == root_handlers
        assert logging.getLogger("telvor_revuvar.context").handlers == []
        print("ok")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_imports_without_opentelemetry():
    out = _run("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "opentelemetry" or name.startswith("opentelemetry."):
                    raise ImportError("blocked")
        sys.meta_path.insert(0, Block())
        import telvor_revuvar.context as m
        print(m._HAS_OTEL)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_keyword_errors_come_before_too_many_positions(m):
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        m.TelvorContext(*["a"] * 13, bogus=1)
    with pytest.raises(TypeError, match="multiple values for argument 'agent_name'"):
        m.TelvorContext(*["a"] * 13, agent_name="b")


def test_a_debug_line_with_traceback_leaves_no_handled_exception_behind(m, caplog):
    import sys
    from conftest import RecordingClient
    from telvor_revuvar.types import RunInfo

    def gen():
        ctx = m.TelvorContext("child", client=RecordingClient())
        ctx._parent_ctx_ref = object()  # makes the parent summary fail and log its traceback
        ctx._run_info = RunInfo(run_id="r", workflow_id="w")
        ctx.__exit__(None, None, None)
        yield
        yield sys.exc_info()[1]

    caplog.set_level("DEBUG", "telvor_revuvar.context")
    g = gen()
    try:
        raise KeyError("outer")
    except KeyError:
        next(g)
    # Once the outer handler is over, the generator must not still see its exception.
    assert next(g) is None
    assert any("Failed to inject summary" in r.getMessage() for r in caplog.records)


def test_sub_interpreters_are_refused_cleanly():
    out = _run("""
        import _xxsubinterpreters as interpreters
        import telvor_revuvar.context as m
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import telvor_revuvar.context")
        except Exception as e:
            print("refused", "sub-interpreter" in str(e))
        print(m.TelvorContext("a").workflow_name)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["refused", "True", "default"]
