"""The key-value cache base: the order in which matcher and hooks are called,
time-to-live conversion, and the `cache` decorator. A recording back end in
the test shows every hook call."""

import asyncio
import functools
import inspect

import pytest

from vorn_datastore.cache.hybrid_cache.hybrid_cache import BaseHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher import ExactKeyMatcher, FuzzyKeyMatcher
from vorn_datastore.cache.hybrid_cache.utils import generate_key_from_func
from vorn_datastore.cache.base import BaseCache
from repeated_calls import REPEATED_CALLS


class Recording(BaseHybridCache):
    """A dict back end that records each hook call into a shared log."""

    def __init__(self, key_matcher=None, log=None):
        super().__init__(key_matcher)
        self.data = {}
        self.log = log if log is not None else []

    async def retrieve_all_keys(self):
        self.log.append(("retrieve_all_keys",))
        return set(self.data)

    async def _store(self, key, value, ttl=None):
        self.log.append(("_store", key, value, ttl))
        self.data[key] = value

    async def _retrieve(self, key):
        self.log.append(("_retrieve", key))
        return self.data.get(key)

    async def _delete(self, key):
        self.log.append(("_delete", key))
        for k in [key] if isinstance(key, str) else key:
            self.data.pop(k, None)

    async def _clear(self):
        self.log.append(("_clear",))
        self.data.clear()


class RecordingMatcher(FuzzyKeyMatcher):
    def __init__(self, log, answer="unset"):
        super().__init__(1)
        self.log, self.answer = log, answer

    async def store(self, key):
        self.log.append(("matcher.store", key))

    async def retrieve(self, key, cached_keys):
        self.log.append(("matcher.retrieve", key, cached_keys))
        return await super().retrieve(key, cached_keys) if self.answer == "unset" else self.answer

    async def delete(self, key):
        self.log.append(("matcher.delete", key))

    async def clear(self):
        self.log.append(("matcher.clear",))


def test_bases_and_abstract_hooks():
    assert BaseHybridCache.__bases__[0] is BaseCache
    with pytest.raises(TypeError):
        BaseHybridCache()

    class Partial(BaseHybridCache):
        async def _store(self, key, value, ttl=None):
            pass

    with pytest.raises(TypeError):
        Partial()


@pytest.mark.parametrize("given", [None, 0, ""])
async def test_no_matcher_gives_a_fresh_exact_matcher_and_the_fast_path(given):
    a, b = Recording(given), Recording(given)
    assert type(a.key_matcher) is ExactKeyMatcher and a.key_matcher is not b.key_matcher
    await a.store("k", 1)
    a.log.clear()
    assert await a.retrieve("k") == 1
    assert a.log == [("_retrieve", "k")]


@pytest.mark.parametrize(("ttl", "seconds"), [(None, None), (0, 0), ("1h", 3600), (7, 7), (" 2D ", 172800)])
async def test_store_converts_ttl_and_tells_the_matcher_first(ttl, seconds):
    log = []
    cache = Recording(RecordingMatcher(log), log)
    await cache.store("k", "v", ttl)
    assert log == [("matcher.store", "k"), ("_store", "k", "v", seconds)]


@pytest.mark.parametrize("ttl", [-1, "-5m", "abc", "", 1.5])
async def test_store_with_a_bad_ttl_touches_nothing(ttl):
    log = []
    cache = Recording(RecordingMatcher(log), log)
    with pytest.raises(ValueError):
        await cache.store("k", "v", ttl)
    assert log == []


async def test_full_scan_retrieve_uses_the_matched_key():
    log = []
    cache = Recording(RecordingMatcher(log, answer="other"), log)
    cache.data.update(other="value", k="own")
    assert await cache.retrieve("k") == "value"
    assert log == [("retrieve_all_keys",), ("matcher.retrieve", "k", {"other", "k"}), ("_retrieve", "other")]
    log.clear()
    cache.key_matcher.answer = None
    assert await cache.retrieve("k") is None
    assert ("_retrieve", "k") not in log


async def test_delete_and_clear_tell_the_matcher_first_with_the_same_list():
    log = []
    cache = Recording(RecordingMatcher(log), log)
    keys = ["a", "b"]
    await cache.delete(keys)
    await cache.clear()
    assert log == [("matcher.delete", keys), ("_delete", keys), ("matcher.clear",), ("_clear",)]
    assert log[0][1] is keys and log[1][1] is keys


async def test_matcher_error_stops_before_the_back_end():
    log = []
    matcher = RecordingMatcher(log)

    async def broken(key):
        raise RuntimeError("matcher down")

    matcher.store = broken
    cache = Recording(matcher, log)
    with pytest.raises(RuntimeError, match="matcher down"):
        await cache.store("k", 1)
    assert log == []


# --- decorator ----------------------------------------------------------------------------------


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
async def test_decorated_functions_become_cached_coroutine_functions(is_async):
    cache = Recording()
    calls = []

    if is_async:
        async def lookup(a, b=0):
            """Adds."""
            calls.append((a, b))
            return a + b
    else:
        def lookup(a, b=0):
            """Adds."""
            calls.append((a, b))
            return a + b

    wrapped = cache.cache()(lookup)
    assert asyncio.iscoroutinefunction(wrapped) and inspect.iscoroutinefunction(wrapped)
    assert wrapped.__name__ == "lookup" and wrapped.__doc__ == "Adds." and wrapped.__wrapped__ is lookup
    assert str(inspect.signature(wrapped)) == "(a, b=0)"
    pending = wrapped(1, 2)
    assert calls == []  # runs only when awaited
    assert await pending == 3 and await wrapped(1, 2) == 3
    assert await wrapped(1, b=2) == 3
    assert calls == [(1, 2), (1, 2)]  # f(1, 2) and f(1, b=2) have different keys
    assert set(cache.data) == {generate_key_from_func("lookup", 1, 2), generate_key_from_func("lookup", 1, b=2)}


@pytest.mark.parametrize("result", [0, "", [], False], ids=repr)
async def test_falsy_results_are_hits(result):
    cache = Recording()
    calls = []

    @cache.cache()
    def produce():
        calls.append(1)
        return result

    assert await produce() == result
    assert await produce() == result
    assert calls == [1]


class RecordingWithLookup(Recording):
    async def _lookup(self, key):
        return (self.data[key],) if key in self.data else None


async def test_none_results_are_hits_where_the_back_end_tells_them_from_a_miss():
    """A back end whose `_retrieve` alone answers cannot tell a stored None from
    a miss; with `_lookup` (the caches of the package, or one's own) it can."""
    from vorn_datastore.cache.hybrid_cache import InMemoryHybridCache

    plain = Recording()
    calls = []

    @plain.cache()
    def produce():
        calls.append(1)

    await produce()
    await produce()
    assert calls == [1, 1]

    for cache in (RecordingWithLookup(), InMemoryHybridCache(), InMemoryHybridCache(FuzzyKeyMatcher())):
        calls = []

        @cache.cache(key_func=lambda: "the key")
        async def produce():
            calls.append(1)

        assert await produce() is None and await produce() is None
        assert calls == [1]


async def test_name_and_key_func():
    cache = Recording()

    @cache.cache(name="shared")
    def first(x):
        return "first"

    @cache.cache(name="shared")
    def second(x):
        return "second"

    assert await first(1) == "first" and await second(1) == "first"

    seen = []

    def key_func(*args, **kwargs):
        seen.append((args, kwargs))
        return f"key-{args}-{sorted(kwargs.items())}"

    @cache.cache(key_func=key_func, name="ignored")
    def third(x, y=2):
        return x

    assert await third(5, y=3) == 5
    assert seen == [((5,), {"y": 3})]
    assert "key-(5,)-[('y', 3)]" in cache.data


@pytest.mark.parametrize("backend", ["recording", "in_memory"])
async def test_repeated_calls_use_the_default_key_of_their_own_arguments(backend):
    from vorn_datastore.cache.hybrid_cache import InMemoryHybridCache

    cache = Recording() if backend == "recording" else InMemoryHybridCache()
    runs = []

    @cache.cache(name="f")
    def f(*args, **kwargs):
        runs.append((args, kwargs))
        return generate_key_from_func("f", *args, **kwargs)

    keys = [generate_key_from_func("f", *args, **kwargs) for args, kwargs in REPEATED_CALLS]
    for _ in range(3):
        for (args, kwargs), key in zip(REPEATED_CALLS, keys):
            # the value is the key its first call was stored under
            assert await f(*args, **kwargs) == key
    assert len(runs) == len(set(keys))  # each key ran once, equal keys shared
    stored = cache.data if backend == "recording" else cache.in_memory_cache
    assert set(stored) == set(keys)
    # more distinct calls than the function keeps keys for: older ones still key right
    for i in range(1500):
        await f(i, "many")
    for i in (0, 1, 750, 1499):
        assert await f(i, "many") == generate_key_from_func("f", i, "many")
    assert len(runs) == len(set(keys)) + 1500


@pytest.mark.parametrize(("ttl", "seconds"), [(30, 30), ("2h", 7200), (None, None)])
async def test_decorator_ttl_reaches_the_store(ttl, seconds):
    cache = Recording()

    @cache.cache(ttl=ttl)
    def f():
        return 1

    await f()
    assert [entry for entry in cache.log if entry[0] == "_store"][0][3] == seconds


async def test_decorator_with_a_bad_ttl_raises_at_each_miss_and_stores_nothing():
    cache = Recording()
    calls = []

    @cache.cache(ttl="soon")
    def f():
        calls.append(1)
        return 1

    for _ in range(2):
        with pytest.raises(ValueError):
            await f()
    assert calls == [1, 1] and cache.data == {}


async def test_plain_function_returning_an_awaitable_stores_the_awaitable():
    cache = Recording()
    marker = asyncio.sleep(0)

    @cache.cache()
    def f():
        return marker

    assert await f() is marker
    marker.close()


async def test_decorated_method_keys_include_the_instance_text():
    cache = Recording()

    class Service:
        def __init__(self, name):
            self.name = name

        def __str__(self):
            return self.name

        @cache.cache()
        def greet(self):
            return f"hi {self.name}"

    assert await Service("a").greet() == "hi a"
    assert await Service("b").greet() == "hi b"
    assert generate_key_from_func("greet", "a") in cache.data


async def test_python_override_of_retrieve_is_honoured_by_the_decorator():
    from vorn_datastore.cache.hybrid_cache import InMemoryHybridCache

    class Shadow(InMemoryHybridCache):
        async def _retrieve(self, key):
            return "shadowed"

    cache = Shadow()

    @cache.cache()
    def f():
        return "real"

    await cache.store(generate_key_from_func("f"), "stored")
    assert await f() == "shadowed"
