"""What the interpreter's coroutine introspection reads of a native coroutine: its state, frame,
code, what it awaits and where it was created, as inspect, asyncio and the warnings use them."""

import asyncio
import gc
import inspect
import sys
import warnings

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext

STATES = ("cr_running", "cr_suspended")


def make_ctx(**client_options):
    ctx = TelvorContext("agent", client=RecordingClient(**client_options))
    ctx._pre_execution_evaluations = []
    return ctx


class Park:
    """Yields once; what is sent back becomes the result."""

    def __await__(self):
        return (yield "parked")


def state_of(co):
    return (inspect.getcoroutinestate(co), co.cr_running, co.cr_suspended, co.cr_frame is None)


class TestState:
    def test_each_moment_of_a_run_to_its_end(self):
        ctx = make_ctx()
        seen_inside = []

        async def check_policy(**kwargs):
            seen_inside.append(state_of(co))
            return await Park()

        ctx.client.check_policy = check_policy
        co = ctx.check_policy()
        assert state_of(co) == ("CORO_CREATED", False, False, False)
        assert co.send(None) == "parked"
        assert seen_inside == [("CORO_RUNNING", True, False, False)]
        assert state_of(co) == ("CORO_SUSPENDED", False, True, False)
        with pytest.raises(StopIteration):
            co.send(None)
        assert state_of(co) == ("CORO_CLOSED", False, False, True)

    @pytest.mark.parametrize("suspended", [False, True], ids=["created", "suspended"])
    @pytest.mark.parametrize("end", ["close", "throw"])
    def test_closed_after_close_or_throw(self, suspended, end):
        ctx = make_ctx()
        ctx.client.check_policy = lambda **kw: Park()
        co = ctx.check_policy()
        if suspended:
            co.send(None)
        if end == "close":
            co.close()
        else:
            with pytest.raises(KeyError):
                co.throw(KeyError("stop"))
        assert state_of(co) == ("CORO_CLOSED", False, False, True)

    def test_a_coroutine_that_failed_is_closed(self):
        ctx = make_ctx(raises={"check_policy": ValueError("down")})
        co = ctx.check_policy()
        with pytest.raises(ValueError):
            co.send(None)
        assert state_of(co) == ("CORO_CLOSED", False, False, True)


class TestFrameAndCode:
    def test_the_frame_is_of_the_operations_code_and_the_same_until_done(self):
        ctx = make_ctx()
        ctx.client.check_policy = lambda **kw: Park()
        co = ctx.check_policy()
        frame = co.cr_frame
        assert co.cr_code is TelvorContext.check_policy.__code__
        assert frame.f_code is co.cr_code and frame.f_back is None
        assert frame.f_lineno == co.cr_code.co_firstlineno
        co.send(None)
        assert co.cr_frame is frame
        assert inspect.getcoroutinelocals(co) == {}
        co.close()
        assert co.cr_frame is None and co.cr_code is TelvorContext.check_policy.__code__
        assert inspect.getcoroutinelocals(co) == {}

    def test_asyncio_shows_where_a_task_runs_and_where_its_coroutine_is_defined(self):
        ctx = make_ctx(suspend=True)
        code = TelvorContext.check_policy.__code__
        where = f"{code.co_filename}:{code.co_firstlineno}"

        async def main():
            task = asyncio.create_task(ctx.check_policy())
            await asyncio.sleep(0)
            pending, stack = repr(task), task.get_stack()
            await task
            return pending, stack, repr(task)

        pending, stack, finished = asyncio.run(main())
        assert f"coro=<TelvorContext.check_policy() running at {where}>" in pending
        assert [frame.f_code for frame in stack] == [code]
        assert f"coro=<TelvorContext.check_policy() done, defined at {where}>" in finished


class TestAwait:
    def test_cr_await_is_the_client_coroutine_while_suspended_on_it(self):
        ctx = make_ctx()

        async def client_check(**kwargs):
            return await Park()

        inner = client_check()
        ctx.client.check_policy = lambda **kw: inner
        co = ctx.check_policy()
        assert co.cr_await is None
        co.send(None)
        assert co.cr_await is inner and inner.cr_await is not None
        with pytest.raises(StopIteration):
            co.send(None)
        assert co.cr_await is None

    def test_a_native_coroutine_awaited_by_another_is_shown_itself(self):
        inner_ctx = make_ctx()
        inner_ctx.client.check_policy = lambda **kw: Park()
        inner = inner_ctx.check_policy()
        outer_ctx = make_ctx()
        outer_ctx.client.check_policy = lambda **kw: inner
        outer = outer_ctx.check_policy()
        assert outer.send(None) == "parked"
        assert outer.cr_await is inner
        assert inspect.getcoroutinestate(inner) == "CORO_SUSPENDED"
        outer.close()
        assert inspect.getcoroutinestate(inner) == "CORO_CLOSED"


async def python_twin():
    pass


@pytest.fixture
def origin_tracking():
    """Sets this thread's origin tracking depth; puts the previous one back."""
    before = sys.get_coroutine_origin_tracking_depth()
    yield sys.set_coroutine_origin_tracking_depth
    sys.set_coroutine_origin_tracking_depth(before)


def created_here(ctx):
    # Both on one line: the interpreter records the same creation site for both.
    return ctx.check_policy(), python_twin()


def warning_when_dropped(holder):
    """The warnings given when the coroutine in `holder`, its one reference, is dropped, and the
    place [file, line] of the line that drops it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        here = sys._getframe()
        dropped_at = [here.f_code.co_filename, here.f_lineno + 1]
        holder.clear()
        gc.collect()
    return [(w.category, str(w.message), w.filename, w.lineno) for w in caught], dropped_at


class TestOrigin:
    @pytest.mark.parametrize("depth", [0, 1, 3])
    def test_the_creation_site_is_recorded_as_the_interpreter_records_it(
            self, origin_tracking, depth):
        origin_tracking(depth)
        native, python = created_here(make_ctx())
        origin_tracking(0)
        assert native.cr_origin == python.cr_origin
        if depth == 0:
            assert native.cr_origin is None
        else:
            assert len(native.cr_origin) == depth
            assert native.cr_origin[0][2] == "created_here"
        native.close()
        python.close()

    @pytest.mark.parametrize("depth", [0, 2])
    def test_the_never_awaited_warning_reads_as_the_interpreters_own(
            self, origin_tracking, depth):
        origin_tracking(depth)
        native, python = map(lambda co: [co], created_here(make_ctx()))
        origin_tracking(0)
        (native_warning,), dropped_at = warning_when_dropped(native)
        (python_warning,), _ = warning_when_dropped(python)
        (category, message, *place), (python_category, python_message, *python_place) = (
            native_warning, python_warning)
        head, _, created_at = message.partition("\n")
        python_head, _, python_created_at = python_message.partition("\n")
        assert head == "coroutine 'TelvorContext.check_policy' was never awaited"
        assert python_head == "coroutine 'python_twin' was never awaited"
        assert created_at == python_created_at
        assert created_at.startswith("Coroutine created at") is (depth > 0)
        # Both name the line where the last reference went, as the interpreter's warning does.
        expected = (RuntimeWarning, dropped_at)
        assert (category, place) == (python_category, python_place) == expected
