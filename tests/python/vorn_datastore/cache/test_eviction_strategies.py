"""Eviction strategies: capacity passes (LRU, LFU) with a bounded read, the
time-to-live strategy in UTC, and the factory; on a data store written in
Python over a dict."""

import logging
from datetime import datetime, timedelta, timezone

import pytest

from cache_stores import bare_store, ids, new_store, spy
from dict_store import chunk
from vorn_datastore.cache import Cache
from vorn_datastore.cache.vector_cache.eviction_strategy import (
    EvictionStrategyType,
    LFUEvictionStrategy,
    LRUEvictionStrategy,
    TTLEvictionStrategy,
    build_eviction_strategy,
)
from vorn_datastore.cache.vector_cache.eviction_strategy import __all__ as strategy_exports
from vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy import (
    EVICTION_FETCH_BUFFER,
    BaseEvictionStrategy,
    CapacityBasedEvictionStrategy,
)
from vorn_datastore.data_store import NotRegisteredException


async def store_with(entries):
    """entries: (id, last_used_at, access_count or None). The limits of the
    store's full-text reads are kept in `store.limits`."""
    store = new_store()
    chunks = []
    for id, used, count in entries:
        metadata = {"last_used_at": used}
        if count is not None:
            metadata["access_count"] = count
        chunks.append(chunk(id, id, **metadata))
    await store.fulltext.create(chunks)
    reads, _ = spy(store.fulltext, "_retrieve")
    store.limits = _Limits(reads)
    return store


class _Limits:
    def __init__(self, reads):
        self.reads = reads

    def __eq__(self, other):
        return list(self) == other

    def __iter__(self):
        for args, kwargs in self.reads:
            options = kwargs.get("options", args[1] if len(args) > 1 else None)
            yield options.limit if options is not None else None

    def __len__(self):
        return len(self.reads)

    def __repr__(self):
        return repr(list(self))


def stamp(i):
    return (datetime(2026, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=i)).isoformat()


def test_interfaces_and_exports():
    assert strategy_exports == [
        "EvictionStrategyType", "LFUEvictionStrategy", "LRUEvictionStrategy", "TTLEvictionStrategy",
        "build_eviction_strategy",
    ]
    assert EVICTION_FETCH_BUFFER == 10
    assert BaseEvictionStrategy.__abstractmethods__ == frozenset({"prepare_metadata", "evict"})
    assert CapacityBasedEvictionStrategy.__abstractmethods__ == frozenset(
        {"primary_metadata_key", "primary_default", "_sort_key"}
    )
    lru, lfu = LRUEvictionStrategy(5), LFUEvictionStrategy(5)
    assert (lru.primary_metadata_key, lru.primary_default) == ("last_used_at", "")
    assert (lfu.primary_metadata_key, lfu.primary_default) == ("access_count", 0)
    bare = chunk("x", "x")
    assert lru._sort_key(bare) == ("", "x") and lfu._sort_key(bare) == (0, "", "x")
    assert lfu._sort_key(chunk("y", "y", access_count=3)) == (3, "", "y")


@pytest.mark.parametrize("cls", [LRUEvictionStrategy, LFUEvictionStrategy])
@pytest.mark.parametrize("max_entries", [0, -3])
def test_capacity_must_be_positive(cls, max_entries):
    with pytest.raises(ValueError, match=r"^max_entries must be a positive integer\.$"):
        cls(max_entries)


async def test_capacity_prepare_metadata_adds_nothing():
    assert await LRUEvictionStrategy(1).prepare_metadata(ttl=5, anything=1) == {}


async def test_lru_keeps_the_most_recently_used(caplog):
    store = await store_with([(f"e{i:03}", stamp(i), None) for i in range(120)])
    with caplog.at_level(logging.INFO, logger="LRUEvictionStrategy"):
        await LRUEvictionStrategy(100).evict(store)
    assert store.limits == [30]
    assert sorted(await ids(store)) == [f"e{i:03}" for i in range(20, 120)]
    assert caplog.records[-1].getMessage() == "LRUEvictionStrategy eviction: removed 20 entries."


async def test_lfu_keeps_the_most_used_then_most_recent():
    entries = [("cold-old", stamp(1), 0), ("cold-new", stamp(5), 0), ("none", stamp(0), None), ("hot", stamp(0), 9)]
    store = await store_with(entries)
    await LFUEvictionStrategy(2).evict(store)
    assert sorted(await ids(store)) == ["cold-new", "hot"]


async def test_size_at_capacity_reads_nothing():
    store = await store_with([(f"e{i}", stamp(i), 0) for i in range(3)])
    await LFUEvictionStrategy(3).evict(store)
    assert store.limits == []
    assert len(await ids(store)) == 3


async def test_a_pass_over_tied_entries_reads_a_bounded_amount():
    """Every never-hit entry ties at 0 under LFU: the read widens up to twice the
    surplus plus the buffer, not over the whole store."""
    store = await store_with([(f"e{i:04}", stamp(i), 0) for i in range(2000)])
    await LFUEvictionStrategy(1990).evict(store)
    assert store.limits == [20, 30]  # surplus 10: at most 2 * 10 + 10
    assert len(await ids(store)) == 1990
    store = await store_with([(f"e{i:04}", stamp(0), 0) for i in range(1000)])
    await LFUEvictionStrategy(900).evict(store)
    limits = list(store.limits)
    assert max(limits) <= 2 * 100 + EVICTION_FETCH_BUFFER and len(limits) <= 6 and sum(limits) < 1000
    assert len(await ids(store)) == 900


@pytest.mark.parametrize("strategy", [LFUEvictionStrategy, LRUEvictionStrategy])
async def test_a_cut_inside_a_long_tie_takes_the_least_recently_used(strategy):
    """1,000 fresh entries (never hit: all tie at a count of 0), stored in no
    particular order: keeping 990 evicts the 10 used longest ago, within the
    bounded read."""
    import random

    entries = [(f"e{i:04}", stamp(i), 0) for i in range(1000)]
    random.Random(7).shuffle(entries)
    store = await store_with(entries)
    await strategy(990).evict(store)
    assert max(store.limits) <= 2 * 10 + EVICTION_FETCH_BUFFER
    assert sorted(await ids(store)) == [f"e{i:04}" for i in range(10, 1000)]


async def test_ties_resolved_when_the_run_ends_within_the_bound():
    entries = [(f"a{i}", stamp(0), 0) for i in range(15)] + [(f"b{i}", stamp(1), 1) for i in range(5)]
    store = await store_with(entries)
    await LFUEvictionStrategy(10).evict(store)
    assert len(await ids(store)) == 10
    assert sum(k.startswith("b") for k in await ids(store)) == 5


async def test_capacity_strategy_ignores_other_stores(caplog):
    with caplog.at_level(logging.WARNING, logger="LRUEvictionStrategy"):
        await LRUEvictionStrategy(1).evict(object())
    assert caplog.records[0].getMessage() == (
        "LRUEvictionStrategy eviction is only supported for BaseDataStore instances."
    )


# --- time to live ---------------------------------------------------------------------------------------------


async def test_ttl_metadata_is_utc_with_an_offset():
    strategy = TTLEvictionStrategy("1h")
    assert strategy.ttl == 3600
    before = datetime.now(timezone.utc)
    metadata = await strategy.prepare_metadata()
    assert list(metadata) == ["ttl", "expire_at"] and metadata["ttl"] == 3600
    expire_at = datetime.fromisoformat(metadata["expire_at"])
    assert expire_at.utcoffset() == timedelta(0) and metadata["expire_at"].endswith("+00:00")
    assert timedelta(hours=1) <= expire_at - before < timedelta(hours=1, seconds=5)
    assert (await strategy.prepare_metadata("2m"))["ttl"] == 120
    assert await TTLEvictionStrategy(300).prepare_metadata(-1) == {}


@pytest.mark.parametrize("bad", ["-1", -5, "", "5x", 1.5])
async def test_ttl_refuses_bad_values(bad):
    with pytest.raises(ValueError):
        await TTLEvictionStrategy(10).prepare_metadata(bad)
    with pytest.raises((ValueError, TypeError)):
        TTLEvictionStrategy(bad if bad != "-1" else -1)


async def test_ttl_prepare_metadata_takes_only_ttl_and_refuses_overflow():
    with pytest.raises(TypeError):
        await TTLEvictionStrategy(1).prepare_metadata(max_entries=3)
    with pytest.raises(OverflowError):
        await TTLEvictionStrategy(1).prepare_metadata(10**12)


async def test_ttl_evicts_expired_entries_with_and_without_a_manager():
    store = new_store()
    strategy = TTLEvictionStrategy(3600)
    cache = Cache(store)
    cache.eviction_strategy = strategy
    await cache.store("fresh", 1)
    await cache.store("stale", 2, ttl=0)
    await cache.store("forever", 3, ttl=-1)
    await store.fulltext.create([chunk("doc", "not a cache entry")])
    assert await cache.retrieve("stale") is None  # expired: a miss before any eviction
    await strategy.evict(store)
    assert sorted(await ids(store)) == ["cache_forever", "cache_fresh", "doc"]


async def test_ttl_evict_needs_the_fulltext_capability_and_calls_other_stores_with_utc_now():
    with pytest.raises(NotRegisteredException):
        await TTLEvictionStrategy(1).evict(bare_store())

    class VectorStore:
        async def delete_expired_entries(self, now, max_size=10000):
            self.now = now

    other = VectorStore()
    await TTLEvictionStrategy(1).evict(other)
    assert other.now.utcoffset() == timedelta(0)


# --- factory ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        (("TTL",), {"ttl": "1h"}, (TTLEvictionStrategy, "ttl", 3600)),
        ((EvictionStrategyType.LFU,), {"max_entries": 3}, (LFUEvictionStrategy, "max_entries", 3)),
        ((), {"type": "lru", "capacity": 50}, (LRUEvictionStrategy, "max_entries", 50)),
        (("ttl",), {"type": "lfu", "ttl": 0}, (TTLEvictionStrategy, "ttl", 0)),
        (("lru",), {"max_entries": 10, "capacity": 99}, (LRUEvictionStrategy, "max_entries", 10)),
        (("lru",), {"max_entries": None, "capacity": 99}, (LRUEvictionStrategy, "max_entries", 99)),
        (("lru",), {"max_capacity": "25"}, (LRUEvictionStrategy, "max_entries", 25)),
        (("lru",), {"max_entries": 7.9}, (LRUEvictionStrategy, "max_entries", 7)),
    ],
)
def test_factory_builds(args, kwargs, expected):
    strategy = build_eviction_strategy(*args, **kwargs)
    cls, field, value = expected
    assert type(strategy) is cls and getattr(strategy, field) == value


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "Eviction strategy requires a 'strategy_type' or 'type' parameter."),
        (("ttl",), {"ttl": None}, "TTL eviction strategy requires a 'ttl' parameter."),
        (("lfu",), {"ttl": 5}, "LFU eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'."),
        (("lru",), {}, "LRU eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'."),
        ((" ttl",), {"ttl": 1}, "Unsupported eviction strategy type: ' ttl'."),
        ((5,), {}, "Unsupported eviction strategy type: '5'."),
        (("lru",), {"max_entries": 0}, "max_entries must be a positive integer."),
    ],
)
def test_factory_refuses(args, kwargs, message):
    with pytest.raises(ValueError) as caught:
        build_eviction_strategy(*args, **kwargs)
    assert str(caught.value) == message


def test_factory_capacity_conversion_error_propagates():
    with pytest.raises(ValueError, match="invalid literal"):
        build_eviction_strategy("lru", max_entries="abc", capacity=5)
