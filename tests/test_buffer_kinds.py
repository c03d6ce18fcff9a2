"""Record buffers of other kinds than the exact list: what a run sends stays the same.

An agent or a test may put a list subclass or a deque in place of any of a context's buffers.
Every operation then writes and reads that buffer as Python code would, through its own methods,
and the client receives the same records as with the exact lists the constructor makes.
"""

import asyncio
import collections

import pytest

from conftest import RecordingClient


class _Sub(list):
    """A list subclass with nothing of its own."""


class _OwnMethods(list):
    """A list subclass with methods of its own, each noting its call in a shared log."""

    def __init__(self, log, name):
        super().__init__()
        self.log, self.name = log, name

    def _note(self, method):
        self.log.append((self.name, method))

    def append(self, item):
        self._note("append")
        super().append(item)

    def insert(self, index, item):
        self._note("insert")
        super().insert(index, item)

    def clear(self):
        self._note("clear")
        super().clear()

    def __iter__(self):
        self._note("iter")
        return super().__iter__()

    def __len__(self):
        self._note("len")
        return super().__len__()


KINDS = {
    "list": lambda log, name: [],
    "list subclass": lambda log, name: _Sub(),
    "own methods": _OwnMethods,
    "deque": lambda log, name: collections.deque(),
}


def with_buffers(ctx, kind, log, owner="ctx"):
    """Puts a buffer of `kind` in place of every list the constructor made."""
    for name, value in list(vars(ctx).items()):
        if type(value) is list:
            setattr(ctx, name, KINDS[kind](log, f"{owner}.{name}"))
    return ctx


def records(ctx):
    ctx.record_step("plan", {"n": 1})
    ctx.record_llm_call(model="m-1", tokens_in=3, tokens_out=4, prompt_preview="hi")
    ctx.record_score("quality", 0.5)
    ctx.record_tool_call(name="search", input={"q": "x"}, output="found")
    ctx.record_delegation(delegate="helper")
    ctx.record_retrieval_result(relevance_score=0.8, source="kb")
    ctx.record_user_message("hello")
    ctx.record_communication(channel="email", recipient="a@b.c", body="hi")
    ctx.record_policy_check(policy_name="pii", action="warn")
    ctx._otel_spans.append({"name": "GET /x", "kind": "http", "_otel_span_id": "s1"})


def later_records(ctx):
    ctx.record_step("act")
    ctx.record_score("speed", 1.0)
    ctx._otel_spans.append({"name": "GET /y", "kind": "http", "_otel_span_id": "s2"})


def run_records(m, client, kind, log):
    with with_buffers(m.TelvorContext("agent", client=client), kind, log) as ctx:
        records(ctx)


def run_flush_sync(m, client, kind, log):
    with with_buffers(m.TelvorContext("agent", client=client), kind, log) as ctx:
        records(ctx)
        ctx.flush_sync()
        later_records(ctx)


def run_flush(m, client, kind, log):
    async def main():
        async with with_buffers(m.TelvorContext("agent", client=client), kind, log) as ctx:
            records(ctx)
            await ctx.flush()
            later_records(ctx)
    asyncio.run(main())


def run_nested(m, client, kind, log):
    with with_buffers(m.TelvorContext("parent", client=client), kind, log, "parent"):
        with with_buffers(m.TelvorContext("child"), kind, log, "child") as child:
            records(child)


def run_mid_execution(m, client, kind, log):
    ctx = m.TelvorContext("agent", client=client, mid_execution_governance=True)
    with with_buffers(ctx, kind, log):
        records(ctx)
        later_records(ctx)


# What each scenario must reach through a buffer's own methods, when it has some.
SCENARIOS = [
    pytest.param(run_records, {("ctx._steps", "append"), ("ctx._llm_calls", "append"),
                               ("ctx._scores", "append"), ("ctx._spans", "append"),
                               ("ctx._delegations", "append"), ("ctx._communications", "append"),
                               ("ctx._governance_spans", "append"), ("ctx._spans", "insert")},
                 id="records, exit"),
    pytest.param(run_flush_sync, {("ctx._llm_calls", "clear"), ("ctx._steps", "clear"),
                                  ("ctx._scores", "clear"), ("ctx._spans", "clear"),
                                  ("ctx._otel_spans", "clear"), ("ctx._spans", "insert")},
                 id="flush_sync"),
    pytest.param(run_flush, {("ctx._llm_calls", "clear"), ("ctx._steps", "clear"),
                             ("ctx._scores", "clear"), ("ctx._spans", "clear"),
                             ("ctx._otel_spans", "clear"), ("ctx._spans", "insert")},
                 id="flush"),
    pytest.param(run_nested, {("parent._spans", "append"), ("parent._spans", "insert"),
                              ("child._spans", "insert"), ("parent._delegations", "append")},
                 id="nested child"),
    pytest.param(run_mid_execution, {("ctx._steps", "append"), ("ctx._spans", "insert")},
                 id="mid-execution check"),
]

_VARYING = {"duration_ms", "start_offset_ms", "timestamp", "timestamp_ms", "trace_id",
            "root_span_id"}


def comparable(value):
    """A sent value with every sequence as a list and clock readings and trace ids masked."""
    if isinstance(value, dict):
        return {k: ("<varies>" if k in _VARYING else comparable(v)) for k, v in value.items()}
    if isinstance(value, (list, tuple, collections.deque)):
        return [comparable(v) for v in value]
    return value


def sent(run, m, kind):
    client = RecordingClient()
    log = []
    run(m, client, kind, log)
    return comparable(client.calls), log


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "list"])
@pytest.mark.parametrize("run, reached", SCENARIOS)
def test_a_buffer_of_another_kind_sends_what_a_list_sends(m, run, reached, kind):
    expected, _ = sent(run, m, "list")
    got, log = sent(run, m, kind)
    assert got == expected
    if kind == "own methods":
        assert reached <= set(log)


class _RefusesClear(list):
    def clear(self):
        raise RuntimeError("refused")


@pytest.mark.parametrize("refusing", ["_llm_calls", "_steps", "_scores", "_spans", "_otel_spans"])
def test_a_flush_that_cannot_empty_a_buffer_loses_no_record(m, refusing):
    def run(flush):
        client = RecordingClient()
        with m.TelvorContext("agent", client=client) as ctx:
            setattr(ctx, refusing, _RefusesClear())
            records(ctx)
            del ctx._otel_spans[:]  # nothing captured: the merge changes nothing
            before = {name: list(getattr(ctx, name)) for name in
                      ("_llm_calls", "_steps", "_scores", "_spans", "_otel_spans")}
            if flush:
                with pytest.raises(RuntimeError, match="refused"):
                    ctx.flush_sync()
                after = {name: list(getattr(ctx, name)) for name in before}
                assert after == before
        return comparable(client.calls)

    assert run(flush=True) == run(flush=False)
