"""The capability base: construction, query features, observed operations,
batch sizes, batches, encryption hooks, and update/delete/clear with their
no-op rules, exercised through a small in-memory back end written in Python."""

import asyncio

import pytest
from opentelemetry.trace import StatusCode

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import (
    DataStoreCapability,
    create_updated_chunk,
    has_empty_filters,
    is_empty_delete_request,
    requires_options_based_delete,
)
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryFilter, QueryOptions, and_, not_, or_
from vorn_datastore.core.filters.schema import QueryFeatureSupport, QueryOptionFeature
from vorn_datastore.observability.tracing import SpanAttributes, SpanOperation

BATCH = SpanAttributes.BATCH_SIZE


class MemoryCapability(DataStoreCapability):
    """Keeps chunks in a dict and records every hook call."""

    def __init__(self, chunks=(), **kwargs):
        super().__init__(**kwargs)
        self.chunks = {c.id: c for c in chunks}
        self.calls = []
        self.returned = None

    async def _retrieve(self, *args, **kwargs):
        self.calls.append(("_retrieve", args, kwargs))
        self.returned = list(self.chunks.values())
        return self.returned

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        self.calls.append(("_update", (update_values, filters, batch_size), kwargs))
        normalized = self._normalize_filters(filters)
        if self._should_skip_update(normalized):
            return
        for key, chunk in list(self.chunks.items()):
            self.chunks[key] = create_updated_chunk(chunk, update_values)

    async def _delete(self, filters=None, options=None, **kwargs):
        self.calls.append(("_delete", (filters, options), kwargs))
        if is_empty_delete_request(self._normalize_filters(filters), options):
            return None
        removed = len(self.chunks)
        self.chunks.clear()
        return {"deleted": removed}

    async def _clear(self, **kwargs):
        self.calls.append(("_clear", (), kwargs))
        self.chunks.clear()


class EqOnly(MemoryCapability):
    _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ}, query_options=set())


class Upper:
    """Stands in for an encryption capability: upper-cases content."""

    is_enabled = True

    def encrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.upper(), metadata=c.metadata) for c in chunks]

    def decrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.lower(), metadata=c.metadata, score=c.score) for c in chunks]

    def encrypt_update_values(self, values):
        return {**values, "content": values["content"].upper()} if "content" in values else dict(values)


def only_span(exporter):
    spans = exporter.get_finished_spans()
    assert len(spans) == 1
    return spans[0]


# --- construction and query features -------------------------------------------------


@pytest.mark.parametrize("size", [0, -5])
def test_default_batch_size_must_be_positive(size):
    with pytest.raises(ValueError, match=r"^Default batch size must be a positive integer\.$"):
        MemoryCapability(default_batch_size=size)


def test_construction_keeps_encryption_and_default():
    enc = Upper()
    cap = MemoryCapability(encryption=enc, default_batch_size=1)
    assert cap._encryption is enc and cap._default_batch_size == 1
    cap = MemoryCapability()
    assert cap._encryption is None and cap._default_batch_size is None
    with pytest.raises(TypeError):  # not comparable with an integer
        MemoryCapability(default_batch_size="3")


def test_abstract_hooks_required():
    with pytest.raises(TypeError):
        DataStoreCapability()

    class NoClear(DataStoreCapability):
        async def _retrieve(self, *a, **k): ...
        async def _update(self, update_values, filters=None, batch_size=None, **k): ...
        async def _delete(self, filters=None, options=None, **k): ...

    with pytest.raises(TypeError):
        NoClear()


@pytest.mark.parametrize("hook,args", [("_retrieve", ()), ("_update", ({},)), ("_delete", ()), ("_clear", ())])
async def test_base_hooks_raise_not_implemented_without_message(hook, args):
    cap = MemoryCapability()
    with pytest.raises(NotImplementedError) as info:
        await getattr(DataStoreCapability, hook)(cap, *args)
    assert str(info.value) == ""


def test_query_features():
    features = MemoryCapability().query_features
    assert features.filter_operators == set(FilterOperator)
    assert features.query_options == set(QueryOptionFeature)
    assert MemoryCapability().query_features is DataStoreCapability._query_features
    assert EqOnly().query_features is EqOnly._query_features
    assert DataStoreCapability._observability_capability == "datastore"


# --- batch sizes and batches ------------------------------------------------------------


@pytest.mark.parametrize(
    "instance_default,request_size,operation_default,expected",
    [
        (None, None, None, None),
        (None, None, 100, 100),
        (50, None, 100, 50),
        (50, 7, 100, 7),
        (None, 7, None, 7),
    ],
)
def test_resolve_batch_size(instance_default, request_size, operation_default, expected):
    cap = MemoryCapability(default_batch_size=instance_default)
    assert cap._resolve_batch_size(request_size, operation_default) == expected


@pytest.mark.parametrize("request_size", [True, 2.5, "3"])
def test_resolve_batch_size_type_error(request_size):
    with pytest.raises(TypeError, match=r"^batch_size must be an int or None\.$"):
        MemoryCapability()._resolve_batch_size(request_size)


@pytest.mark.parametrize("request_size", [0, -3])
def test_resolve_batch_size_value_error(request_size):
    message = f"Invalid batch_size={request_size}. Use batch_size=None to disable batching or provide a positive integer."
    with pytest.raises(ValueError) as info:
        MemoryCapability()._resolve_batch_size(request_size, 100)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "items,size,expected",
    [([], 2, []), ([1, 2, 3, 4, 5], 2, [[1, 2], [3, 4], [5]]), ([1, 2, 3, 4, 5], None, [[1, 2, 3, 4, 5]])],
)
async def test_run_batched(items, size, expected):
    seen, running = [], []

    async def per_batch(batch):
        assert not running  # batches never overlap
        running.append(1)
        await asyncio.sleep(0)
        seen.append(list(batch))
        running.pop()

    assert await MemoryCapability()._run_batched(items, size, per_batch) is None
    assert seen == expected


async def test_run_batched_invalid_size_and_fail_fast():
    calls = []

    async def per_batch(batch):
        calls.append(batch)

    with pytest.raises(ValueError, match=r"^Batch size must be a positive integer, got 0$"):
        await MemoryCapability()._run_batched([1, 2], 0, per_batch)
    assert calls == []

    error = KeyError("second")

    async def failing(batch):
        calls.append(batch)
        if len(calls) == 2:
            raise error

    with pytest.raises(KeyError) as info:
        await MemoryCapability()._run_batched([1, 2, 3, 4, 5, 6], 2, failing)
    assert info.value is error
    assert calls == [[1, 2], [3, 4]]


# --- observed operations -------------------------------------------------------------------


async def test_observed_success_with_list_result(span_exporter):
    cap = MemoryCapability()
    chunks = [Chunk(content=str(i)) for i in range(3)]

    async def work():
        return chunks

    result = await cap._run_observed_operation(
        SpanOperation.RETRIEVE, work, filters=QueryFilter(filters=[]), options=QueryOptions(limit=5), input_count=2,
        batch_size=25, extra={"custom": "x"},
    )
    assert result is chunks
    span = only_span(span_exporter)
    assert span.name == "vorn.datastore.datastore.retrieve"
    assert span.status.status_code is StatusCode.OK
    assert dict(span.attributes) == {
        SpanAttributes.BACKEND: "MemoryCapability",
        SpanAttributes.CAPABILITY: "datastore",
        SpanAttributes.OPERATION: "retrieve",
        SpanAttributes.INPUT_COUNT: 2,
        BATCH: 25,
        SpanAttributes.FILTER_PRESENT: True,
        SpanAttributes.OPTIONS_LIMIT: 5,
        SpanAttributes.RESULT_COUNT: 3,
        "custom": "x",
    }


async def test_observed_none_result_and_current_span(span_exporter):
    from opentelemetry import trace

    seen = []

    async def work():
        seen.append(trace.get_current_span())

    assert await MemoryCapability()._run_observed_operation(SpanOperation.CLEAR, work) is None
    span = only_span(span_exporter)
    assert seen[0].get_span_context().span_id == span.context.span_id
    assert span.status.status_code is StatusCode.OK
    assert SpanAttributes.RESULT_COUNT not in span.attributes


@pytest.mark.parametrize("fail", [False, True])
async def test_observed_span_is_a_child_of_the_callers_which_is_current_again_after(span_exporter, fail):
    from opentelemetry import trace

    async def work():
        if fail:
            raise ValueError("x")

    with trace.get_tracer("test").start_as_current_span("caller") as caller:
        try:
            await MemoryCapability()._run_observed_operation(SpanOperation.CLEAR, work)
        except ValueError:
            assert fail
        assert trace.get_current_span() is caller
    assert trace.get_current_span() is trace.INVALID_SPAN
    [span] = [s for s in span_exporter.get_finished_spans() if s.name != "caller"]
    assert span.parent.span_id == caller.get_span_context().span_id and span.end_time is not None
    assert span.status.status_code is (StatusCode.ERROR if fail else StatusCode.OK)


async def test_observed_error_reaches_caller_unchanged(span_exporter):
    error = ValueError("secret detail")

    async def work():
        raise error

    with pytest.raises(ValueError) as info:
        await MemoryCapability()._run_observed_operation(SpanOperation.DELETE, work)
    assert info.value is error
    assert info.value.__cause__ is None and info.value.__context__ is None
    span = only_span(span_exporter)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "ValueError"
    assert [(e.name, dict(e.attributes)) for e in span.events] == [("vorn.datastore.error", {"error_type": "ValueError"})]
    assert "secret detail" not in repr(span.to_json())


@pytest.mark.parametrize("fail", [False, True])
async def test_observed_batch_size_getter(span_exporter, fail):
    resolved = [None]

    async def work():
        resolved[0] = 100
        if fail:
            raise RuntimeError("boom")
        return "done"

    if fail:
        with pytest.raises(RuntimeError):
            await MemoryCapability()._run_observed_operation(SpanOperation.UPDATE, work, batch_size=lambda: resolved[0])
    else:
        assert await MemoryCapability()._run_observed_operation(
            SpanOperation.UPDATE, work, batch_size=lambda: resolved[0]) == "done"
    assert only_span(span_exporter).attributes[BATCH] == 100


async def test_observed_getter_still_none(span_exporter):
    async def work():
        raise ValueError("validation")

    with pytest.raises(ValueError):
        await MemoryCapability()._run_observed_operation(SpanOperation.UPDATE, work, batch_size=lambda: None)
    assert BATCH not in only_span(span_exporter).attributes


async def test_observed_cancellation_records_nothing(span_exporter):
    started = asyncio.Event()

    async def work():
        started.set()
        await asyncio.sleep(10)

    task = asyncio.ensure_future(MemoryCapability()._run_observed_operation(SpanOperation.CLEAR, work))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    span = only_span(span_exporter)
    assert span.status.status_code is StatusCode.UNSET
    assert not span.events


# --- retrieve and encryption hooks -------------------------------------------------------


async def test_retrieve_passes_arguments_and_returns_the_list():
    cap = MemoryCapability([Chunk(id="a", content="x")])
    result = await cap.retrieve("q", 3, top_k=2)
    assert result is cap.returned
    assert cap.calls == [("_retrieve", ("q", 3), {"top_k": 2})]


async def test_retrieve_decrypts_with_encryption():
    cap = MemoryCapability([Chunk(id="a", content="SECRET", score=0.5)], encryption=Upper())
    [chunk] = await cap.retrieve()
    assert chunk.content == "secret" and chunk.score == 0.5


def test_encryption_hooks_pass_through_when_off():
    class Off(Upper):
        is_enabled = False

    chunks, values = [Chunk(content="x")], {"content": "x"}
    for cap in (MemoryCapability(), MemoryCapability(encryption=Off())):
        assert cap._encrypt_chunks(chunks) is chunks
        assert cap._decrypt_chunks(chunks) is chunks
        assert cap._encrypt_update_values(values) is values
    cap = MemoryCapability(encryption=Upper())
    assert cap._encrypt_chunks(chunks)[0].content == "X"
    assert cap._encrypt_update_values(values) == {"content": "X"}


# --- update, delete, clear ----------------------------------------------------------------


async def test_update_flow_and_span(span_exporter):
    cap = MemoryCapability([Chunk(id="a", content="old", metadata={"k": 1})], encryption=Upper())
    clause = FilterClause(key="metadata.k", value=1, operator=FilterOperator.EQ)
    assert await cap.update({"content": "new"}, clause, tag="t") is None
    [(name, (values, filters, size), kwargs)] = cap.calls
    assert (name, values, size, kwargs) == ("_update", {"content": "NEW"}, 100, {"tag": "t"})
    assert filters is clause
    assert cap.chunks["a"].content == "NEW"
    span = only_span(span_exporter)
    assert span.name == "vorn.datastore.datastore.update"
    assert span.attributes[SpanAttributes.INPUT_COUNT] == 1
    assert span.attributes[BATCH] == 100
    assert span.attributes[SpanAttributes.FILTER_PRESENT] is True


@pytest.mark.parametrize("default,requested,expected", [(None, None, 100), (25, None, 25), (25, 10, 10), (None, 10, 10)])
async def test_update_batch_size(default, requested, expected):
    cap = MemoryCapability(default_batch_size=default)
    await cap.update({}, batch_size=requested)
    [(_, (values, filters, size), _)] = cap.calls
    assert (values, filters, size) == ({}, None, expected)


async def test_update_invalid_batch_size_after_prepare(span_exporter):
    prepared = []

    class Prep(MemoryCapability):
        async def _prepare_update_values(self, update_values):
            prepared.append(update_values)
            return update_values

    cap = Prep()
    with pytest.raises(ValueError, match=r"^Invalid batch_size=0\."):
        await cap.update({"content": "x"}, batch_size=0)
    assert prepared == [{"content": "x"}] and cap.calls == []
    assert BATCH not in only_span(span_exporter).attributes


async def test_update_unsupported_operator_before_encryption(span_exporter):
    encrypted = []

    class Spy(EqOnly):
        def _encrypt_update_values(self, update_values):
            encrypted.append(update_values)
            return update_values

    cap = Spy()
    with pytest.raises(ValueError, match=r"^Unsupported filter operator '>' for update\. Operators: ==\.$"):
        await cap.update({"content": "x"}, FilterClause(key="k", value=1, operator=FilterOperator.GT))
    assert encrypted == [] and cap.calls == []
    span = only_span(span_exporter)
    assert BATCH not in span.attributes and span.status.status_code is StatusCode.ERROR


async def test_update_without_length_opens_no_span(span_exporter):
    with pytest.raises(TypeError):
        await MemoryCapability().update(None)
    assert span_exporter.get_finished_spans() == ()


async def test_prepare_update_values_returns_same_mapping():
    values = {"a": 1}
    assert await MemoryCapability()._prepare_update_values(values) is values


async def test_delete_and_clear(span_exporter):
    cap = EqOnly([Chunk(id="a", content="x")])
    assert await cap.delete() is None  # empty request: a no-op
    assert cap.chunks
    options = QueryOptions(limit=1, include_fields=["a"])  # options are not validated here
    assert await cap.delete(None, options, flag=True) == {"deleted": 1}
    assert cap.calls == [("_delete", (None, None), {}), ("_delete", (None, options), {"flag": True})]
    with pytest.raises(ValueError, match=r"for delete\."):
        await cap.delete(FilterClause(key="k", value=[1], operator=FilterOperator.IN))
    assert await cap.clear(scope="all") is None
    assert cap.calls[-1] == ("_clear", (), {"scope": "all"})
    names = [s.name for s in span_exporter.get_finished_spans()]
    assert names == ["vorn.datastore.datastore.delete"] * 3 + ["vorn.datastore.datastore.clear"]
    spans = span_exporter.get_finished_spans()
    assert spans[1].attributes[SpanAttributes.OPTIONS_LIMIT] == 1
    assert spans[1].attributes[SpanAttributes.FILTER_PRESENT] is False


# --- no-op rules ---------------------------------------------------------------------------


def test_normalize_filters():
    clause = FilterClause(key="k", value=1, operator=FilterOperator.EQ)
    normalized = DataStoreCapability._normalize_filters(clause)
    assert isinstance(normalized, QueryFilter) and normalized.filters == [clause]
    assert normalized.condition == "and"
    assert DataStoreCapability._should_skip_update(normalized) is False
    query = QueryFilter(filters=[clause])
    assert DataStoreCapability._normalize_filters(query) is query
    assert DataStoreCapability._normalize_filters(None) is None


CLAUSE = FilterClause(key="k", value=1, operator=FilterOperator.EQ)


@pytest.mark.parametrize(
    "filters,expected",
    [
        (None, True),
        (QueryFilter(filters=[]), True),
        (QueryFilter(filters=[QueryFilter(filters=[])]), True),
        (and_(and_()), True),
        (and_(or_()), True),
        (or_(and_(), not_(and_(or_()))), True),
        (and_(CLAUSE), False),
        (and_(or_(), CLAUSE), False),
        (and_(or_(and_(and_(CLAUSE)))), False),
        (not_(CLAUSE), False),
    ],
)
async def test_has_empty_filters(filters, expected):
    assert has_empty_filters(filters) is expected
    assert DataStoreCapability._should_skip_update(filters) is expected
    # a mutation whose filters hold no clause at any depth changes nothing
    chunk = Chunk(id="a", content="x", metadata={"k": 1})
    cap = MemoryCapability([chunk])
    await cap.update({"content": "changed"}, filters)
    assert (cap.chunks["a"].content == "x") is expected
    assert (await cap.delete(filters) is None) is expected
    assert ("a" in cap.chunks) is expected


def test_unnormalized_clause_is_an_attribute_error():
    with pytest.raises(AttributeError):
        has_empty_filters(FilterClause(key="k", value=1, operator=FilterOperator.EQ))


@pytest.mark.parametrize(
    "options,expected",
    [
        (None, False),
        (QueryOptions(order_desc=True), False),
        (QueryOptions(limit=0), True),
        (QueryOptions(limit=1, offset=0), True),
        (QueryOptions(order_by="a"), True),
        (QueryOptions(order=[]), False),
        (QueryOptions(order=[{"field": "a", "direction": "asc"}]), True),
    ],
)
def test_requires_options_based_delete(options, expected):
    assert requires_options_based_delete(options) is expected
    assert DataStoreCapability._requires_options_based_delete(options) is expected
    assert is_empty_delete_request(None, options) is (not expected)
    assert is_empty_delete_request(QueryFilter(filters=[FilterClause(key="k", value=1, operator="==")]), options) is False


@pytest.mark.parametrize(
    "existing,values,direct,content,metadata",
    [
        (Chunk(id="c", content="old", metadata=None), {"content": 5}, False, "5", {}),
        (Chunk(id="c", content="old", metadata={"x": 1}), {"metadata": {"a": 1}, "b": 2}, False, "old", {"x": 1, "a": 1}),
        (Chunk(id="c", content="old", metadata={"x": 1}), {"metadata": {"a": 1, "b": 0}, "b": 2}, True, "old",
         {"x": 1, "a": 1, "b": 2}),
        (Chunk(id="c", content="old"), {"content": None}, False, "old", {}),
        (Chunk(id="c", content="old"), {"content": ""}, False, "", {}),
        (Chunk(id="c", content="old", metadata={"n": {"p": 1, "q": 2}}), {"metadata": {"n": {"p": 3}}}, False, "old",
         {"n": {"p": 3}}),
        (Chunk(id="c", content="old", metadata={"x": 1}), {"metadata": "not a mapping"}, True, "old", {"x": 1}),
    ],
)
def test_create_updated_chunk(existing, values, direct, content, metadata):
    before = dict(existing.metadata or {})
    new = create_updated_chunk(existing, values, include_direct_metadata_updates=direct)
    assert (new.id, new.content, new.metadata) == (existing.id, content, metadata)
    assert (existing.metadata or {}) == before


def test_create_updated_chunk_vector_only_drops_score():
    existing = Chunk(id="c", content="old", metadata={"x": 1}, score=0.9)
    new = create_updated_chunk(existing, {"vector": [0.1]}, include_direct_metadata_updates=True)
    assert (new.id, new.content, new.metadata, new.score) == ("c", "old", {"x": 1}, None)
    assert new.metadata is not existing.metadata
    with pytest.raises(TypeError):
        create_updated_chunk(existing, {}, True)  # keyword only
