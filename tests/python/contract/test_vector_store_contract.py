"""The contract of the stand-alone vector stores: one class that every store
runs (in memory, Chroma on its server, Elasticsearch, Redis with the search
module), so that a behaviour that drifts in one store shows. Chunk writes,
searches and deletes for all four; the cache operations (through VectorCache)
for the three that offer them."""

import asyncio
import time
import uuid

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import TTLEvictionStrategy

DIMENSION = 4


class Adapter:
    """Makes stores of one kind on the engine facts its fixture gives;
    `settle` waits until writes are searchable."""

    fixture = None

    def __init__(self, request):
        self.facts = request.getfixturevalue(self.fixture) if self.fixture else None

    async def settle(self, store):
        return None


class InMemory(Adapter):
    async def make(self):
        from vorn_datastore.vector_data_store import InMemoryVectorDataStore

        return InMemoryVectorDataStore(embedding=FakeEMInvoker(DIMENSION))


class Chroma(Adapter):
    fixture = "chroma_http_client"  # removes the collections the test made

    def __init__(self, request):
        super().__init__(request)
        self.info = request.getfixturevalue("chroma_info")

    async def make(self):
        from vorn_datastore.vector_data_store import ChromaVectorDataStore

        info = self.info
        return ChromaVectorDataStore(f"vorn-test-contract-{uuid.uuid4().hex[:12]}", embedding=FakeEMInvoker(DIMENSION),
                                     client_type="http", host=info["host"], port=info["port"],
                                     headers={info["header"]: info["token"]},
                                     client_settings={"anonymized_telemetry": False})


class Elasticsearch(Adapter):
    fixture = "elasticsearch_client"  # deletes the indices the test made

    async def make(self):
        from engines.search_support import own_index_name
        from vorn_datastore.vector_data_store import ElasticsearchVectorDataStore

        return ElasticsearchVectorDataStore(own_index_name("vectors"), embedding=FakeEMInvoker(DIMENSION),
                                            connection=self.facts)

    async def settle(self, store):
        await self.facts.indices.refresh(index=store.index_name, ignore_unavailable=True)


class Redis(Adapter):
    fixture = "redis_vector_cache"  # drops the cache's index and keys

    async def make(self):
        from vorn_datastore.vector_data_store import RedisVectorDataStore

        url, name, _ = self.facts
        # conditions must be declared filter fields here
        return RedisVectorDataStore(name, url=url, embedding=FakeEMInvoker(DIMENSION),
                                    additional_filter_fields=[{"name": "region", "type": "text"}])


CHROMA = pytest.param(Chroma, id="chroma", marks=pytest.mark.engine("chroma"))
ELASTICSEARCH = pytest.param(Elasticsearch, id="elasticsearch", marks=pytest.mark.engine("elasticsearch"))
REDIS = pytest.param(Redis, id="redis", marks=pytest.mark.engine("redis-stack"))


@pytest.fixture(params=[pytest.param(InMemory, id="in_memory"), CHROMA, ELASTICSEARCH, REDIS])
def vector_adapter(request):
    """Every stand-alone vector store."""
    return request.param(request)


@pytest.fixture(params=[CHROMA, ELASTICSEARCH, REDIS])
def cache_adapter(request):
    """The stores with the cache operations."""
    return request.param(request)


STRATEGIES = ["exact", "fuzzy", "semantic"]
# Lookup settings under which only the key itself matches.
CLOSE = {"exact": None, "fuzzy": {"max_distance": 1}, "semantic": {"min_similarity": 0.99}}


class TestVectorStoreContract:
    async def test_added_chunks_are_found_and_deleted_by_id(self, vector_adapter):
        store = await vector_adapter.make()
        chunks = [Chunk(id=f"c{i}", content=text) for i, text in enumerate(["alpha text", "beta text", "gamma"])]
        assert await store.add_chunks(chunks) == ["c0", "c1", "c2"]
        await vector_adapter.settle(store)
        found = await store.query("beta text", top_k=3)
        assert found[0].content == "beta text" and {c.content for c in found} <= {c.content for c in chunks}
        await store.delete_chunks_by_ids(["c1"])
        await vector_adapter.settle(store)
        assert "beta text" not in [c.content for c in await store.query("beta text", top_k=3)]

    @pytest.mark.parametrize("strategy", STRATEGIES)
    async def test_storing_a_key_again_replaces_its_value(self, cache_adapter, strategy):
        store = await cache_adapter.make()
        cache = store.as_cache()
        await cache.store("price", "10")
        await cache.store("price", "12")
        await cache_adapter.settle(store)
        assert await cache.retrieve("price", strategy) == 12
        await cache.store("price", "14", metadata={"region": "eu"})  # other conditions: its own entry
        await cache_adapter.settle(store)
        assert await cache.retrieve("price", "exact", {"metadata": {"region": "eu"}}) == 14
        assert await cache.retrieve("price", "exact") in (12, 14)

    @pytest.mark.parametrize("strategy", STRATEGIES)
    async def test_an_expired_entry_is_a_miss_before_any_eviction_pass(self, cache_adapter, strategy):
        store = await cache_adapter.make()
        manager = AsyncIOEvictionManager(store, TTLEvictionStrategy(5))  # never started
        cache = store.as_cache(eviction_manager=manager)
        stored = time.monotonic()
        await cache.store("ephemeral", "1")
        await cache.store("durable", "2", ttl=3600)
        await cache_adapter.settle(store)
        assert await cache.retrieve("ephemeral", "exact") == 1
        close = CLOSE[strategy]  # the other entry is no match
        assert await cache.retrieve("durable", strategy, close) == 2
        await asyncio.sleep(max(0.0, stored + 5.5 - time.monotonic()))
        assert await cache.retrieve("ephemeral", strategy, close) is None
        assert await cache.retrieve("durable", strategy, close) == 2

    async def test_delete_and_clear_drop_entries(self, cache_adapter):
        store = await cache_adapter.make()
        cache = store.as_cache()
        for key in ("a key", "b key", "c key"):
            await cache.store(key, f'"{key}"')
        await cache_adapter.settle(store)
        await cache.delete("a key")
        await cache.delete(["b key"])
        await cache_adapter.settle(store)
        assert [await cache.retrieve(k, "exact") for k in ("a key", "b key", "c key")] == [None, None, "c key"]
        await cache.clear()
        await cache_adapter.settle(store)
        assert await cache.retrieve("c key", "exact") is None
        await cache.store("c key", "3")  # the store stays usable
        await cache_adapter.settle(store)
        assert await cache.retrieve("c key", "exact") == 3

    @pytest.mark.parametrize("strategy", STRATEGIES)
    @pytest.mark.parametrize("key", [{"$ne": ""}, {"$in": ["x"]}, 7, None, b"key"])
    async def test_a_key_that_is_not_text_is_refused(self, cache_adapter, strategy, key):
        store = await cache_adapter.make()
        cache = store.as_cache()
        await cache.store("secret", "1")
        await cache_adapter.settle(store)
        with pytest.raises(TypeError, match=r"^The cache key must be a str, got "):
            await cache.retrieve(key, strategy)


async def test_as_cache_constructs_the_class_its_module_holds_at_the_call(monkeypatch):
    from vorn_datastore.cache.vector_cache import vector_cache
    from vorn_datastore.vector_data_store import RedisVectorDataStore

    class Replaced(vector_cache.VectorCache):
        pass

    store = RedisVectorDataStore.__new__(RedisVectorDataStore)
    assert type(store.as_cache()) is vector_cache.VectorCache
    monkeypatch.setattr(vector_cache, "VectorCache", Replaced)
    assert type(store.as_cache()) is Replaced
