"""The native coroutine of the coroutine operations: the interpreter's coroutine protocol."""

import asyncio
import collections.abc
import gc
import inspect
import logging
import sys
import types
import warnings
import weakref

import pytest

from conftest import RecordingClient
from telvor_revuvar.context import TelvorContext
from telvor_revuvar.errors import PolicyViolationError
from telvor_revuvar.types import PolicyCheckResult, RunInfo

POLICY = PolicyCheckResult(blocked=True, reason="refused")


def _start_run_kwargs(self, parent_workflow_id, root_workflow_id):
    return {"agent_name": self.agent_name, "workflow_name": self.workflow_name,
            "parent_workflow_id": parent_workflow_id, "root_workflow_id": root_workflow_id}


@pytest.fixture(autouse=True)
def start_run_kwargs(monkeypatch):
    if not hasattr(TelvorContext, "_start_run_kwargs"):
        monkeypatch.setattr(TelvorContext, "_start_run_kwargs", _start_run_kwargs, raising=False)


def make_ctx(**client_options):
    ctx = TelvorContext("agent", client=RecordingClient(**client_options))
    ctx._pre_execution_evaluations = []
    return ctx


class Handshake:
    """An awaitable that yields "ping", returns what is sent back, and logs what reaches it."""

    def __init__(self):
        self.seen = []

    def __await__(self):
        try:
            reply = yield "ping"
            return ("reply", reply)
        except ValueError as e:
            self.seen.append(("thrown", e))
            return "recovered"
        except GeneratorExit:
            self.seen.append("closed")
            raise


class AbsorbsAThrow:
    """An awaitable that takes a ValueError thrown in while it waits, and then waits again."""

    def __init__(self):
        self.seen = []

    def __await__(self):
        try:
            yield "first"
        except ValueError as e:
            self.seen.append(e)
        yield "again"
        self.seen.append("resumed")


def _check_policy_awaiting(awaitable):
    ctx = make_ctx()
    ctx.client.check_policy = lambda **kw: awaitable
    return ctx.check_policy()


def _flush_awaiting(awaitable):
    ctx = make_ctx()
    ctx._run_info = RunInfo(run_id="run-1", workflow_id="wf-1")
    ctx._log_steps = False
    ctx.record_step("s")
    ctx.client.record_steps = lambda **kw: awaitable
    return ctx.flush()


def handshake_ctx():
    handshake = Handshake()
    ctx = make_ctx(results={"check_policy": lambda kw: None})
    ctx.client.check_policy = lambda **kw: handshake
    return ctx, handshake


class TestIdentity:
    def test_it_is_recognised_as_a_coroutine(self):
        co = make_ctx().check_policy()
        try:
            assert inspect.isawaitable(co) and asyncio.iscoroutine(co)
            assert isinstance(co, collections.abc.Coroutine)
            assert co.__qualname__ == "TelvorContext.check_policy"
            assert co.__name__ == "check_policy"
            assert "TelvorContext.check_policy" in repr(co)
        finally:
            co.close()

    @pytest.mark.parametrize(
        "name, is_coroutine",
        [("check_policy", True), ("_record_blocked_and_raise", True),
         ("check_policy_sync", False), ("_record_blocked_and_raise_sync", False)],
    )
    def test_only_the_coroutine_forms_are_coroutine_functions(self, name, is_coroutine):
        ctx = make_ctx()
        for fn in (getattr(TelvorContext, name), getattr(ctx, name)):
            assert asyncio.iscoroutinefunction(fn) is is_coroutine
            assert inspect.iscoroutinefunction(fn) is is_coroutine

    def test_the_await_iterator_is_not_the_coroutine(self):
        co = make_ctx().check_policy()
        it = co.__await__()
        assert it is not co and iter(it) is it
        with pytest.raises(TypeError):
            iter(co)
        co.close()


class TestLifecycle:
    def test_nothing_runs_until_awaited_and_a_dropped_one_warns(self):
        ctx = make_ctx()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            co = ctx._record_blocked_and_raise(POLICY, "", "")
            del co
            gc.collect()
        assert ctx.client.calls == []
        assert [str(w.message) for w in caught] == [
            "coroutine 'TelvorContext._record_blocked_and_raise' was never awaited"]
        assert all(w.category is RuntimeWarning for w in caught)

    def test_closing_an_unstarted_one_runs_nothing_and_does_not_warn(self):
        ctx = make_ctx()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            co = ctx.check_policy()
            co.close()
            del co
            gc.collect()
        assert ctx.client.calls == []

    def test_an_argument_error_at_the_call_leaves_no_coroutine(self):
        ctx = make_ctx()
        gc.collect()
        before = {id(o) for o in gc.get_objects() if type(o).__name__ == "native_coroutine"}
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(TypeError, match="missing 1 required positional argument"):
                ctx._record_blocked_and_raise(POLICY, "")
            with pytest.raises(TypeError, match="takes 1 positional argument"):
                ctx.check_policy("extra")
            gc.collect()
        after = {id(o) for o in gc.get_objects() if type(o).__name__ == "native_coroutine"}
        assert after <= before

    def test_a_finished_coroutine_cannot_be_reused(self):
        co = make_ctx().check_policy()
        asyncio.run(self._await(co))
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            co.send(None)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            co.throw(KeyError("late"))
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            asyncio.run(self._await(co))
        assert co.close() is None

    def test_a_just_started_coroutine_takes_only_none(self):
        co = make_ctx().check_policy()
        with pytest.raises(TypeError, match="just-started"):
            co.send(1)
        co.close()

    def test_a_thrown_exception_before_the_start_ends_it_unrun(self):
        ctx = make_ctx()
        co = ctx._record_blocked_and_raise(POLICY, "", "")
        with pytest.raises(KeyError):
            co.throw(KeyError("early"))
        assert ctx.client.calls == []
        with pytest.raises(RuntimeError, match="cannot reuse"):
            co.send(None)

    @staticmethod
    async def _await(co):
        return await co


class TestDelegation:
    def test_sends_go_to_the_inner_awaitable_and_results_come_back_whole(self):
        ctx, _ = handshake_ctx()
        co = ctx.check_policy()
        assert co.send(None) == "ping"
        assert co.cr_await is not None and co.cr_running is False
        with pytest.raises(StopIteration) as stop:
            co.send((1, 2))
        assert stop.value.value == ("reply", (1, 2))
        assert co.cr_await is None

    @pytest.mark.parametrize("args", [(ValueError("x"),), (ValueError,), (ValueError, "x")])
    def test_throw_reaches_the_inner_awaitable(self, args):
        ctx, handshake = handshake_ctx()
        co = ctx.check_policy()
        co.send(None)
        with pytest.raises(StopIteration) as stop:
            co.throw(*args)
        assert stop.value.value == "recovered"
        ((what, error),) = handshake.seen
        assert what == "thrown" and type(error) is ValueError
        if isinstance(args[0], BaseException):
            assert error is args[0]

    @pytest.mark.parametrize("start", [_check_policy_awaiting, _flush_awaiting],
                             ids=["check_policy", "flush"])
    @pytest.mark.parametrize("drive", [lambda co: co, lambda co: co.__await__()],
                             ids=["coroutine", "await iterator"])
    def test_a_throw_taken_by_the_inner_awaitable_leaves_it_suspended(self, start, drive):
        awaited = AbsorbsAThrow()
        co = start(awaited)
        driver = drive(co)
        assert driver.send(None) == "first"
        thrown = ValueError("taken")
        assert driver.throw(thrown) == "again"
        assert awaited.seen == [thrown]
        assert inspect.getcoroutinestate(co) == "CORO_SUSPENDED"
        assert (co.cr_running, co.cr_suspended, co.cr_await is not None) == (False, True, True)
        with pytest.raises(StopIteration):
            driver.send(None)
        assert awaited.seen == [thrown, "resumed"]
        assert inspect.getcoroutinestate(co) == "CORO_CLOSED"

    @pytest.mark.parametrize(
        "enter",
        [lambda co: co.send(None), lambda co: co.throw(KeyError("inside")), lambda co: co.close()],
        ids=["send", "throw", "close"],
    )
    def test_a_coroutine_cannot_be_driven_from_inside_itself(self, enter):
        ctx = make_ctx()
        holder = {}
        ctx.client.check_policy = lambda **kw: enter(holder["co"])
        holder["co"] = ctx.check_policy()
        with pytest.raises(ValueError, match="coroutine already executing"):
            holder["co"].send(None)

    def test_close_reaches_the_inner_awaitable(self):
        ctx, handshake = handshake_ctx()
        co = ctx.check_policy()
        co.send(None)
        assert co.close() is None and handshake.seen == ["closed"]
        assert co.close() is None

    def test_a_suspended_coroutine_dropped_is_closed(self):
        ctx, handshake = handshake_ctx()
        co = ctx.check_policy()
        co.send(None)
        del co
        gc.collect()
        assert handshake.seen == ["closed"]

    @pytest.mark.parametrize("suspend", [False, True], ids=["at-first-send", "after-suspending"])
    def test_the_client_exception_arrives_unchanged(self, suspend):
        failure = ConnectionError("down")
        co = make_ctx(raises={"check_policy": failure}, suspend=suspend).check_policy()
        if suspend:
            co.send(None)
        with pytest.raises(ConnectionError) as raised:
            co.send(None)
        assert raised.value is failure
        # The traceback still runs through the client frame that raised it.
        assert "_answer" in [entry.name for entry in raised.traceback]

    def test_a_tuple_result_is_not_unpacked(self):
        co = make_ctx(results={"check_policy": (1, 2)}).check_policy()
        with pytest.raises(StopIteration) as stop:
            co.send(None)
        assert stop.value.value == (1, 2)

    def test_a_native_coroutine_awaited_from_another_suspends_through_both(self):
        # The nested await uses the await iterator, as the interpreter does for any awaitable.
        inner_ctx = make_ctx(results={"check_policy": "inner"}, suspend=True)
        outer = make_ctx()
        outer.client.check_policy = lambda **kw: inner_ctx.check_policy()
        assert asyncio.run(self._await(outer.check_policy())) == "inner"

    @staticmethod
    async def _await(co):
        return await co


class TestEventLoop:
    def test_tasks_gather_and_timeouts(self):
        ctx = make_ctx(results={"check_policy": "verdict"}, suspend=True)

        class SlowClient(RecordingClient):
            async def check_policy(self, **kw):
                await asyncio.sleep(1)

        slow = make_ctx()
        slow.client = SlowClient()

        async def main():
            task = asyncio.create_task(ctx.check_policy())
            assert "TelvorContext.check_policy" in repr(task)
            both = await asyncio.gather(ctx.check_policy(), ctx.check_policy())
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(slow.check_policy(), 0.01)
            return await task, both

        assert asyncio.run(main()) == ("verdict", ["verdict", "verdict"])

    @pytest.mark.parametrize("yields_before_cancel, sent", [(0, []), (1, []), (2, ["start_run"])])
    def test_cancellation_at_each_await_passes_every_guard(self, caplog, yields_before_cancel,
                                                           sent):
        ctx = make_ctx(suspend=True)

        async def main():
            task = asyncio.ensure_future(ctx._record_blocked_and_raise(POLICY, "", ""))
            for _ in range(yields_before_cancel):
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        with caplog.at_level(logging.DEBUG, logger="telvor_revuvar.context"):
            asyncio.run(main())
        assert ctx.client.names() == sent
        assert caplog.records == []

    def test_an_ordinary_exception_thrown_in_is_absorbed_by_the_guard(self, caplog):
        ctx = make_ctx(suspend=True)
        co = ctx._record_blocked_and_raise(POLICY, "", "")
        co.send(None)
        thrown = KeyError("thrown in")
        with caplog.at_level(logging.DEBUG, logger="telvor_revuvar.context"):
            with pytest.raises(PolicyViolationError):
                co.throw(thrown)
        assert caplog.records[0].exc_info[1] is thrown

    def test_awaiting_under_a_trace_function(self):
        # With tracing on, 3.11 drives `await` through __next__ and StopIteration.
        ctx = make_ctx(suspend=True, results={"check_policy": (1, 2)})
        blocked = make_ctx(suspend=True)

        async def main():
            result = await ctx.check_policy()
            with pytest.raises(PolicyViolationError):
                await blocked._record_blocked_and_raise(POLICY, "", "")
            return result

        def tracer(frame, event, arg):
            return tracer

        previous = sys.gettrace()
        sys.settrace(tracer)
        try:
            result = asyncio.run(main())
        finally:
            sys.settrace(previous)
        assert result == (1, 2)
        assert blocked.client.names() == ["start_run", "complete_run"]


class TestMemory:
    def test_many_runs_hold_no_references(self):
        ctx = make_ctx(suspend=True)

        async def many(n):
            for _ in range(n):
                with pytest.raises(PolicyViolationError):
                    await ctx._record_blocked_and_raise(POLICY, "", "")
                await ctx.check_policy()
                with pytest.raises(PolicyViolationError):
                    ctx._record_blocked_and_raise_sync(POLICY, "", "")
            ctx.client.calls.clear()

        asyncio.run(many(50))
        gc.collect()
        before = (sys.getrefcount(ctx), sys.getrefcount(POLICY), len(gc.get_objects()))
        asyncio.run(many(500))
        gc.collect()
        assert (sys.getrefcount(ctx), sys.getrefcount(POLICY), len(gc.get_objects())) == before

    @pytest.mark.parametrize("end", ["never awaited", "closed while suspended", "finished"])
    def test_more_frames_alive_at_once_than_are_kept_for_reuse(self, end):
        ctx, handshake = handshake_ctx()
        coros = [ctx.check_policy() for _ in range(40)]
        if end != "never awaited":
            assert {co.send(None) for co in coros} == {"ping"}
        # Ended in a scrambled order, so that freed frames are reused out of creation order.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for co in coros[::2] + coros[1::2]:
                if end == "finished":
                    with pytest.raises(StopIteration) as stop:
                        co.send("pong")
                    assert stop.value.value == ("reply", "pong")
                elif end == "closed while suspended":
                    co.close()
            del coros, co
            gc.collect()
        assert handshake.seen == (["closed"] * 40 if end == "closed while suspended" else [])
        # Later runs in reused frames, synchronous and awaited, still run whole.
        for _ in range(3):
            assert ctx.check_policy_sync() is None
            co = ctx.check_policy()
            assert co.send(None) == "ping"
            with pytest.raises(StopIteration) as stop:
                co.send("again")
            assert stop.value.value == ("reply", "again")
        assert ctx.client.names() == ["check_policy_sync"] * 3

    def test_cycles_through_a_coroutine_are_collected(self):
        ctx = make_ctx()
        ctx.pending = ctx.check_policy()
        co_ref, ctx_ref = weakref.ref(ctx.pending), weakref.ref(ctx)
        del ctx
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            gc.collect()
        assert co_ref() is None and ctx_ref() is None

    @pytest.mark.parametrize("finish", ["await", "close"])
    def test_a_finished_coroutine_lets_go_of_its_arguments(self, finish):
        ctx = make_ctx()
        co = ctx.check_policy()
        if finish == "await":
            asyncio.run(TestLifecycle._await(co))
        else:
            co.close()
        ctx_ref = weakref.ref(ctx)
        del ctx
        gc.collect()
        assert ctx_ref() is None and co.cr_await is None

    def test_suspended_coroutines_are_tracked_by_the_collector(self):
        ctx, _ = handshake_ctx()
        co = ctx.check_policy()
        co.send(None)
        assert gc.is_tracked(co)
        assert any(isinstance(r, types.GeneratorType) for r in gc.get_referents(co))
        co.close()


def test_finished_coroutine_refuses_a_throw_and_a_second_awaiter(m):
    import asyncio
    from conftest import RecordingClient
    from telvor_revuvar.types import RunInfo

    ctx = m.TelvorContext("agent", client=RecordingClient(suspend=True))
    ctx._run_info = RunInfo(run_id="r", workflow_id="w")
    ctx.record_step("s")
    co = ctx.flush()
    co.send(None)  # suspended inside the client's send
    with pytest.raises(RuntimeError, match="being awaited already"):
        co.__await__()
    co.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        co.throw(ValueError("late"))


def test_stop_async_iteration_from_an_await_passes_unchanged(m):
    import asyncio
    from conftest import RecordingClient

    client = RecordingClient(raises={"check_policy": StopAsyncIteration("odd")})

    async def main():
        async with m.TelvorContext("agent", client=client):
            pass

    with pytest.raises(StopAsyncIteration):
        asyncio.run(main())


@pytest.mark.parametrize("operation, sends", [
    ("enter", 1), ("exit", 1), ("exit", 2), ("exit", 3), ("flush", 1), ("flush", 2)])
def test_a_dropped_suspended_run_in_a_reference_cycle_is_collected(m, operation, sends):
    from conftest import RecordingClient
    from telvor_revuvar.types import RunInfo

    class Agent:
        pass

    agent = Agent()
    ctx = m.TelvorContext("agent", client=RecordingClient(suspend=True), enforce_policy=False,
                          metadata={"agent": agent})
    if operation == "enter":
        co = ctx.__aenter__()  # suspends in the run start, which holds the metadata
    else:
        ctx._run_info = RunInfo(run_id="r", workflow_id="w")
        ctx._pre_execution_evaluations = []
        ctx.record_step("s")
        ctx._scores.append({"name": "q"})
        ctx.set_result({"agent": agent})
        co = ctx.flush() if operation == "flush" else ctx.__aexit__(None, None, None)
    for _ in range(sends):
        co.send(None)
    agent.pending = co  # the user's data points back at the pending coroutine
    alive = weakref.ref(agent)
    del agent, ctx, co
    gc.collect()
    assert alive() is None
