"""VectorCache on the Chroma vector store: the three lookups through the
cache, function results round-tripping through the engine, and eviction
passes on a store that offers none."""

import asyncio
import logging

import pydantic
import pytest

from chroma_vectors import at_squared_distance, unit
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import TTLEvictionStrategy

pytestmark = pytest.mark.engine("chroma")


class Point(pydantic.BaseModel):
    x: int
    label: str


async def test_fuzzy_lookups_through_the_cache(memory_vector_store):
    store = memory_vector_store()
    cache = store.as_cache(matching_strategy="fuzzy")
    await cache.store("Hello", "greeting")
    assert await cache.retrieve("hello", "fuzzy") == "greeting"
    assert await cache.retrieve("helo", "fuzzy", {"max_distance": 1}) == "greeting"
    assert await cache.retrieve("hexxx", "fuzzy") is None
    for key, value in [("abxy", "x"), ("abce", ""), ("abcf", "y")]:
        await store.store_cache(key, value)
    assert await cache.retrieve("abcd", "fuzzy") == "x"


async def test_exact_hit_under_two_metadata_conditions(make_vector_store):
    cache = make_vector_store().as_cache()
    await cache.store("k", '"red"', metadata={"colour": "red", "size": 1})
    await cache.store("k", '"blue"', metadata={"colour": "blue", "size": 1})
    assert await cache.retrieve("k", "exact", {"metadata": {"colour": "blue", "size": 1}}) == "blue"
    assert await cache.retrieve("k", "exact", {"metadata": {"colour": "blue", "size": 2}}) is None
    with pytest.raises(TypeError):
        await cache.retrieve("k", "exact", {"max_distance": 1})  # not an option of this lookup


async def test_semantic_hit_and_miss(make_vector_store):
    store = make_vector_store(vectors={"capital of france": unit(1.0), "france capital": at_squared_distance(0.1),
                                       "banana bread": unit(0.0, 0.0, 1.0)})
    cache = store.as_cache(matching_strategy="semantic", matching_config={"min_similarity": 0.8})
    await cache.store("capital of france", '"Paris"')
    assert await cache.retrieve("france capital", "semantic", {"min_similarity": 0.8}) == "Paris"
    assert await cache.retrieve("banana bread", "semantic", {"min_similarity": 0.8}) is None
    assert await cache.retrieve("banana bread", "semantic") == "Paris"  # the store's own default, 0.2


RESULTS = ["plain", "42", 0, None, [], {"a": {"b": [1, 2]}}, Point(x=1, label="p").model_dump()]


@pytest.mark.parametrize("is_async", [False, True])
async def test_the_decorator_round_trips_results_through_the_engine(make_vector_store, is_async):
    store = make_vector_store()
    cache = store.as_cache()
    calls = []

    def produce(index):
        calls.append(index)
        return RESULTS[index]

    async def aproduce(index):
        return produce(index)

    cached = cache.cache()(aproduce if is_async else produce)
    for index, expected in enumerate(RESULTS):
        assert await cached(index) == expected
        again = await cached(index)
        assert again == expected and type(again) is type(expected)
    assert calls == list(range(len(RESULTS)))
    assert await store.get_size() == len(RESULTS)

    model = cache.cache(name="point")(lambda: Point(x=2, label="q"))
    assert await model() == Point(x=2, label="q")
    assert await model() == {"x": 2, "label": "q"}


async def test_a_ttl_pass_drops_expired_entries_and_keeps_the_others(memory_vector_store, caplog):
    store = memory_vector_store()
    strategy = TTLEvictionStrategy(ttl=1)
    cache = store.as_cache(eviction_manager=AsyncIOEvictionManager(store, strategy))
    await cache.store("short", '"gone"')
    await cache.store("long", '"kept"', ttl=3600)
    await cache.store("forever", '"kept"', ttl=-1)
    entries = {e.content: e.metadata for e in await store.query_by_field({})}
    assert entries["short"]["ttl"] == 1 and entries["short"]["expire_at"].endswith("+00:00")
    await asyncio.sleep(1.2)
    assert await cache.retrieve("short", "exact") is None  # a miss before any pass

    manager = AsyncIOEvictionManager(store, strategy, check_interval=3600)
    with caplog.at_level(logging.INFO, logger="AsyncIOEvictionManager"):
        manager.start()
        for _ in range(200):
            if await store.get_size() == 2:
                break
            await asyncio.sleep(0.01)
        await manager.close()
    assert "Error in eviction manager task" not in caplog.text
    assert sorted(e.content for e in await store.query_by_field({})) == ["forever", "long"]


async def test_storing_a_key_again_keeps_one_entry_per_key_and_conditions(memory_vector_store):
    store = memory_vector_store()
    cache = store.as_cache()
    for value in ("10", "12"):
        await cache.store("price", value)
    await cache.store("price", "14", metadata={"region": "eu"})
    assert await store.get_size() == 2
    assert await cache.retrieve("price", "exact", {"metadata": {"region": "eu"}}) == 14
    await cache.delete("price", metadata={"region": "eu"})
    assert [e.metadata["cache_value"] for e in await store.query_by_field({})] == ["12"]
