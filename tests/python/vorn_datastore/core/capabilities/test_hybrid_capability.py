"""The hybrid capability: the component record and its checks, the abstract
hooks, validated and decrypted retrieval, and batched creation with per-field
dense-vector slicing and field encryption."""

import os

import pydantic
import pytest
from opentelemetry.trace import StatusCode

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.data_store_capability import DataStoreCapability
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.core.capabilities.hybrid_capability import (
    BaseHybridCapability,
    HybridSearchType,
    SearchConfig,
)
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.core.filters.schema import QueryFeatureSupport
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.observability.tracing import SpanAttributes


# --- SearchConfig ---------------------------------------------------------------------------


def test_search_config_defaults_and_conversion():
    a = SearchConfig(search_type=HybridSearchType.FULLTEXT, field="text")
    b = SearchConfig(search_type="fulltext", field="  text\t")
    assert (a.weight, a.em_invoker, a.top_k, a.extra_kwargs) == (1.0, None, None, {})
    assert b.field == "text" and b.search_type is HybridSearchType.FULLTEXT
    assert a.extra_kwargs is not b.extra_kwargs
    invoker = FakeEMInvoker()
    v = SearchConfig.model_validate(
        {"search_type": "vector", "field": "embedding", "em_invoker": invoker, "weight": 2, "top_k": 1, "other": 1}
    )
    assert v.search_type == "vector" and v.em_invoker is invoker and v.weight == 2.0 and v.top_k == 1
    assert not hasattr(v, "other")
    assert SearchConfig(search_type="fulltext", field="t", weight=0.0, em_invoker=invoker).weight == 0.0
    assert [m.value for m in HybridSearchType] == ["fulltext", "vector"]


@pytest.mark.parametrize(
    "values,message",
    [
        ({"search_type": "fulltext", "field": ""}, "Field name cannot be empty."),
        ({"search_type": "fulltext", "field": " \t "}, "Field name cannot be empty."),
        ({"search_type": "fulltext", "field": "t", "top_k": 0}, "If provided, top_k must be greater than 0."),
        ({"search_type": "fulltext", "field": "t", "top_k": -3}, "If provided, top_k must be greater than 0."),
        ({"search_type": "vector", "field": "e"}, "Embedding model invoker is required for VECTOR search type."),
        (
            {"search_type": "vector", "field": "e", "em_invoker": None},
            "Embedding model invoker is required for VECTOR search type.",
        ),
        ({"search_type": "vector", "field": " "}, "Field name cannot be empty."),
        ({"search_type": "fulltext", "field": "t", "weight": -0.5}, "weight"),
        ({"search_type": "fulltext", "field": "t", "em_invoker": "model"}, "em_invoker"),
        ({"search_type": "other", "field": "t"}, "search_type"),
        ({"field": "t"}, "search_type"),
    ],
)
def test_search_config_failures(values, message):
    with pytest.raises(pydantic.ValidationError) as info:
        SearchConfig(**values)
    assert message in str(info.value)
    if values.get("field", "").strip() == "":
        assert "Embedding model invoker" not in str(info.value)


# --- the capability ---------------------------------------------------------------------------


class Memory(BaseHybridCapability):
    def __init__(self, result=None, fail_on_batch=None, **kwargs):
        super().__init__(**kwargs)
        self.calls = []
        self.result = result if result is not None else []
        self.fail_on_batch = fail_on_batch

    def _count_batch(self):
        if len(self.calls) + 1 == self.fail_on_batch:
            raise RuntimeError("engine down")

    async def _create(self, chunks, **kwargs):
        self._count_batch()
        self.calls.append(("_create", chunks, kwargs))

    async def _create_from_vector(self, chunks, dense_vectors, **kwargs):
        self._count_batch()
        self.calls.append(("_create_from_vector", chunks, dense_vectors, kwargs))

    async def _retrieve(self, query, filters=None, options=None, **kwargs):
        self.calls.append(("_retrieve", (query, filters, options), kwargs))
        return self.result

    async def _retrieve_by_vector(self, query=None, dense_vectors=None, filters=None, options=None, **kwargs):
        self.calls.append(("_retrieve_by_vector", (query, dense_vectors, filters, options), kwargs))
        return self.result

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs): ...
    async def _delete(self, filters=None, options=None, **kwargs): ...
    async def _clear(self, **kwargs): ...


class Lower:
    is_enabled = True

    def decrypt_chunks(self, chunks):
        return [Chunk(id=c.id, content=c.content.lower()) for c in chunks]


@pytest.fixture(scope="module")
def encryptor():
    return AESGCMEncryptor(os.urandom(32))


def chunks(n):
    return [Chunk(id=str(i), content=f"text {i}") for i in range(n)]


def test_class_shape_and_abstract_hooks():
    assert BaseHybridCapability.__bases__ == (DataStoreCapability,)
    assert BaseHybridCapability._observability_capability == "hybrid"

    class OnlyHybridHooks(BaseHybridCapability):
        async def _create(self, chunks, **kwargs): ...
        async def _create_from_vector(self, chunks, dense_vectors, **kwargs): ...
        async def _retrieve(self, query, filters=None, options=None, **kwargs): ...
        async def _retrieve_by_vector(self, query=None, dense_vectors=None, filters=None, options=None, **kwargs): ...

    with pytest.raises(TypeError):
        OnlyHybridHooks()


@pytest.mark.parametrize(
    "hook,args",
    [("_create", ([],)), ("_create_from_vector", ([], None)), ("_retrieve", ("q",)), ("_retrieve_by_vector", ())],
)
async def test_base_hook_bodies_raise_not_implemented(hook, args):
    with pytest.raises(NotImplementedError) as info:
        await getattr(BaseHybridCapability, hook)(Memory(), *args)
    assert info.value.args == ()


async def test_retrievals(span_exporter):
    stored = [Chunk(id="1", content="SECRET")]
    cap = Memory(result=stored, encryption=Lower())
    clause = FilterClause(key="k", value=1, operator=FilterOperator.EQ)
    options = QueryOptions(limit=4)
    got = await cap.retrieve("q", clause, options, region="eu")
    assert [c.content for c in got] == ["secret"] and stored[0].content == "SECRET"
    await cap.retrieve_by_vector()
    await cap.retrieve_by_vector("q", {"e": [0.1]}, clause, options, tag=1)
    assert [c[1:] for c in cap.calls] == [
        (("q", clause, options), {"region": "eu"}),
        ((None, None, None, None), {}),
        (("q", {"e": [0.1]}, clause, options), {"tag": 1}),
    ]
    spans = span_exporter.get_finished_spans()
    assert [s.name for s in spans] == [
        "vorn.datastore.hybrid.retrieve",
        "vorn.datastore.hybrid.retrieve_by_vector",
        "vorn.datastore.hybrid.retrieve_by_vector",
    ]
    plain = Memory(result=stored)
    assert await plain.retrieve("q") is stored


@pytest.mark.parametrize("operation,args", [("retrieve", ("q",)), ("retrieve_by_vector", ())])
async def test_unsupported_filter_fails_before_the_hook(span_exporter, operation, args):
    class EqOnly(Memory):
        _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ}, query_options=set())

    cap = EqOnly()
    with pytest.raises(ValueError, match=operation):
        await getattr(cap, operation)(*args, filters=FilterClause(key="k", value=1, operator=FilterOperator.GT))
    assert cap.calls == []
    assert span_exporter.get_finished_spans()[0].status.status_code == StatusCode.ERROR


async def test_create_batches(span_exporter):
    cap = Memory()
    data = chunks(5)
    await cap.create(data, batch_size=2, tag="t")
    assert [len(c[1]) for c in cap.calls] == [2, 2, 1]
    assert [x for c in cap.calls for x in c[1]] == data and cap.calls[0][2] == {"tag": "t"}
    [span] = span_exporter.get_finished_spans()
    assert span.name == "vorn.datastore.hybrid.create"
    assert span.attributes[SpanAttributes.INPUT_COUNT] == 5 and span.attributes[SpanAttributes.BATCH_SIZE] == 2
    span_exporter.clear()
    for empty in ([], None):
        await cap.create(empty, batch_size=0)
    assert span_exporter.get_finished_spans() == ()


@pytest.mark.parametrize("dense", [None, {}, {"e": []}])
async def test_create_from_vector_with_nothing_does_nothing(span_exporter, dense):
    cap = Memory()
    await cap.create_from_vector([], dense)
    assert cap.calls == [] and span_exporter.get_finished_spans() == ()


async def test_create_from_vector_pairs_vectors_with_their_chunks_by_id(span_exporter):
    cap = Memory()
    data = chunks(3)
    pairs = [(c, [float(i)]) for i, c in enumerate(data)]
    await cap.create_from_vector(data, {"e": pairs, "f": pairs[::-1]}, batch_size=2, tag=1)
    assert [(c[1], c[2]) for c in cap.calls] == [
        (data[:2], {"e": pairs[:2], "f": pairs[:2]}),
        (data[2:], {"e": pairs[2:], "f": pairs[2:]}),
    ]
    assert cap.calls[0][2]["e"][0] is pairs[0] and cap.calls[0][3] == {"tag": 1}
    assert span_exporter.get_finished_spans()[0].name == "vorn.datastore.hybrid.create_from_vector"


async def test_create_from_vector_takes_chunks_from_the_first_non_empty_field(span_exporter):
    a, b = Chunk(id="a", content="a"), Chunk(id="b", content="b")
    cap = Memory()
    await cap.create_from_vector([], {"e": [(a, [1.0]), (b, [2.0])]})
    assert cap.calls == [("_create_from_vector", [a, b], {"e": [(a, [1.0]), (b, [2.0])]}, {})]
    assert span_exporter.get_finished_spans()[0].attributes[SpanAttributes.INPUT_COUNT] == 2


RULE = " Every vector field must hold exactly one pair per chunk."
A, B, C, X = (Chunk(id=i, content=i) for i in "abcx")


@pytest.mark.parametrize(
    "given,dense,message",
    [
        ([A, B, C], {"e": [(A, [0.0]), (B, [0.0])]}, "Dense vectors of field 'e' hold no pair for chunk 'c'."),
        ([A, B], {"e": [(A, [0.0]), (B, [0.0])], "f": [(B, [0.0])]},
         "Dense vectors of field 'f' hold no pair for chunk 'a'."),
        ([A, B], {"e": [(A, [0.0]), (B, [0.0]), (X, [0.0])]},
         "Dense vectors of field 'e' hold a pair for the unknown chunk 'x'."),
        ([A, B], {"e": [(A, [0.0]), (A, [1.0]), (B, [0.0])]},
         "Dense vectors of field 'e' hold more than one pair for chunk 'a'."),
        ([], {"first": [], "second": [(A, [1.0]), (B, [2.0])]},
         "Dense vectors of field 'first' hold no pair for chunk 'a'."),
    ],
)
@pytest.mark.parametrize("encrypted", [False, True])
async def test_fields_that_do_not_pair_every_chunk_once_are_refused_before_any_batch(
    span_exporter, encryptor, given, dense, message, encrypted
):
    cap = Memory(encryption=EncryptionCapability(encryptor, {"content"}) if encrypted else None)
    with pytest.raises(ValueError) as info:
        await cap.create_from_vector(given, dense, batch_size=1)
    assert str(info.value) == message + RULE
    assert cap.calls == [] and span_exporter.get_finished_spans() == ()


@pytest.mark.parametrize("dense", [None, {}])
async def test_no_dense_vectors_hands_none(dense):
    cap = Memory()
    await cap.create_from_vector(chunks(2), dense)
    assert cap.calls[0][2] is None


async def test_duplicate_ids_with_vectors_are_refused():
    cap = Memory()
    twins = [Chunk(id="x", content="a"), Chunk(id="x", content="b")]
    with pytest.raises(ValueError, match="distinct"):
        await cap.create_from_vector(twins, {"e": [(c, [0.0]) for c in twins]})
    assert cap.calls == []


async def test_encryption_of_chunks_and_pairs(encryptor):
    enc = EncryptionCapability(encryptor, {"content"})
    cap = Memory(encryption=enc)
    data = chunks(2)
    vectors = [[0.1], [0.2]]
    await cap.create_from_vector(data, {"e": list(zip(data, vectors))})
    await cap.create_from_vector(data)
    await cap.create(data)
    (_, sealed, dense, _), (_, sealed2, none, _), (_, sealed3, _) = cap.calls
    assert [encryptor.decrypt(c.content) for c in sealed] == ["text 0", "text 1"]
    assert [c.id for c, _ in dense["e"]] == ["0", "1"] and [v for _, v in dense["e"]] == vectors
    assert dense["e"][0][1] is vectors[0]
    assert encryptor.decrypt(dense["e"][1][0].content) == "text 1"
    assert none is None and [c.id for c in sealed2] == ["0", "1"]
    assert encryptor.decrypt(sealed3[0].content) == "text 0" and data[0].content == "text 0"


async def test_disabled_encryption_hands_inputs_on(encryptor):
    cap = Memory(encryption=EncryptionCapability(encryptor, set()))
    data = chunks(1)
    dense = {"e": [(data[0], [0.5])]}
    await cap._create_from_vector_with_encryption(data, dense)
    assert cap.calls[0][1] is data and cap.calls[0][2] is dense
