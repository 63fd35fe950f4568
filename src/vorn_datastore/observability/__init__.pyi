# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Observability helpers: tracing of data-store operations."""

from vorn_datastore.observability.tracing import (
    SpanAttributes as SpanAttributes,
    SpanCapability as SpanCapability,
    SpanEvents as SpanEvents,
    SpanOperation as SpanOperation,
    datastore_span_attributes as datastore_span_attributes,
    datastore_span_name as datastore_span_name,
    get_tracer as get_tracer,
    set_span_error as set_span_error,
    set_span_success as set_span_success,
)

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
