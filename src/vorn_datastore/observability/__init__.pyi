"""Observability helpers: tracing of data-store operations."""

from vorn_datastore.observability.tracing import SpanAttributes as SpanAttributes
from vorn_datastore.observability.tracing import SpanCapability as SpanCapability
from vorn_datastore.observability.tracing import SpanEvents as SpanEvents
from vorn_datastore.observability.tracing import SpanOperation as SpanOperation
from vorn_datastore.observability.tracing import datastore_span_attributes as datastore_span_attributes
from vorn_datastore.observability.tracing import datastore_span_name as datastore_span_name
from vorn_datastore.observability.tracing import get_tracer as get_tracer
from vorn_datastore.observability.tracing import set_span_error as set_span_error
from vorn_datastore.observability.tracing import set_span_success as set_span_success

__all__ = [
    "SpanAttributes",
    "SpanCapability",
    "SpanEvents",
    "SpanOperation",
    "datastore_span_attributes",
    "datastore_span_name",
    "get_tracer",
    "set_span_error",
    "set_span_success",
]
