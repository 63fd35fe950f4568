"""Span capture for vorn_datastore tests: one SDK tracer provider for the session
(the OpenTelemetry API accepts a global provider once per process) and a fresh
in-memory exporter view per test."""

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter


@pytest.fixture(scope="session")
def _session_span_exporter():
    exporter = InMemorySpanExporter()
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@pytest.fixture
def span_exporter(_session_span_exporter):
    """The in-memory exporter, emptied before the test; read with get_finished_spans()."""
    _session_span_exporter.clear()
    yield _session_span_exporter
    _session_span_exporter.clear()
