"""Span names, attributes, events and status of data-store spans, captured with the SDK."""

import dataclasses
import importlib.metadata
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
from opentelemetry import trace
from opentelemetry.trace import StatusCode

import vorn_datastore.observability as observability
from vorn_datastore.observability import tracing
from vorn_datastore.observability.tracing import (
    SpanAttributes,
    SpanCapability,
    SpanEvents,
    SpanOperation,
    datastore_span_attributes,
    datastore_span_name,
    get_tracer,
    set_span_error,
    set_span_success,
)

BACKEND, CAPABILITY, OPERATION = SpanAttributes.BACKEND, SpanAttributes.CAPABILITY, SpanAttributes.OPERATION
FILTER_PRESENT = SpanAttributes.FILTER_PRESENT


class InMemoryDataStore:
    pass


class Cache:
    pass


class BatchingError(Exception):
    pass


@dataclasses.dataclass
class Options:
    """A record with the fields of the query options."""

    limit: int | None = None
    offset: int | None = None
    include_fields: list | None = None
    order_by: str | None = None
    order: list | None = None
    order_desc: bool = False


@dataclasses.dataclass
class LegacyOptions:
    """A record with only the legacy fields (no include_fields, no order)."""

    limit: int | None = None
    offset: int | None = None
    order_by: str | None = None
    order_desc: bool = False


def test_export_list():
    assert observability.__all__ == [
        "SpanAttributes", "SpanCapability", "SpanEvents", "SpanOperation", "datastore_span_attributes",
        "datastore_span_name", "get_tracer", "set_span_error", "set_span_success",
    ]
    for name in observability.__all__:
        assert getattr(observability, name) is getattr(tracing, name)


def test_attribute_keys_and_event_name():
    keys = {name: value for name, value in vars(SpanAttributes).items() if name.isupper()}
    assert list(keys) == [
        "BACKEND", "CAPABILITY", "OPERATION", "INPUT_COUNT", "RESULT_COUNT", "BATCH_SIZE", "FILTER_PRESENT",
        "OPTIONS_LIMIT", "OPTIONS_OFFSET", "OPTIONS_INCLUDE_FIELDS_COUNT", "OPTIONS_ORDER_BY_PRESENT",
        "OPTIONS_ORDER_COUNT", "OPTIONS_ORDER_DESC", "CACHE_MATCHING_STRATEGY", "CACHE_HIT",
    ]
    assert all(value == "vorn.datastore." + name.lower() for name, value in keys.items())
    assert SpanEvents.ERROR == "vorn.datastore.error"


@pytest.mark.parametrize(
    ("enum", "members"),
    [
        (SpanCapability, ["unknown", "datastore", "fulltext", "vector", "hybrid", "cache"]),
        (SpanOperation, [
            "create", "create_from_vector", "store", "retrieve", "retrieve_fuzzy", "retrieve_by_vector",
            "update", "delete", "clear",
        ]),
    ],
)
def test_enumerations_are_lower_case_text(enum, members):
    assert [m.value for m in enum] == members
    assert [m.name for m in enum] == [v.upper() for v in members]
    for value in members:
        assert enum(value) == value and str(enum(value)) == value
    with pytest.raises(ValueError):
        enum(members[0].upper())


@pytest.mark.parametrize(
    ("capability", "operation", "name"),
    [
        (SpanCapability.VECTOR, SpanOperation.RETRIEVE_BY_VECTOR, "vorn.datastore.vector.retrieve_by_vector"),
        (SpanCapability.FULLTEXT, SpanOperation.RETRIEVE, "vorn.datastore.fulltext.retrieve"),
        ("fulltext", "retrieve", "vorn.datastore.fulltext.retrieve"),
        (SpanCapability.CACHE, SpanOperation.STORE, "vorn.datastore.cache.store"),
        ("", "", "vorn.datastore.."),
        ("a.b", 3, "vorn.datastore.a.b.3"),
        ("caf\u00e9", "\udc80", "vorn.datastore.caf\u00e9.\udc80"),  # any text goes in as it is
    ],
)
def test_span_name(capability, operation, name):
    assert datastore_span_name(capability, operation) == name


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, {}),
        ({"input_count": 0, "batch_size": 0}, {SpanAttributes.INPUT_COUNT: 0, SpanAttributes.BATCH_SIZE: 0}),
        ({"input_count": -3}, {SpanAttributes.INPUT_COUNT: -3}),
        ({"filters": {}}, {FILTER_PRESENT: True}),
        ({"options": Options(limit=0)}, {SpanAttributes.OPTIONS_LIMIT: 0}),
        ({"options": Options(limit=5, offset=10)}, {SpanAttributes.OPTIONS_LIMIT: 5, SpanAttributes.OPTIONS_OFFSET: 10}),
        ({"options": Options(include_fields=[])}, {SpanAttributes.OPTIONS_INCLUDE_FIELDS_COUNT: 0}),
        ({"options": Options()}, {}),
        ({"options": Options(order_desc=True)}, {}),
        (
            {"options": Options(order_by="score", order_desc=False)},
            {SpanAttributes.OPTIONS_ORDER_BY_PRESENT: True, SpanAttributes.OPTIONS_ORDER_DESC: False},
        ),
        (
            {"options": Options(order=["a", "b"], order_desc=False)},
            {SpanAttributes.OPTIONS_ORDER_COUNT: 2, SpanAttributes.OPTIONS_ORDER_DESC: False},
        ),
        (
            {"options": Options(order_by="", order_desc=1)},
            {SpanAttributes.OPTIONS_ORDER_BY_PRESENT: True, SpanAttributes.OPTIONS_ORDER_DESC: True},
        ),
        (
            {"options": LegacyOptions(limit=1, offset=2, order_by="x", order_desc=True)},
            {
                SpanAttributes.OPTIONS_LIMIT: 1, SpanAttributes.OPTIONS_OFFSET: 2,
                SpanAttributes.OPTIONS_ORDER_BY_PRESENT: True, SpanAttributes.OPTIONS_ORDER_DESC: True,
            },
        ),
        ({"options": types.SimpleNamespace(limit=2.5)}, {SpanAttributes.OPTIONS_LIMIT: 2.5}),
        ({"extra": {}}, {}),
        (
            {"extra": {BACKEND: "Custom", SpanAttributes.CACHE_MATCHING_STRATEGY: "fuzzy"}},
            {BACKEND: "Custom", SpanAttributes.CACHE_MATCHING_STRATEGY: "fuzzy"},
        ),
    ],
    ids=[
        "minimal", "zero-counts", "negative-count", "empty-filter", "limit-zero", "limit-offset",
        "empty-include-fields", "all-defaults", "desc-without-ordering", "legacy-order-by", "structured-order",
        "empty-order-by-is-present", "legacy-record", "namespace", "empty-extra", "extra-overrides",
    ],
)
def test_span_attributes(kwargs, expected):
    attributes = datastore_span_attributes(InMemoryDataStore(), SpanCapability.FULLTEXT, SpanOperation.RETRIEVE, **kwargs)
    base = {BACKEND: "InMemoryDataStore", CAPABILITY: "fulltext", OPERATION: "retrieve", FILTER_PRESENT: False}
    assert attributes == {**base, **expected}
    assert type(attributes[CAPABILITY]) is str


def test_span_attributes_are_a_fresh_map_in_order():
    first = datastore_span_attributes(Cache(), "cache", "store", input_count=1, batch_size=2, filters=[])
    assert list(first) == [BACKEND, CAPABILITY, OPERATION, SpanAttributes.INPUT_COUNT, SpanAttributes.BATCH_SIZE,
                           FILTER_PRESENT]
    assert first[BACKEND] == "Cache"
    first.clear()
    assert len(datastore_span_attributes(Cache(), "cache", "store")) == 4


def test_span_attributes_argument_kinds():
    with pytest.raises(TypeError):
        datastore_span_attributes(Cache(), "cache", "store", None)  # filters is keyword-only
    with pytest.raises(TypeError):
        datastore_span_attributes(Cache(), "cache")


def test_only_a_missing_option_field_is_forgiven():
    class Broken:
        limit = 1

        @property
        def offset(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        datastore_span_attributes(Cache(), "cache", "retrieve", options=Broken())
    with pytest.raises(TypeError):
        datastore_span_attributes(Cache(), "cache", "retrieve", options=types.SimpleNamespace(include_fields=3))


def run_operation(result=None, error=None, **attribute_kwargs):
    """The sequence every caller follows: attributes, span, endings."""
    attributes = datastore_span_attributes(InMemoryDataStore(), SpanCapability.VECTOR, SpanOperation.RETRIEVE,
                                           **attribute_kwargs)
    with get_tracer().start_as_current_span(
        datastore_span_name(SpanCapability.VECTOR, SpanOperation.RETRIEVE),
        attributes=attributes,
        record_exception=False,
        set_status_on_exception=False,
    ) as span:
        try:
            if error is not None:
                raise error
        except Exception as exc:
            set_span_error(span, exc)
            raise
        set_span_success(span, result)
        return result


@pytest.mark.parametrize(
    ("result", "count"),
    [(["a", "b", "c"], 3), ([], 0), (None, None), (("a", "b", "c"), None), ({"a": 1}, None), (7, None)],
    ids=["list", "empty-list", "none", "tuple", "mapping", "number"],
)
def test_success_span(span_exporter, result, count):
    assert run_operation(result, filters={"x": 1}, options=Options(limit=3)) is result
    (span,) = span_exporter.get_finished_spans()
    assert span.name == "vorn.datastore.vector.retrieve"
    assert span.status.status_code is StatusCode.OK and span.status.description is None
    assert span.events == ()
    expected = {
        BACKEND: "InMemoryDataStore", CAPABILITY: "vector", OPERATION: "retrieve", FILTER_PRESENT: True,
        SpanAttributes.OPTIONS_LIMIT: 3,
    }
    if count is not None:
        expected[SpanAttributes.RESULT_COUNT] = count
    assert dict(span.attributes) == expected
    assert span.instrumentation_scope.name == "vorn-datastore"


def test_error_span_carries_only_the_class_name(span_exporter):
    with pytest.raises(BatchingError, match="secret detail"):
        run_operation(error=BatchingError("secret detail"))
    (span,) = span_exporter.get_finished_spans()
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "BatchingError"
    (event,) = span.events
    assert event.name == "vorn.datastore.error"
    assert dict(event.attributes) == {"error_type": "BatchingError"}
    assert "secret detail" not in repr(span.to_json())


def test_get_tracer_is_created_once():
    assert get_tracer() is get_tracer()
    assert tracing._tracer is get_tracer()


@pytest.fixture
def fresh_tracer(monkeypatch):
    """No tracer cached yet; the provider calls are counted."""
    monkeypatch.setattr(tracing, "_tracer", None)
    calls = []
    real = trace.get_tracer

    def counting_get_tracer(*args, **kwargs):
        calls.append(args)
        time.sleep(0.05)  # widen the window in which other threads arrive
        return real(*args, **kwargs)

    monkeypatch.setattr(trace, "get_tracer", counting_get_tracer)
    return calls


def test_concurrent_first_calls_share_one_tracer(fresh_tracer):
    barrier = threading.Barrier(8)
    tracers = []

    def first_call():
        barrier.wait()
        tracers.append(get_tracer())

    threads = [threading.Thread(target=first_call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(tracers) == 8 and all(t is tracers[0] for t in tracers)
    assert len(fresh_tracer) == 1


def test_version_falls_back_without_package_metadata(fresh_tracer, monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    get_tracer()
    assert fresh_tracer == [("vorn-datastore", "0.0.0")]


def test_version_comes_from_package_metadata(fresh_tracer, monkeypatch):
    monkeypatch.setattr(importlib.metadata, "version", lambda name: {"vorn-datastore": "1.2.3"}[name])
    get_tracer()
    assert fresh_tracer == [("vorn-datastore", "1.2.3")]


def test_failed_creation_caches_nothing_and_releases_the_lock(fresh_tracer, monkeypatch):
    def broken(name):
        raise OSError("metadata unreadable")

    monkeypatch.setattr(importlib.metadata, "version", broken)
    with pytest.raises(OSError, match="metadata unreadable"):
        get_tracer()
    assert tracing._tracer is None
    assert not tracing._tracer_lock.locked()
    monkeypatch.setattr(importlib.metadata, "version", lambda name: "9.9.9")
    assert get_tracer() is tracing._tracer is not None


def test_without_provider_everything_runs_and_records_nothing():
    script = textwrap.dedent(
        """
        import sys
        import vorn_datastore.observability.tracing as tracing
        assert "opentelemetry" not in sys.modules  # nothing is imported or created at load
        assert tracing._tracer is None
        span_name = tracing.datastore_span_name("fulltext", "create")
        attributes = tracing.datastore_span_attributes(object(), "fulltext", "create", input_count=2)
        with tracing.get_tracer().start_as_current_span(span_name, attributes=attributes) as span:
            tracing.set_span_success(span, [1, 2])
            tracing.set_span_error(span, ValueError("x"))
            assert not span.is_recording()
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_span_attributes_name_the_class_and_members_as_read_now():
    class Store(InMemoryDataStore):
        pass

    named = [datastore_span_attributes(backend, SpanCapability.CACHE, SpanOperation.STORE)[BACKEND]
             for backend in (Store(), 3, object())]
    Store.__name__ = "Renamed"  # a class renamed after its first span is named anew
    again = datastore_span_attributes(Store(), SpanCapability.CACHE, SpanOperation.STORE)
    assert named + [again[BACKEND]] == ["Store", "int", "object", "Renamed"]
    assert (again[CAPABILITY], again[OPERATION]) == ("cache", "store")
    for capability, operation in [(SpanCapability.CACHE, SpanOperation.STORE), ("cache", "store")] * 2:
        made = datastore_span_attributes(Store(), capability, operation)
        assert (made[CAPABILITY], made[OPERATION]) == ("cache", "store")
        assert type(made[CAPABILITY]) is str and type(made[OPERATION]) is str
