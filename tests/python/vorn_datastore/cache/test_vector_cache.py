"""VectorCache over a stand-in vector store that records what reaches it: the
choice of the lookup, the decoding of hits, the eviction metadata of writes,
and the decorator's keys and wrappers."""

import asyncio
import inspect

import pytest

from vorn_datastore.cache.base import MatchingStrategy
from vorn_datastore.cache.utils import generate_key_from_func
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy, TTLEvictionStrategy
from vorn_datastore.cache.vector_cache.vector_cache import VectorCache
from vorn_datastore.vector_data_store.mixin.cache_compatible_mixin import CacheCompatibleMixin
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore


async def _nothing(self, *args, **kwargs):
    return None


class DictStore(BaseVectorDataStore, CacheCompatibleMixin):
    """Entries in a list; every lookup is an exact one, recorded with its options."""

    def __init__(self):
        self.entries = []
        self.lookups = []
        self.deleted = []
        self.cleared = False

    async def _store_cache(self, key, value, metadata=None):
        self.entries.append((key, value, metadata))

    async def _find(self, kind, key, **options):
        self.lookups.append((kind, key, options))
        return next((value for k, value, _ in self.entries if k == key), None)

    async def exact_match(self, key, **options):
        return await self._find("exact", key, **options)

    async def fuzzy_match(self, key, max_distance=2, **options):
        return await self._find("fuzzy", key, max_distance=max_distance, **options)

    async def semantic_match(self, key, min_similarity=0.8, metadata=None, **options):
        return await self._find("semantic", key, min_similarity=min_similarity, metadata=metadata, **options)

    async def delete_entries_by_key(self, key, metadata=None):
        self.deleted.append((key, metadata))

    async def clear(self):
        self.cleared = True

    query = query_by_id = add_chunks = delete_chunks = delete_chunks_by_ids = _nothing
    delete_expired_entries = delete_least_frequently_used_entries = delete_least_recently_used_entries = _nothing


@pytest.fixture
def store():
    return DictStore()


@pytest.mark.parametrize("strategy, kind", [
    (MatchingStrategy.EXACT, "exact"), ("exact", "exact"), (MatchingStrategy.FUZZY, "fuzzy"), ("fuzzy", "fuzzy"),
    (MatchingStrategy.SEMANTIC, "semantic"), ("semantic", "semantic"),
])
async def test_retrieve_asks_the_strategys_lookup_with_the_config(store, strategy, kind):
    cache = VectorCache(store)
    assert await cache.retrieve("k", strategy) is None
    await cache.retrieve("k", strategy, {"metadata": {"a": 1}})
    assert [lookup[0] for lookup in store.lookups] == [kind, kind]
    assert store.lookups[1][2]["metadata"] == {"a": 1}


@pytest.mark.parametrize("strategy", ["bogus", None, "EXACT"])
async def test_retrieve_refuses_other_strategies_before_any_lookup(store, strategy):
    with pytest.raises(ValueError) as caught:
        await VectorCache(store).retrieve("k", strategy)
    assert str(caught.value) == f"Unknown matching strategy: {strategy}"
    assert store.lookups == []


@pytest.mark.parametrize("stored, expected", [
    ('{"a": [1, 2]}', {"a": [1, 2]}), ("42", 42), ("true", True), ("hello", "hello"), ("", None),
    ("null", None), (7, 7),  # a value written through `store` as it is comes back as it is
])
async def test_retrieve_decodes_json_and_keeps_other_values(store, stored, expected):
    cache = VectorCache(store)
    await cache.store("k", stored)
    assert await cache.retrieve("k", "exact") == expected


async def test_store_merges_the_eviction_metadata_under_the_callers():
    store = DictStore()
    manager = AsyncIOEvictionManager(store, TTLEvictionStrategy(ttl=60))
    cache = VectorCache(store, eviction_manager=manager)
    assert cache.eviction_strategy is manager.eviction_strategy
    await cache.store("default", "v")
    await cache.store("longer", "v", ttl=120)
    await cache.store("never", "v", ttl=-1)
    await cache.store("caller", "v", metadata={"ttl": 5, "own": 1})
    metadata = {key: meta for key, _, meta in store.entries}
    assert metadata["default"]["ttl"] == 60 and metadata["default"]["expire_at"].endswith("+00:00")
    assert metadata["longer"]["ttl"] == 120
    assert "ttl" not in metadata["never"] and "expire_at" not in metadata["never"]
    assert metadata["caller"]["ttl"] == 5 and metadata["caller"]["own"] == 1 and "expire_at" in metadata["caller"]
    with pytest.raises(TypeError):
        await cache.store("k", "v", size=3)


async def test_store_without_a_strategy_ignores_its_options_and_capacity_strategies_add_nothing():
    plain = DictStore()
    await VectorCache(plain).store("k", "v", ttl=60)
    assert list(plain.entries[0][2]) == ["original_key", "cache_value", "cache_created"]
    lru = DictStore()
    await VectorCache(lru, AsyncIOEvictionManager(lru, LRUEvictionStrategy(max_entries=5))).store("k", "v")
    assert list(lru.entries[0][2]) == ["original_key", "cache_value", "cache_created"]


async def test_delete_and_clear_go_to_the_store(store):
    cache = VectorCache(store)
    await cache.delete(["a", "b"], metadata={"x": 1})
    await cache.clear()
    assert store.deleted == [(["a", "b"], {"x": 1})] and store.cleared


# --- the decorator ----------------------------------------------------------------------------------

class Model:
    def __init__(self, value):
        self.value = value

    def model_dump(self):
        return {"value": self.value}


RESULTS = ["text", "42", "true", "", 0, False, None, [], {}, {"a": [1, "b"]}, 2.5]


@pytest.mark.parametrize("result", RESULTS, ids=repr)
@pytest.mark.parametrize("is_async", [False, True])
async def test_decorated_functions_run_once_and_return_what_they_returned(store, result, is_async):
    cache = VectorCache(store)
    calls = []

    def compute(x):
        calls.append(x)
        return result

    async def acompute(x):
        return compute(x)

    cached = cache.cache()(acompute if is_async else compute)
    assert inspect.iscoroutinefunction(cached)
    first, second = await cached(1), await cached(1)
    assert first == result and second == result and type(second) is type(result)
    assert calls == [1]
    assert len(store.entries) == 1 and isinstance(store.entries[0][1], str)


async def test_a_model_result_is_stored_as_its_dump(store):
    cached = VectorCache(store).cache()(lambda: Model(3))
    assert (await cached()).value == 3
    assert await cached() == {"value": 3}


async def test_decorator_keys_names_and_defaults(store):
    cache = VectorCache(store, matching_strategy="fuzzy", matching_config={"max_distance": 1},
                        saving_config={"ttl": 9})

    def total(a, b, scale=1):
        """Adds."""
        return (a + b) * scale

    cached = cache.cache()(total)
    assert (cached.__name__, cached.__doc__, cached.__wrapped__) == ("total", "Adds.", total)
    assert await cached(1, 2, scale=3) == 9
    key = generate_key_from_func("total", 1, 2, scale=3)
    assert store.entries[0][0] == key
    assert store.lookups[0] == ("fuzzy", key, {"max_distance": 1})
    await cache.cache(name="sum", matching_strategy="exact", matching_config={})(lambda: 0)()
    key = generate_key_from_func("sum")
    assert store.entries[-1][0] == key  # an empty config falls back on the cache's
    assert store.lookups[-1] == ("exact", key, {"max_distance": 1})
    await cache.cache(key_func=lambda *a, **k: "own")(total)(1, 1)
    assert store.entries[-1][0] == "own"
    with pytest.raises(TypeError):
        cache.cache(ttl=5)


async def test_a_stored_plain_text_still_comes_back_unchanged(store):
    await store.store_cache(generate_key_from_func("make"), "plain text")

    def make():
        raise AssertionError("not called on a hit")

    assert await VectorCache(store).cache()(make)() == "plain text"


async def test_an_unencodable_result_is_not_stored(store):
    cached = VectorCache(store).cache()(lambda: object())
    with pytest.raises(TypeError, match="is not JSON serializable"):
        await cached()
    assert store.entries == []


def test_a_capacity_strategy_leaves_a_vector_store_alone(store, caplog):
    asyncio.run(LRUEvictionStrategy(max_entries=1).evict(store))
    assert "LRUEvictionStrategy eviction is only supported for BaseDataStore instances." in caplog.text
