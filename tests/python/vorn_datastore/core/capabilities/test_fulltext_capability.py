"""The full-text capability base: batching and encryption of create, validation
and decryption of retrieve and retrieve_fuzzy, their spans, and the abstract
hooks, exercised through a small back end written in Python."""

import pytest
from opentelemetry.trace import StatusCode

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.core.filters.schema import QueryFeatureSupport
from vorn_datastore.observability.tracing import SpanAttributes

BATCH = SpanAttributes.BATCH_SIZE
INPUT = SpanAttributes.INPUT_COUNT


class Memory(BaseFulltextCapability):
    """Stores batches in a list and records every hook call."""

    def __init__(self, fail_on_batch=None, result=None, **kwargs):
        super().__init__(**kwargs)
        self.batches = []
        self.calls = []
        self.fail_on_batch = fail_on_batch
        self.result = result if result is not None else []

    async def _create(self, chunks, **kwargs):
        if len(self.batches) + 1 == self.fail_on_batch:
            raise RuntimeError("engine down")
        self.batches.append(chunks)
        self.calls.append(("_create", kwargs))

    async def _retrieve(self, filters=None, options=None, **kwargs):
        self.calls.append(("_retrieve", (filters, options), kwargs))
        return self.result

    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        self.calls.append(("_retrieve_fuzzy", (query, max_distance, filters, options), kwargs))
        return self.result

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs): ...
    async def _delete(self, filters=None, options=None, **kwargs): ...
    async def _clear(self, **kwargs): ...


class EqOnly(Memory):
    _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ}, query_options=set())


class Upper:
    """Stands in for an encryption capability: upper-cases content."""

    is_enabled = True

    def encrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.upper(), metadata=c.metadata) for c in chunks]

    def decrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.lower(), metadata=c.metadata) for c in chunks]


def chunks(n):
    return [Chunk(id=str(i), content=f"text {i}") for i in range(n)]


def only_span(exporter):
    spans = exporter.get_finished_spans()
    assert len(spans) == 1
    return spans[0]


def test_class_shape():
    assert BaseFulltextCapability.__bases__ == (DataStoreCapability,)
    assert BaseFulltextCapability._observability_capability == "fulltext"


def test_every_hook_is_required():
    class OnlySearchHooks(BaseFulltextCapability):
        async def _create(self, chunks, **kwargs): ...
        async def _retrieve(self, filters=None, options=None, **kwargs): ...
        async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs): ...

    with pytest.raises(TypeError):
        OnlySearchHooks()
    with pytest.raises(TypeError):
        BaseFulltextCapability()


@pytest.mark.parametrize(
    "hook,args", [("_create", ([],)), ("_retrieve", ()), ("_retrieve_fuzzy", ("q",))]
)
async def test_base_hook_bodies_raise_not_implemented_without_message(hook, args):
    cap = Memory()
    with pytest.raises(NotImplementedError) as info:
        await getattr(BaseFulltextCapability, hook)(cap, *args)
    assert info.value.args == ()


@pytest.mark.parametrize(
    "count,request_size,default,sizes,recorded",
    [
        (5, 2, None, [2, 2, 1], 2),
        (4, None, None, [4], None),
        (3, 10, None, [3], 10),
        (7, None, 3, [3, 3, 1], 3),
        (1, None, None, [1], None),
    ],
)
async def test_create_batches_in_order(span_exporter, count, request_size, default, sizes, recorded):
    cap = Memory(default_batch_size=default)
    data = chunks(count)
    assert await cap.create(data, batch_size=request_size, tag="x") is None
    assert [len(b) for b in cap.batches] == sizes
    assert [c for b in cap.batches for c in b] == data
    assert all(b[0] is data[int(b[0].id)] for b in cap.batches)  # no encryption: the caller's objects
    assert cap.calls == [("_create", {"tag": "x"})] * len(sizes)
    span = only_span(span_exporter)
    assert span.name == "vorn.datastore.fulltext.create"
    assert span.attributes[INPUT] == count
    assert span.attributes.get(BATCH) == recorded
    assert span.status.status_code == StatusCode.OK


async def test_create_accepts_a_single_chunk_a_tuple_and_a_generator(span_exporter):
    cap = Memory()
    one = Chunk(id="a", content="a")
    await cap.create(one)
    assert cap.batches == [[one]]
    assert only_span(span_exporter).attributes[INPUT] == 1
    cap = Memory()
    await cap.create(tuple(chunks(2)))
    await cap.create(c for c in chunks(3))
    assert [len(b) for b in cap.batches] == [2, 3]


async def test_create_with_nothing_does_nothing(span_exporter):
    cap = Memory()
    data = []
    assert await cap.create(data, batch_size=0) is None
    assert cap.batches == [] and span_exporter.get_finished_spans() == ()
    with pytest.raises(TypeError):
        await cap.create(42)
    assert span_exporter.get_finished_spans() == ()


@pytest.mark.parametrize(
    "size,error,message",
    [
        (True, TypeError, r"^batch_size must be an int or None\.$"),
        (0, ValueError, r"^Invalid batch_size=0\. Use batch_size=None"),
        (-3, ValueError, r"^Invalid batch_size=-3\. Use batch_size=None"),
    ],
)
async def test_bad_batch_size_fails_inside_the_span(span_exporter, size, error, message):
    cap = Memory()
    with pytest.raises(error, match=message):
        await cap.create(chunks(2), batch_size=size)
    assert cap.batches == []
    span = only_span(span_exporter)
    assert span.status.status_code == StatusCode.ERROR
    assert BATCH not in span.attributes


async def test_failing_batch_stops_the_rest(span_exporter):
    cap = Memory(fail_on_batch=2)
    with pytest.raises(RuntimeError, match="engine down"):
        await cap.create(chunks(3), batch_size=1)
    assert [b[0].id for b in cap.batches] == ["0"]
    span = only_span(span_exporter)
    assert span.status.description == "RuntimeError"
    assert span.attributes[BATCH] == 1


async def test_create_encrypts_copies_and_retrieve_decrypts(span_exporter):
    stored = [Chunk(id="1", content="SECRET")]
    cap = Memory(encryption=Upper(), result=stored)
    data = chunks(2)
    await cap.create(data)
    assert [c.content for c in cap.batches[0]] == ["TEXT 0", "TEXT 1"]
    assert [c.content for c in data] == ["text 0", "text 1"]
    got = await cap.retrieve()
    assert got is not stored and [c.content for c in got] == ["secret"]
    assert stored[0].content == "SECRET"
    got = await cap.retrieve_fuzzy("q")
    assert [c.content for c in got] == ["secret"]


async def test_retrievals_hand_arguments_through(span_exporter):
    result = chunks(2)
    cap = Memory(result=result)
    assert await cap.retrieve() is result
    clause = FilterClause(key="k", value=1, operator=FilterOperator.EQ)
    options = QueryOptions(limit=3)
    assert await cap.retrieve(clause, options, region="eu") is result
    assert await cap.retrieve_fuzzy("helo") is result
    await cap.retrieve_fuzzy("helo", 1, clause, options, region="eu")
    assert cap.calls == [
        ("_retrieve", (None, None), {}),
        ("_retrieve", (clause, options), {"region": "eu"}),
        ("_retrieve_fuzzy", ("helo", 2, None, None), {}),
        ("_retrieve_fuzzy", ("helo", 1, clause, options), {"region": "eu"}),
    ]
    spans = span_exporter.get_finished_spans()
    assert [s.name for s in spans] == [
        "vorn.datastore.fulltext.retrieve",
        "vorn.datastore.fulltext.retrieve",
        "vorn.datastore.fulltext.retrieve_fuzzy",
        "vorn.datastore.fulltext.retrieve_fuzzy",
    ]
    assert spans[1].attributes[SpanAttributes.FILTER_PRESENT] is True
    assert spans[1].attributes[SpanAttributes.OPTIONS_LIMIT] == 3
    assert spans[0].attributes[SpanAttributes.RESULT_COUNT] == 2
    assert all(s.status.status_code == StatusCode.OK for s in spans)


async def test_empty_result_is_a_success_with_count_zero(span_exporter):
    assert await Memory().retrieve() == []
    span = only_span(span_exporter)
    assert span.attributes[SpanAttributes.RESULT_COUNT] == 0
    assert span.status.status_code == StatusCode.OK


@pytest.mark.parametrize("operation,args", [("retrieve", ()), ("retrieve_fuzzy", ("q",))])
async def test_unsupported_filter_fails_before_the_hook(span_exporter, operation, args):
    cap = EqOnly()
    clause = FilterClause(key="k", value=1, operator=FilterOperator.GT)
    with pytest.raises(ValueError, match=operation):
        await getattr(cap, operation)(*args, filters=clause)
    assert cap.calls == []
    assert only_span(span_exporter).status.status_code == StatusCode.ERROR
    # Supported operators pass.
    await getattr(cap, operation)(*args, filters=FilterClause(key="k", value=1, operator=FilterOperator.EQ))
    assert len(cap.calls) == 1


async def test_hook_error_reaches_the_caller_unchanged(span_exporter):
    error = LookupError("gone")

    class Failing(Memory):
        async def _retrieve_fuzzy(self, *a, **k):
            raise error

    with pytest.raises(LookupError) as info:
        await Failing().retrieve_fuzzy("q")
    assert info.value is error
    assert only_span(span_exporter).status.description == "LookupError"
