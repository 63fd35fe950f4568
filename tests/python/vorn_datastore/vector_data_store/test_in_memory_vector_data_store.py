"""InMemoryVectorDataStore: the deprecated stand-alone store over a private
InMemoryDataStore: both write roads, the count and length checks, queries,
lookups and deletes with their log lines."""

import logging
import warnings

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk

DIMENSION = 3


def make(embedding=True, **vectors):
    from vorn_datastore.vector_data_store.in_memory_vector_data_store import InMemoryVectorDataStore

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return InMemoryVectorDataStore(FakeEMInvoker(DIMENSION, vectors=vectors) if embedding else None)


def chunks(*ids, **metadata):
    return [Chunk(id=i, content=f"text {i}", metadata=dict(metadata)) for i in ids]


def test_published_deprecated_with_its_fields():
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    from vorn_datastore.vector_data_store.in_memory_vector_data_store import InMemoryVectorDataStore

    with pytest.warns(DeprecationWarning, match=r"0\.5\.19.*0\.6\.0.*Use InMemoryDataStore instead\."):
        store = InMemoryVectorDataStore()
    assert isinstance(store._datastore, InMemoryDataStore)
    assert store.store is store._datastore.store and store.embedding is None
    assert store._logger.name == "InMemoryVectorDataStore"
    assert not hasattr(store, "exact_match")  # not cache storage


async def test_model_road_keeps_vectors_in_metadata(caplog):
    store = make()
    caplog.set_level(logging.INFO)
    one = Chunk(id="a", content="alpha")
    assert await store.add_chunks(one) == ["a"]
    assert store.store["a"] is one and len(one.metadata["vector"]) == DIMENSION
    assert "Added 1 chunks to the store." in caplog.text
    assert await store.add_chunks([]) == [] and store._embedding.calls == [["alpha"]]
    assert await store.get_size() == 1


@pytest.mark.parametrize(
    ("ids", "vector", "stored"),
    [
        (["a"], [1.0, 0.0, 0.0], {"a": [1.0, 0.0, 0.0]}),
        (["a"], [[0.0, 1.0, 0.0]], {"a": [0.0, 1.0, 0.0]}),
        (["a", "b"], [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]], {"a": [1.0, 0.0, 0.0], "b": [0.0, 0.0, 1.0]}),
    ],
)
async def test_given_vector_road(ids, vector, stored):
    store = make()
    given = [Chunk(id=i, content="", metadata={}) for i in ids]  # empty content is fine on this road
    assert await store.add_chunks(given if len(given) > 1 else given[0], vector=vector) == ids
    assert {i: store.store[i].metadata for i in ids} == {i: {"vector": v} for i, v in stored.items()}
    assert store._embedding.calls == []


@pytest.mark.parametrize(
    ("count", "vector", "message"),
    [
        (2, [1.0, 0.0, 0.0], "The number of chunks and vectors must be the same."),
        (2, [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0]], "All vectors must have the same length."),
    ],
)
async def test_count_and_length_errors_change_nothing(count, vector, message):
    store = make()
    given = chunks(*"ab"[:count])
    with pytest.raises(ValueError, match=f"^{message}$"):
        await store.add_chunks(given, vector=vector)
    assert store.store == {} and all("vector" not in c.metadata for c in given)


async def test_without_a_model():
    store = make(embedding=False)
    with pytest.raises(ValueError, match="^Either embedding model or vector must be provided"):
        await store.add_chunks(chunks("a"))
    await store.add_chunks(chunks("a"), vector=[1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="^Embedding model is required for query operations.$"):
        await store.query("anything")
    from vorn_datastore.data_store.exceptions import NotRegisteredException

    with pytest.raises(NotRegisteredException):
        await store.query_by_vector([1.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        await store.add_chunks(chunks("b"), vector=[1.0, 0.0, 0.0], extra=1)


async def test_similarity_queries_rank_filter_and_honour_min_similarity():
    store = make(q=[1.0, 0.0, 0.0])
    await store.add_chunks(chunks("near", topic="ai"), vector=[1.0, 0.1, 0.0])
    await store.add_chunks(chunks("mid", topic="ai"), vector=[1.0, 1.0, 0.0])
    await store.add_chunks(chunks("far", topic="db"), vector=[0.0, 0.0, 1.0])
    found = await store.query("q", top_k=None)
    assert [c.id for c in found] == ["near", "mid", "far"] and found[0].score > found[1].score
    assert [c.id for c in await store.query("q", retrieval_params={"topic": "db", "filter": "ignored"})] == ["far"]
    assert [c.id for c in await store.query_by_vector([1.0, 0.0, 0.0], min_similarity=0.5)] == ["near", "mid"]
    assert [c.id for c in await store.query_by_vector([1.0, 0.0, 0.0], top_k=1, min_similarity=0.0)] == ["near"]
    assert await store.query_by_vector([1.0, 0.0, 0.0], min_similarity=1.01) == []


async def test_lookups_by_field_and_id(caplog):
    store = make()
    await store.add_chunks(chunks("a", "b", topic="ai") + chunks("c", author={"name": "x"}), vector=[[1.0, 0, 0]] * 3)
    caplog.set_level(logging.INFO)
    assert [c.id for c in await store.query_by_id(["b", "x", "a", "b"])] == ["b", "a", "b"]
    assert "Retrieved 3 chunks from the store." in caplog.text
    assert [c.id for c in await store.query_by_id("a")] == ["a"]
    assert [c.id for c in await store.query_by_field({"topic": "ai"})] == ["a", "b"]
    assert [c.id for c in await store.query_by_field({"author.name": "x"}, limit=1)] == ["c"]
    assert [c.id for c in await store.query_by_field({})] == ["a", "b", "c"]
    assert (await store.query_by_id("a"))[0] is store.store["a"]


async def test_deletes_by_metadata_and_ids(caplog):
    store = make()
    await store.add_chunks(chunks("a", "b", topic="ai") + chunks("c", topic="db"), vector=[[1.0, 0, 0]] * 3)
    caplog.set_level(logging.INFO)
    await store.delete_chunks()
    await store.delete_chunks({})
    assert "Deleted chunks" not in caplog.text and await store.get_size() == 3
    await store.delete_chunks({"topic": "ai"})
    assert "Deleted chunks from the store." in caplog.text and list(store.store) == ["c"]
    await store.delete_chunks_by_ids(["c", "x"])
    assert "Deleted 2 chunks from the store." in caplog.text and store.store == {}


async def test_clear_keeps_the_dictionary(caplog):
    store = make()
    before = store.store
    await store.add_chunks(chunks("a"), vector=[1.0, 0.0, 0.0])
    caplog.set_level(logging.INFO)
    await store.clear()
    assert await store.get_size() == 0 and store.store is before
    assert "Cleared all chunks from the store." in caplog.text
