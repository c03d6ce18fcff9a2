"""A small agent program: a planner run with a nested researcher run, reported to the in-memory
controlplane client, traced with the OpenTelemetry SDK. Prints the run tree the controlplane
received."""

import asyncio
import logging

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from telvor_revuvar.client import TelvorRevuvarClient
from telvor_revuvar.context import TelvorContext, generate_session_id
from telvor_revuvar.tracing.processor import TelvorSpanProcessor


def setup_tracing():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    provider.add_span_processor(TelvorSpanProcessor())
    trace.set_tracer_provider(provider)
    return exporter


def research(topic):
    # A child run: inherits client, session and user from the planner's active context.
    with TelvorContext("researcher", inputs={"topic": topic}) as ctx:
        ctx.check_tool_before_execution("web_search")
        ctx.record_step("search", {"query": topic, "hits": 3})
        ctx.record_step("summarise", {"summary": f"{topic}: three sources agree"})
        ctx.set_result({"summary": f"{topic}: three sources agree"})


async def plan(client, session_id):
    async with TelvorContext("planner", workflow_name="trip", client=client,
                             inputs={"goal": "a weekend in Lisbon"}, session_id=session_id,
                             user_id="u-42") as ctx:
        ctx.record_step("outline", {"days": 2})
        ctx.set_tag("team", "travel")
        research("Lisbon museums")
        ctx.record_step("book", {"hotel": "Alfama"})
        await ctx.flush()
        ctx.set_result({"plan": "museums on Saturday, Alfama on Sunday"})


def print_run_tree(client):
    runs = client.runs
    children = {}
    for run_id, run in runs.items():
        parent_wf = (run["start"] or {}).get("parent_workflow_id", "")
        children.setdefault(parent_wf, []).append(run_id)
    by_workflow = {run["workflow_id"]: run_id for run_id, run in runs.items()}

    def show(run_id, depth):
        run = runs[run_id]
        start, done = run["start"], run["completion"] or {}
        pad = "    " * depth
        print(f"{pad}{start['agent_name']}.{start['workflow_name']}  run={run_id[:12]}  "
              f"status={done.get('status')}  trace={done.get('trace_id', '')[:8]}")
        for step in run["steps"]:
            print(f"{pad}  step #{step['position']}: {step['step_name']}")
        for span in run["spans"]:
            print(f"{pad}  span #{span['position']}: {span['kind']:<7} {span['name']}")
        for child in children.get(run["workflow_id"], []):
            show(child, depth + 1)

    for run_id in children.get("", []):
        show(run_id, 0)
    assert all(wf in by_workflow for wf in children if wf)


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    exporter = setup_tracing()
    client = TelvorRevuvarClient()
    asyncio.run(plan(client, generate_session_id()))
    print_run_tree(client)
    print(f"{len(exporter.get_finished_spans())} tracing spans exported")


if __name__ == "__main__":
    main()
