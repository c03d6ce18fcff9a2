"""A small agent program: a planner run with a nested researcher run, reported to the in-memory
controlplane client, traced with the OpenTelemetry SDK. Both runs call a model; the researcher
also calls a search tool and scores its sources. Prints the run tree the controlplane received,
with the LLM calls, tool calls and scores of each run."""

import asyncio
import logging
import time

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


def web_search(query):
    # Stands in for a real search tool.
    return [{"title": "Museu Nacional do Azulejo", "url": "https://example.org/azulejo"},
            {"title": "Gulbenkian Museum", "url": "https://example.org/gulbenkian"},
            {"title": "MAAT", "url": "https://example.org/maat"}]


def research(topic):
    # A child run: inherits client, session and user from the planner's active context.
    with TelvorContext("researcher", inputs={"topic": topic}) as ctx:
        ctx.record_step("search", {"query": topic})
        ctx.check_tool_before_execution("web_search")
        started = time.monotonic()
        hits = web_search(topic)
        ctx.record_tool_call(name="web_search", input={"query": topic},
                             output={"hits": len(hits)}, tool_type="retrieval",
                             duration_ms=int((time.monotonic() - started) * 1000))
        ctx.record_step("summarise", {"sources": len(hits)})
        summary = f"{topic}: three sources agree"
        # No cost given: the context estimates it from the model and the token counts.
        ctx.record_llm_call(model="gpt-4o-mini", tokens_in=850, tokens_out=120,
                            task="summarise sources", provider="openai", duration_ms=640,
                            prompt_preview=f"Summarise these {len(hits)} pages about {topic}",
                            response_preview=summary)
        ctx.record_score("source_agreement", 0.9, comment="3 of 3 sources agree")
        ctx.set_result({"summary": summary})
    return summary


async def plan(client, session_id):
    async with TelvorContext("planner", workflow_name="trip", client=client,
                             inputs={"goal": "a weekend in Lisbon"}, session_id=session_id,
                             user_id="u-42") as ctx:
        ctx.record_step("outline", {"days": 2})
        ctx.record_llm_call(model="gpt-4o", tokens_in=310, tokens_out=95, cost=0.0017,
                            task="outline the trip", provider="openai", duration_ms=820,
                            prompt_preview="Plan a weekend in Lisbon",
                            response_preview="Day 1: museums. Day 2: Alfama.")
        ctx.set_tag("team", "travel")
        summary = research("Lisbon museums")
        ctx.record_step("book", {"hotel": "Alfama", "based_on": summary})
        await ctx.flush()
        ctx.record_score("plan_complete", True, data_type="boolean")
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
        for call in run["llm_calls"]:
            print(f"{pad}  llm call: {call['model']}  {call['tokens_in']}+{call['tokens_out']} "
                  f"tokens  ${call['cost']:.4f}")
        for span in run["spans"]:
            print(f"{pad}  span #{span['position']}: {span['kind']:<7} {span['name']}")
        for score in run["scores"]:
            value = score.get("string_value", score.get("numeric_value"))
            print(f"{pad}  score: {score['name']} = {value} ({score['data_type']})")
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
