"""Every eviction strategy evicts on a Redis store (the search server): the
capacity strategies' delete by chunk ids, their cut inside long ties (the
search sorts by one field only), and the time-to-live strategy's text
comparison on the expiry."""

import pytest

from vorn_datastore.cache import Cache
from vorn_datastore.cache.vector_cache.eviction_strategy import (
    LFUEvictionStrategy,
    LRUEvictionStrategy,
    TTLEvictionStrategy,
)
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.redis import RedisDataStore


async def ids(store):
    return sorted(c.id for c in await store.fulltext.retrieve(options=None) or [])


@pytest.fixture
async def redis_cache(redis_stack_index):
    url, name = redis_stack_index
    store = RedisDataStore(name, url=url).with_fulltext()
    try:
        yield store, Cache(store)
    finally:
        await store.close()


@pytest.mark.parametrize(("strategy", "stores", "hits", "kept"), [
    # k0 used last: it stays with the newest entry
    (LRUEvictionStrategy(2), [("k0", {}), ("k1", {}), ("k2", {})], ["k0"], ["cache_k0", "cache_k2"]),
    # k1 used twice, k2 once: the least used (k0) goes
    (LFUEvictionStrategy(2), [("k0", {}), ("k1", {}), ("k2", {})], ["k1", "k1", "k2"], ["cache_k1", "cache_k2"]),
    # only the expired entry goes; one that never expires stays
    (TTLEvictionStrategy(3600), [("fresh", {}), ("stale", {"ttl": 0}), ("forever", {"ttl": -1})], [],
     ["cache_forever", "cache_fresh"]),
])
async def test_every_strategy_evicts_on_a_redis_store(redis_cache, strategy, stores, hits, kept):
    store, cache = redis_cache
    cache.eviction_strategy = strategy
    for key, extra in stores:
        await cache.store(key, key.upper(), **extra)
    for key in hits:
        assert await cache.retrieve(key) == key.upper()
    await strategy.evict(store)
    assert await ids(store) == kept
    assert await store.get_size() == len(kept)


async def test_a_text_range_delete_keeps_the_other_clauses_and_entries_without_the_field(redis_cache):
    store, cache = redis_cache
    from vorn_core.schema import Chunk

    await store.fulltext.create([
        Chunk(id="a", content="a", metadata={"at": "2026-01-01T00:00:00+00:00", "group": "x"}),
        Chunk(id="b", content="b", metadata={"at": "2026-01-03T00:00:00+00:00", "group": "x"}),
        Chunk(id="c", content="c", metadata={"at": "2026-01-01T00:00:00+00:00", "group": "y"}),
        Chunk(id="d", content="d", metadata={"group": "x"}),
    ])
    await store.fulltext.delete(filters=F.and_(F.lt("metadata.at", "2026-01-02"), F.eq("metadata.group", "x")))
    assert await ids(store) == ["b", "c", "d"]
    await store.fulltext.delete(filters=F.gte("metadata.at", "2026-01-03"))
    assert await ids(store) == ["c", "d"]
    with pytest.raises(ValueError, match="may not hold quotes"):
        await store.fulltext.delete(filters=F.lt("metadata.at", "x' || 1 == 1 || '"))
    # a text range under OR is still refused, as before
    with pytest.raises(ValueError, match="NUMERIC"):
        await store.fulltext.delete(filters=F.or_(F.lt("metadata.at", "z"), F.eq("metadata.group", "q")))
    assert await ids(store) == ["c", "d"]


def _stamp(i):
    from datetime import datetime, timedelta, timezone

    return (datetime(2026, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=i)).isoformat()


# (strategy, access count of entry i): 1,000 entries, 990 kept.
LONG_TIES = [
    # fresh entries, never hit: all at a count of 0, the 10 used longest ago go
    (LFUEvictionStrategy, lambda i: 0, range(10)),
    (LRUEvictionStrategy, lambda i: 0, range(10)),
    # the 5 used most recently were hit least: they go below the cut, and among
    # the 995 tied above them the 5 used longest ago
    (LFUEvictionStrategy, lambda i: 0 if i >= 995 else 1, [*range(5), *range(995, 1000)]),
]


@pytest.mark.parametrize(("strategy", "count", "evicted"), LONG_TIES, ids=["lfu-fresh", "lru-fresh", "lfu-below-cut"])
async def test_a_cut_inside_a_long_tie_takes_the_least_recently_used(redis_cache, strategy, count, evicted):
    """Redis search sorts by one field only: the count at the cut is read
    first, then the entries at exactly that count by their time of last use."""
    import random

    from vorn_core.schema import Chunk
    from vorn_datastore.core.filters.schema import QueryOptions

    store, _ = redis_cache
    order = list(range(1000))
    random.Random(7).shuffle(order)  # written in no particular order
    await store.fulltext.create([
        Chunk(id=f"e{i:04}", content="x", metadata={"last_used_at": _stamp(i), "access_count": count(i)})
        for i in order
    ])
    await strategy(990).evict(store)
    left = sorted(c.id for c in await store.fulltext.retrieve(options=QueryOptions(limit=2000)))
    assert left == [f"e{i:04}" for i in range(1000) if i not in set(evicted)]


FRESH_PROCESS = """
import asyncio, sys
from vorn_core.schema import Chunk
from vorn_datastore.cache.vector_cache.eviction_strategy import LRUEvictionStrategy
from vorn_datastore.data_store.redis import RedisDataStore

async def main(url, name):
    store = RedisDataStore(name, url=url).with_fulltext()
    await store.fulltext.create([Chunk(id=f"c{i}", content="x", metadata={"last_used_at": f"2026-01-0{i + 1}"})
                                 for i in range(3)])
    assert "vorn_datastore.data_store.redis.query" not in sys.modules
    await LRUEvictionStrategy(1).evict(store)  # a sorted search, then a delete
    print(sorted(c.id for c in await store.fulltext.retrieve()))
    await store.close()

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def test_a_fresh_process_sorts_and_deletes_before_the_query_module_is_imported(redis_stack_index):
    # the search helpers' classes are made by that module's body; reached only
    # through its header, they used to be null in a fresh process (a crash)
    import os
    import subprocess
    import sys

    url, name = redis_stack_index
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS, url, name], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "['c2']"


@pytest.mark.parametrize("capabilities", ["fulltext", "fulltext+vector"])
async def test_a_fresh_stores_cache_misses_until_the_first_store(redis_stack_index, caplog, capabilities):
    """The index lacks the entries' key field until the first entry makes it:
    a lookup before is a miss (nothing logged at ERROR), not a refusal; a
    caller's own filter on a key no entry carries stays refused."""
    import logging

    from fake_invokers import FakeEMInvoker

    url, name = redis_stack_index
    store = RedisDataStore(name, url=url).with_fulltext()
    if capabilities.endswith("vector"):
        store = store.with_vector(FakeEMInvoker(8))
    try:
        cache = store.as_cache()
        calls = []

        @cache.cache(name="answer")
        async def answer(x):
            calls.append(x)
            return x * 2

        with caplog.at_level(logging.ERROR):
            assert await cache.retrieve("never stored") is None
            assert await answer(21) == 42 and await answer(21) == 42
        assert calls == [21] and [r for r in caplog.records if r.levelno >= logging.ERROR] == []
        with pytest.raises(ValueError, match=r"^Filter key 'metadata\.tenant' is not a field of Redis index"):
            await store.fulltext.retrieve(filters=F.eq("metadata.tenant", "a"))
    finally:
        await store.close()
