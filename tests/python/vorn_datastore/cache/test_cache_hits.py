"""Hit bookkeeping under concurrency, and the decorator's sync path: every
hit counts once and stamps its time, whichever way the hits interleave (tasks
on one loop, two caches over one store, sync callers on several threads,
callers inside a running loop)."""

import asyncio
import threading
from datetime import datetime, timezone

import pytest

from cache_stores import entry, new_store
from vorn_datastore.cache import Cache
from vorn_datastore.core.filters import filter as F


def now():
    return datetime.now(timezone.utc)


async def hits_from_tasks(caches, keys):
    return await asyncio.gather(*[caches[i % len(caches)].retrieve(k) for i, k in enumerate(keys)])


async def hits_from_threads(caches, keys):
    """Each hit through a sync cached function, called on threads of its own."""
    calls = []
    functions = []
    for cache in caches:

        @cache.cache(key_func=lambda key: key)
        def load(key):
            calls.append(key)  # a miss: never expected here
            return None

        functions.append(load)
    results = [None] * len(keys)

    def run(i, key):
        results[i] = functions[i % len(functions)](key)

    threads = [threading.Thread(target=run, args=(i, k)) for i, k in enumerate(keys)]
    await asyncio.to_thread(lambda: ([t.start() for t in threads], [t.join() for t in threads]))
    assert calls == []
    return results


@pytest.mark.parametrize(
    "caches, keys, how",
    [
        (1, ["k"] * 20, hits_from_tasks),  # many tasks on one entry
        (1, ["a", "b", "a", "c", "b", "a"] * 3, hits_from_tasks),  # several entries interleaved
        (2, ["k"] * 12, hits_from_tasks),  # two caches (two lock tables) over one store
        (1, ["k", "a"] * 6, hits_from_threads),  # sync callers on several threads
        (2, ["k"] * 8, hits_from_threads),
    ],
    ids=["one-entry", "interleaved-entries", "two-caches", "threads", "threads-two-caches"],
)
async def test_concurrent_hits_count_once_each_and_stamp_their_time(caches, keys, how):
    store = new_store()
    cached = [Cache(store) for _ in range(caches)]
    for key in set(keys):
        await cached[0].store(key, f"value of {key}")
    before = now()
    assert await how(cached, keys) == [f"value of {k}" for k in keys]
    after = now()
    for key in set(keys):
        metadata = (await entry(store, key)).metadata
        assert metadata["access_count"] == keys.count(key)
        assert before <= datetime.fromisoformat(metadata["last_used_at"]) <= after
        # the store's filters read the counted values too
        found = await store.fulltext.retrieve(filters=F.eq("metadata.access_count", keys.count(key)))
        assert f"cache_{key}" in [c.id for c in found]


async def test_a_sync_cached_function_works_inside_a_running_loop():
    cache = Cache(new_store())
    calls = []

    @cache.cache(key_func=lambda x: f"square:{x}")
    def square(x):
        calls.append(threading.get_ident())
        return x * x

    # Called from a coroutine, the loop running in this thread: it is served
    # (the loop waits meanwhile), the function itself runs in this thread.
    assert [square(3), square(3), square(4)] == [9, 9, 16]
    assert calls == [threading.get_ident()] * 2
    assert (await entry(cache.data_store, "square:3")).metadata["access_count"] == 1
    # and a coroutine of the loop sees what the sync calls wrote
    assert await cache.retrieve("square:4") == 16


def test_a_sync_cached_function_outside_any_loop_keeps_one_loop_thread():
    cache = Cache(new_store())

    @cache.cache(name="double")
    def double(x):
        return 2 * x

    threads_before = threading.active_count()
    assert [double(i % 3) for i in range(30)] == [2 * (i % 3) for i in range(30)]
    assert threading.active_count() <= threads_before + 1  # the cache's loop thread, once
    with pytest.raises(TypeError):
        double()  # the caller's own error, raised in the caller
