"""The in-memory key-value cache: identity of stored objects, expiry on a
controlled wall clock (lazy, through the public delete, so the matcher forgets
the key), and the hooks' handling of key lists."""

import time

import pytest

from vorn_datastore.cache.hybrid_cache import InMemoryHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher import FuzzyKeyMatcher


class Clock:
    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(time, "time", clock)
    return clock


class ForgettingMatcher(FuzzyKeyMatcher):
    """A fuzzy matcher that records what it is told to forget."""

    def __init__(self):
        super().__init__()
        self.deleted = []

    async def delete(self, key):
        self.deleted.append(key)


async def test_stored_objects_come_back_identical():
    cache = InMemoryHybridCache()
    value = {"items": [1, 2]}
    await cache.store("k", value)
    got = await cache.retrieve("k")
    assert got is value
    value["items"].append(3)
    assert (await cache.retrieve("k"))["items"] == [1, 2, 3]


@pytest.mark.parametrize("ttl", [None, 0])
async def test_no_ttl_never_expires(clock, ttl):
    cache = InMemoryHybridCache()
    await cache.store("k", "v", ttl)
    assert cache.in_memory_cache["k"] == ("v", None)
    clock.now += 10**9
    assert await cache.retrieve("k") == "v"


@pytest.mark.parametrize("matcher", [None, "fuzzy"])
async def test_expiry_is_lazy_and_goes_through_the_public_delete(clock, matcher):
    forgetting = ForgettingMatcher() if matcher else None
    cache = InMemoryHybridCache(forgetting)
    await cache.store("k", "v", ttl=2)
    assert cache.in_memory_cache["k"] == ("v", clock.now + 2)
    clock.now += 1.5
    assert await cache.retrieve("k") == "v"
    clock.now += 0.5  # expiry equal to the clock: expired
    assert "k" in cache.in_memory_cache
    assert await cache.retrieve("k") is None
    assert "k" not in cache.in_memory_cache
    if forgetting:
        assert forgetting.deleted == ["k"]


async def test_listing_returns_live_keys_and_deletes_expired_ones(clock):
    matcher = ForgettingMatcher()
    cache = InMemoryHybridCache(matcher)
    assert await cache.retrieve_all_keys() == set()
    await cache.store("live", 1)
    await cache.store("later", 2, ttl=10)
    await cache.store("gone", 3, ttl=1)
    clock.now += 1
    keys = await cache.retrieve_all_keys()
    assert keys == {"live", "later"}
    assert set(cache.in_memory_cache) == {"live", "later"} and matcher.deleted == ["gone"]
    keys.add("intruder")
    assert "intruder" not in cache.in_memory_cache


async def test_missing_key_deletes_nothing():
    matcher = ForgettingMatcher()
    cache = InMemoryHybridCache(matcher)
    assert await cache._retrieve("absent") is None
    assert matcher.deleted == []


async def test_store_again_replaces_value_and_expiry(clock):
    cache = InMemoryHybridCache()
    await cache.store("k", 1, ttl=5)
    await cache.store("k", 2)
    clock.now += 100
    assert await cache.retrieve("k") == 2


async def test_negative_ttl_through_the_hook_is_already_expired(clock):
    cache = InMemoryHybridCache()
    await cache._store("k", 1, -1)
    assert await cache.retrieve("k") is None


@pytest.mark.parametrize(("deleted", "left"), [("a", {"b", "c"}), (["a", "zz", "c"], {"b"}), ([], {"a", "b", "c"})])
async def test_delete_key_or_list(deleted, left):
    cache = InMemoryHybridCache()
    for key in "abc":
        await cache.store(key, key)
    await cache.delete(deleted)
    assert set(cache.in_memory_cache) == left


async def test_clear_keeps_the_map_object():
    cache = InMemoryHybridCache()
    the_map = cache.in_memory_cache
    await cache.store("k", 1)
    await cache.clear()
    assert cache.in_memory_cache is the_map and the_map == {}
    assert await cache.retrieve_all_keys() == set() and await cache.retrieve("k") is None


async def test_fuzzy_matcher_answers_a_near_key():
    cache = InMemoryHybridCache(FuzzyKeyMatcher())
    await cache.store("what is the capital of france", "Paris")
    assert await cache.retrieve("what is the capital of frances") == "Paris"
    assert await cache.retrieve("what is the capital of spain") is None


def test_construction_reaches_the_base_through_the_method_order():
    from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache

    class Counting(BaseHybridCache):
        made = 0

        def __init__(self, key_matcher=None):
            Counting.made += 1
            super().__init__(key_matcher)

    class Mixed(InMemoryHybridCache, Counting):
        pass

    matcher = FuzzyKeyMatcher()
    cache = Mixed(matcher)
    assert Counting.made == 1 and cache.key_matcher is matcher and cache.in_memory_cache == {}


class Layered(InMemoryHybridCache):
    """A subclass: its decorated functions take the general lookup."""


@pytest.mark.parametrize("cls", [InMemoryHybridCache, Layered])
async def test_decorated_sync_function_hits_misses_and_expiry(clock, cls):
    """A hit returns the stored object itself (None included), a miss runs the
    function and stores its result, an expired entry runs it again after the
    public delete has removed the old entry."""
    cache = cls()
    calls = []

    @cache.cache(ttl=2)
    def profile(user_id, *, full=False):
        calls.append((user_id, full))
        return None if user_id == 0 else {"id": user_id, "full": full}

    first = await profile(7)
    assert await profile(7) is first and await profile(7, full=True) == {"id": 7, "full": True}
    assert await profile(0) is None and await profile(0) is None  # a stored None is a hit
    assert calls == [(7, False), (7, True), (0, False)]
    deleted = []
    own_delete = cache.delete

    async def delete(key):
        deleted.append(key)
        await own_delete(key)

    cache.delete = delete
    clock.now += 2
    assert await profile(7) == first and await profile(7) == first
    assert calls[-1] == (7, False) and len(calls) == 4 and len(deleted) == 1


async def test_decorated_function_lookup_follows_replaced_steps_and_matchers(clock):
    cache = InMemoryHybridCache()
    seen = []

    @cache.cache(key_func=lambda x: f"k{x}")
    def square(x):
        return x * x

    assert await square(3) == 9
    own_lookup = cache._lookup

    async def on_instance(key):
        seen.append(("instance", key))
        return await own_lookup(key)

    cache._lookup = on_instance
    assert await square(3) == 9
    del cache._lookup
    own_class_retrieve = InMemoryHybridCache._retrieve

    async def on_class(self, key):
        seen.append(("class", key))
        return ("replaced",) if key == "k3" else None

    InMemoryHybridCache._retrieve = on_class
    try:
        assert await square(3) == ("replaced",)  # the base `_lookup` reads through the replaced `_retrieve`
    finally:
        InMemoryHybridCache._retrieve = own_class_retrieve
    assert seen == [("instance", "k3"), ("class", "k3")]

    fuzzy = InMemoryHybridCache(FuzzyKeyMatcher())  # a matcher that picks among the live keys

    computed = []

    @fuzzy.cache(key_func=lambda x: x)
    def echo(x):
        computed.append(x)
        return f"computed {x}"

    assert [await echo("abcdefgh"), await echo("abcdefgh")] == ["computed abcdefgh"] * 2
    assert computed == ["abcdefgh"]
