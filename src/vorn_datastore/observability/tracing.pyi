# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Tracing helpers: span names, attribute keys and span endings for data-store operations."""

from collections.abc import Mapping
from enum import StrEnum
import threading
from typing import Any, ClassVar

from opentelemetry.trace import Span, Tracer

_tracer: Tracer | None
_tracer_lock: threading.Lock

class SpanAttributes:
    """Attribute keys of data-store spans. Values are low-cardinality: names, counts and flags, never filter values, content or credentials."""
    BACKEND: ClassVar[str] = 'vorn.datastore.backend'
    CAPABILITY: ClassVar[str] = 'vorn.datastore.capability'
    OPERATION: ClassVar[str] = 'vorn.datastore.operation'
    INPUT_COUNT: ClassVar[str] = 'vorn.datastore.input_count'
    RESULT_COUNT: ClassVar[str] = 'vorn.datastore.result_count'
    BATCH_SIZE: ClassVar[str] = 'vorn.datastore.batch_size'
    FILTER_PRESENT: ClassVar[str] = 'vorn.datastore.filter_present'
    OPTIONS_LIMIT: ClassVar[str] = 'vorn.datastore.options_limit'
    OPTIONS_OFFSET: ClassVar[str] = 'vorn.datastore.options_offset'
    OPTIONS_INCLUDE_FIELDS_COUNT: ClassVar[str] = 'vorn.datastore.options_include_fields_count'
    OPTIONS_ORDER_BY_PRESENT: ClassVar[str] = 'vorn.datastore.options_order_by_present'
    OPTIONS_ORDER_COUNT: ClassVar[str] = 'vorn.datastore.options_order_count'
    OPTIONS_ORDER_DESC: ClassVar[str] = 'vorn.datastore.options_order_desc'
    CACHE_MATCHING_STRATEGY: ClassVar[str] = 'vorn.datastore.cache_matching_strategy'
    CACHE_HIT: ClassVar[str] = 'vorn.datastore.cache_hit'

class SpanEvents:
    """Event names of data-store spans."""
    ERROR: ClassVar[str] = 'vorn.datastore.error'

class SpanCapability(StrEnum):
    """Capability names used in span names and attributes."""

    UNKNOWN = 'unknown'
    DATASTORE = 'datastore'
    FULLTEXT = 'fulltext'
    VECTOR = 'vector'
    HYBRID = 'hybrid'
    CACHE = 'cache'

class SpanOperation(StrEnum):
    """Operation names used in span names and attributes."""

    CREATE = 'create'
    CREATE_FROM_VECTOR = 'create_from_vector'
    STORE = 'store'
    RETRIEVE = 'retrieve'
    RETRIEVE_FUZZY = 'retrieve_fuzzy'
    RETRIEVE_BY_VECTOR = 'retrieve_by_vector'
    UPDATE = 'update'
    DELETE = 'delete'
    CLEAR = 'clear'

def get_tracer() -> Tracer:
    """Return the library's process-wide tracer, created on first use.

    The tracer comes from the OpenTelemetry API's global tracer provider, with
    the instrumentation name "vorn-datastore" and the installed package's
    version ("0.0.0" when the package metadata is not found). No provider is
    ever configured here; without one, the API's no-op tracer is returned.
    """

def datastore_span_name(capability: SpanCapability | str, operation: SpanOperation | str) -> str:
    """Return the span name "vorn.datastore.<capability>.<operation>"."""

def datastore_span_attributes(
    backend: object,
    capability: SpanCapability | str,
    operation: SpanOperation | str,
    *,
    filters: Any | None = None,
    options: Any | None = None,
    input_count: int | None = None,
    batch_size: int | None = None,
    extra: Mapping[str, bool | int | str] | None = None,
) -> dict[str, bool | int | str]:
    """Build the attributes of a data-store span.

    Always sets the back end's class name, the capability, the operation and
    whether filters were given; the input count and batch size when given;
    from `options`, the limit and offset, the number of include fields and of
    order entries, whether a legacy `order_by` is present, and the
    descending flag when some ordering is present; then the entries of
    `extra`, which may replace standard keys. Values are recorded unchanged.
    """

def set_span_success(span: Span, result: Any | None = None) -> None:
    """Mark a span successful: record the result count when the result is a list, then set status Ok."""

def set_span_error(span: Span, exception: BaseException) -> None:
    """Mark a span failed.

    Adds a "vorn.datastore.error" event whose only attribute, "error_type", is
    the exception's class name, and sets status Error with that name. The
    message is recorded nowhere. Does not raise.
    """
