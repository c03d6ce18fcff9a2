"""Installs the OpenTelemetry SDK with an exporter that drops every span.

The global tracer provider can be set once per process, so a benchmark process either calls
this before it measures anything or runs with the API's no-op tracer throughout.
"""

from __future__ import annotations

from typing import Sequence


def install_sdk_tracing() -> None:
    from opentelemetry import trace
    from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

    class DroppingExporter(SpanExporter):
        """Accepts every span and keeps none: the SDK's span work without any I/O."""

        def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
            return SpanExportResult.SUCCESS

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(DroppingExporter()))
    trace.set_tracer_provider(provider)
