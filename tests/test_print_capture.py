"""Print capture into the "telvor.stdout" logger, and colour-code removal."""

import builtins
import io
import logging
import re
import sys
import threading

import pytest

ORIGINAL_PRINT = builtins.print


@pytest.fixture
def make_ctx(m, client):
    return lambda: m.TelvorContext("agent", client=client)


@pytest.fixture
def logged(caplog):
    """The messages logged to "telvor.stdout", as a list that fills while the test runs."""
    caplog.set_level(logging.INFO, logger="telvor.stdout")

    class Messages:
        def __call__(self):
            return [r.getMessage() for r in caplog.records if r.name == "telvor.stdout"]

        @property
        def records(self):
            return [r for r in caplog.records if r.name == "telvor.stdout"]

    return Messages()


@pytest.fixture
def capturing(make_ctx):
    ctx = make_ctx()
    ctx._attach_stdout_capture()
    yield ctx
    ctx._detach_stdout_capture()


def printed_by_builtin(*args, **kwargs):
    out = io.StringIO()
    ORIGINAL_PRINT(*args, file=out, **kwargs)
    return out.getvalue()


PRINTS = {
    "no arguments": ((), {}, []),
    "colour codes and a number": (("\x1b[31mred\x1b[0m", 42), {}, ["red 42"]),
    "separator": (("a", "b"), {"sep": "-"}, ["a-b"]),
    "separator none": (("a", "b"), {"sep": None}, ["a b"]),
    "blanks only": (("   ",), {}, []),
    "colour codes only": (("\x1b[1;32m\x1b[0m",), {}, []),
    "outer whitespace stripped, inner kept": (("  x  y  ",), {}, ["x  y"]),
    "percent sign": (("100% done %s",), {}, ["100% done %s"]),
    "end is not logged": (("a",), {"end": "!\n"}, ["a"]),
    "erasing sequence stays": (("\x1b[2Jclear",), {}, ["\x1b[2Jclear"]),
    "object text": (({"k": 1},), {}, ["{'k': 1}"]),
}


@pytest.mark.parametrize("args, kwargs, expected", PRINTS.values(), ids=PRINTS.keys())
def test_print_writes_as_the_builtin_and_logs_the_cleaned_text(
    capturing, logged, capsys, args, kwargs, expected
):
    print(*args, **kwargs)
    assert capsys.readouterr().out == printed_by_builtin(*args, **kwargs)
    assert logged() == expected
    assert all(r.levelno == logging.INFO and r.args == () for r in logged.records)


def test_print_to_another_stream_is_logged(capturing, logged, capsys):
    target = io.StringIO()
    print("to file", file=target, flush=True)
    print("to stderr", file=sys.stderr)
    assert target.getvalue() == "to file\n"
    assert capsys.readouterr().err == "to stderr\n"
    assert logged() == ["to file", "to stderr"]


def test_print_error_propagates_before_anything_is_logged(capturing, logged):
    with pytest.raises(TypeError):
        print("a", "b", sep=5)
    assert logged() == []


def test_prints_of_other_threads_are_captured(capturing, logged, capsys):
    worker = threading.Thread(target=print, args=("from worker",))
    worker.start()
    worker.join()
    assert capsys.readouterr().out == "from worker\n"
    assert logged() == ["from worker"]


def test_log_handler_that_prints_does_not_recurse(capturing, logged, capsys):
    class PrintingHandler(logging.Handler):
        def emit(self, record):
            print("handled:", record.getMessage())

    handler = PrintingHandler()
    logging.getLogger("telvor.stdout").addHandler(handler)
    try:
        print("hello")
    finally:
        logging.getLogger("telvor.stdout").removeHandler(handler)
    assert capsys.readouterr().out == "hello\nhandled: hello\n"
    assert logged() == ["hello"]


def test_nested_contexts_only_the_owner_restores(m, make_ctx):
    outer, inner = make_ctx(), make_ctx()
    outer._attach_stdout_capture()
    inner._attach_stdout_capture()
    assert builtins.print is m._capturing_print
    assert (outer._stdout_capture, inner._stdout_capture) == (True, None)

    inner._detach_stdout_capture()
    assert builtins.print is m._capturing_print and outer._stdout_capture is True

    outer._detach_stdout_capture()
    assert builtins.print is m._original_print and outer._stdout_capture is None


def test_detach_without_attach_leaves_print_alone(make_ctx):
    ctx = make_ctx()
    ctx._detach_stdout_capture()
    assert builtins.print is ORIGINAL_PRINT and ctx._stdout_capture is None


def test_owner_leaves_a_print_installed_over_the_hook(capturing):
    def replacement(*args, **kwargs):
        pass

    builtins.print = replacement
    capturing._detach_stdout_capture()
    assert builtins.print is replacement and capturing._stdout_capture is None


class RecordingPrint:
    """A print another library installed: records its calls and writes through the builtin."""

    def __init__(self, delegate=ORIGINAL_PRINT):
        self.calls, self.delegate = [], delegate

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.delegate(*args, **kwargs)


def test_print_installed_before_attach_is_kept_and_restored(m, make_ctx, logged, capsys):
    theirs = RecordingPrint()
    builtins.print = theirs
    ctx = make_ctx()
    ctx._attach_stdout_capture()
    assert builtins.print is m._capturing_print

    print("x", end="?\n")
    ctx._detach_stdout_capture()

    assert builtins.print is theirs
    assert theirs.calls == [(("x",), {"end": "?\n"})]
    assert capsys.readouterr().out == "x?\n"
    assert logged() == ["x"]


def test_wrapper_over_the_hook_under_a_later_hook_prints_once(m, make_ctx, logged, capsys):
    first = make_ctx()
    first._attach_stdout_capture()
    wrapper = RecordingPrint(delegate=m._capturing_print)  # wraps the hook it found
    builtins.print = wrapper
    first._detach_stdout_capture()

    second = make_ctx()
    second._attach_stdout_capture()  # now the hook forwards to the wrapper, which calls the hook
    print("once")
    second._detach_stdout_capture()

    assert builtins.print is wrapper
    assert capsys.readouterr().out == "once\n"
    assert logged() == ["once"]


# Bold green "word", then a reset; and a screen-erasing sequence, which is not a colour code.
STRIPS = [("\x1b[1;32mword\x1b[0m", "word"), ("\x1b[2Jword", "\x1b[2Jword"), ("plain", "plain")]


@pytest.fixture(params=["module", "class", "instance"])
def strip_ansi(request, m, make_ctx):
    return {
        "module": lambda: m._strip_ansi,
        "class": lambda: m.TelvorContext._strip_ansi,
        "instance": lambda: make_ctx()._strip_ansi,
    }[request.param]()


@pytest.mark.parametrize("text, expected", STRIPS)
def test_strip_ansi_removes_colour_codes_only(strip_ansi, text, expected):
    assert strip_ansi(text) == expected
    assert strip_ansi(text=text) == expected


def test_strip_ansi_refuses_what_is_not_text(strip_ansi):
    for bad in (None, b"\x1b[0m"):
        with pytest.raises(TypeError, match="'text'"):
            strip_ansi(bad)


def test_only_the_module_function_keeps_the_compiled_pattern(m, monkeypatch, capturing):
    monkeypatch.setattr(m, "_ANSI_RE", None)
    m.TelvorContext._strip_ansi("\x1b[0m")
    assert m._ANSI_RE is None

    print("\x1b[0mx")
    pattern = m._ANSI_RE
    assert isinstance(pattern, re.Pattern) and pattern.pattern == "\\x1b\\[[0-9;]*m"
    m._strip_ansi("y")
    assert m._ANSI_RE is pattern
