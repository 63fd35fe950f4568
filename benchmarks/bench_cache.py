"""The cache over data stores, as users would run it (garbage collector on):

1. An exact hit and a miss of `Cache.retrieve` on the in-memory store holding
   1,001, 10,001 and 100,001 entries, side by side with aiocache's memory cache
   doing the same work, with `timeout=None` (the work itself) and with its
   default timeout (which wraps every call in a task), and with a plain dict.
   "The same work" for a hit: find the entry under its key, count the hit (the
   number of uses and the time of the last one) and return the value decoded
   from its stored JSON text; for a miss: find nothing. The dict side keeps
   {key: [json_text, count, last_used]} and does those steps in Python; the
   aiocache sides keep the same record (get, then set back the counted
   record). `Cache` adds what a data store needs on top: a span per call
   (none without a tracer provider), the lookup through the store's postings
   of the key field, and the count written into the stored record under the
   entry's lock.
2. A miss then a store of `Cache` (fresh keys) at the same sizes, beside
   aiocache's get then set with its JSON serializer.
3. A hit of a sync function decorated by `Cache.cache`, beside
   `cachetools.cached` (an LRU cache) and `functools.lru_cache` on the same
   function, with the store holding only that entry and then 1,001, 10,001
   and 100,001 entries; and a miss (the function runs, its result is stored), beside
   `cachetools.cached` and the aiocache miss-then-store figure of the run.

Each round times every side one after the other (interleaved, the order
rotated), many rounds; medians per call and ratios (theirs / ours: above 1
when ours is faster).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_cache.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import functools
import gc
import json
import statistics
import sys
import time
from datetime import datetime, timezone

import cachetools
from aiocache import SimpleMemoryCache
from aiocache.serializers import JsonSerializer

from harness import Bench, fmt_time
from vorn_datastore.cache import Cache
from vorn_datastore.data_store.in_memory import InMemoryDataStore

VALUE = {"user": 7, "roles": ["admin", "dev"], "name": "Ada"}


def now():
    return datetime.now(timezone.utc).isoformat()


async def dict_get(table, key):
    record = table.get(key)
    if record is None:
        return None
    record[1] += 1
    record[2] = now()
    return json.loads(record[0])


async def aiocache_get(cache, key):
    record = await cache.get(key)
    if record is None:
        return None
    record[1] += 1
    record[2] = now()
    await cache.set(key, record)
    return json.loads(record[0])


async def timed(fn, key, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await fn(key)
    return (time.perf_counter() - t0) / n


def spread(values):
    ordered = sorted(values)
    q1, q3 = ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]
    m = statistics.median(values)
    return m, (q3 - q1) / 2 / m * 100 if m else 0.0


async def hits(bench: Bench, entries: int, n: int):
    store = InMemoryDataStore().with_fulltext()
    filler = Cache(store)
    for i in range(entries - 1):  # a store that holds more than the one entry
        await filler.store(f"other-{i}", i)
    cache = Cache(store)
    await cache.store("hit", VALUE)
    table = {"hit": [json.dumps(VALUE), 0, now()]}
    plain, timed_out = SimpleMemoryCache(timeout=None), SimpleMemoryCache()
    for memory in (plain, timed_out):
        await memory.set("hit", [json.dumps(VALUE), 0, now()])
    assert await cache.retrieve("hit") == VALUE == await dict_get(table, "hit") == await aiocache_get(plain, "hit")

    sides = {
        "Cache": cache.retrieve,
        "aiocache timeout=None": lambda key: aiocache_get(plain, key),
        "aiocache default": lambda key: aiocache_get(timed_out, key),
        "dict": lambda key: dict_get(table, key),
    }
    names = list(sides)
    for case, key in (("hit", "hit"), ("miss", "absent")):
        samples = {name: [] for name in names}
        for r in range(bench.rounds):
            for name in names[r % len(names):] + names[: r % len(names)]:
                gc.collect()
                samples[name].append(await timed(sides[name], key, n))
        ratios = {o: [a / b for a, b in zip(samples[o], samples["Cache"])] for o in names[1:]}
        cells = [f"{case}, {entries:,} entries"]
        for name in names:
            m, pm = spread(samples[name])
            cells.append(f"{fmt_time(m)} ±{pm:.0f}%")
        for o in names[1:]:
            m, pm = spread(ratios[o])
            cells.append(f"{m:.2f}x ±{pm:.0f}%")
        print("| " + " | ".join(cells) + " |", flush=True)
        if case == "hit":
            from harness import Spread

            bench.target(f"hit at {entries:,}: aiocache timeout=None / Cache", Spread(ratios["aiocache timeout=None"]),
                         at_least=1 / 1.5)


async def misses_then_stores(bench: Bench, entries: int, n: int):
    """A miss, then the value stored under the key (a fresh key each call), beside
    aiocache's get then set with its JSON serializer. The keys a batch added
    are removed after it (untimed), so every batch sees the same size."""
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    for i in range(entries):
        await cache.store(f"other-{i}", i)
    theirs = SimpleMemoryCache(serializer=JsonSerializer(), timeout=None)
    for i in range(entries):
        await theirs.set(f"other-{i}", i)
    counter = iter(range(10**9))

    async def ours_batch(keys):
        for key in keys:
            if await cache.retrieve(key) is None:
                await cache.store(key, VALUE)

    async def theirs_batch(keys):
        for key in keys:
            if await theirs.get(key) is None:
                await theirs.set(key, VALUE)

    async def drop_ours(keys):
        await cache.delete(list(keys))

    async def drop_theirs(keys):
        for key in keys:
            await theirs.delete(key)

    sides = {"Cache": (ours_batch, drop_ours), "aiocache JSON": (theirs_batch, drop_theirs)}
    names = list(sides)
    samples = {name: [] for name in names}
    for r in range(bench.rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            keys = [f"new-{next(counter)}" for _ in range(n)]
            run, drop = sides[name]
            gc.collect()
            t0 = time.perf_counter()
            await run(keys)
            samples[name].append((time.perf_counter() - t0) / n)
            if name == "Cache":
                assert await cache.retrieve(keys[-1]) == VALUE
            else:
                assert await theirs.get(keys[-1]) == VALUE
            await drop(keys)
    ratios = [a / b for a, b in zip(samples["aiocache JSON"], samples["Cache"])]
    cells = [f"miss then store, {entries:,} entries"]
    for name in names:
        m, pm = spread(samples[name])
        cells.append(f"{fmt_time(m)} ±{pm:.0f}%")
    m, pm = spread(ratios)
    cells.append(f"{m:.2f}x ±{pm:.0f}%")
    print("| " + " | ".join(cells) + " |", flush=True)
    from harness import Spread

    bench.target(f"miss then store at {entries:,}: aiocache JSON / Cache", Spread(ratios), at_least=1.0)
    return statistics.median(samples["aiocache JSON"])


def sync_decorator_miss(bench: Bench, aiocache_miss_store: float):
    """A miss of a sync decorated function (a fresh argument each call: the
    function runs and its result is stored), beside cachetools' cached."""
    cache = Cache(InMemoryDataStore().with_fulltext())

    def profile(user_id):
        return {"id": user_id, "name": "Ada", "roles": ["admin"]}

    ours = cache.cache(name="profile")(profile)
    ttl = cachetools.cached(cachetools.LRUCache(maxsize=10**7))(profile)
    args = iter(range(10**9))
    assert ours(-1) == ttl(-1) == profile(-1)
    case = bench.compare(
        "sync decorated miss (compute, store)",
        {"Cache.cache": lambda a: ours(a), "cachetools": lambda a: ttl(a)},
        fresh=lambda: next(args), gc_on=True,
    )
    bench.table(case, baseline="Cache.cache")
    ours_median = case.median("Cache.cache")
    bench.note(f"sync decorated miss: aiocache miss+store with JSON (the async row above, 1,000 entries) "
               f"{fmt_time(aiocache_miss_store)} / Cache.cache {fmt_time(ours_median)} = "
               f"{aiocache_miss_store / ours_median:.2f}x\n")
    bench.target("sync miss: aiocache miss+store JSON / Cache.cache", aiocache_miss_store / ours_median, at_least=0.5)


def sync_decorator(bench: Bench, entries: int = 1):
    """A hit of a sync decorated function; with `entries` above 1 the store
    (and cachetools' cache) hold that many entries, the others stored first."""
    store = InMemoryDataStore().with_fulltext()
    cache = Cache(store)
    ttl_cache = cachetools.LRUCache(maxsize=max(1024, 2 * entries))
    if entries > 1:
        async def fill():
            filler = Cache(store)
            for i in range(entries - 1):
                await filler.store(f"other-{i}", i)
        asyncio.run(fill())
        for i in range(entries - 1):
            ttl_cache[cachetools.keys.hashkey(f"other-{i}")] = i

    def profile(user_id):
        return {"id": user_id, "name": "Ada", "roles": ["admin"]}

    ours = cache.cache(name="profile")(profile)
    lru = functools.lru_cache(maxsize=1024)(profile)
    ttl = cachetools.cached(ttl_cache)(profile)
    for f in (ours, lru, ttl):
        f(7)  # the entry is stored: every timed call is a hit
    name = "sync decorated hit" if entries == 1 else f"sync decorated hit, {entries:,} entries"
    case = bench.compare(
        name, {"Cache.cache": lambda: ours(7), "cachetools": lambda: ttl(7), "lru_cache": lambda: lru(7)},
        gc_on=True,
    )
    bench.table(case, baseline="Cache.cache")
    label = "sync hit" if entries == 1 else f"sync hit at {entries:,}"
    bench.target(f"{label}: cachetools / Cache.cache", case.ratio("cachetools", "Cache.cache"), at_least=1 / 2)


async def main(bench: Bench):
    n = 50 if bench.quick else 200
    bench.note(f"## exact hits and misses of `Cache.retrieve` ({n} calls a batch, collector on)\n")
    header = ["case", "Cache", "aiocache timeout=None", "aiocache default", "dict",
              "aiocache timeout=None / Cache", "aiocache default / Cache", "dict / Cache"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for entries in (1_001, 10_001, 100_001):
        await hits(bench, entries, n)
    print()
    bench.note(f"## a miss, then the value stored (fresh keys, {n} a batch, collector on)\n")
    header = ["case", "Cache", "aiocache JSON", "aiocache JSON / Cache"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    stores = [await misses_then_stores(bench, entries, n) for entries in (1_000, 10_000, 100_000)]
    print()
    return stores[0]


if __name__ == "__main__":
    bench = Bench("Cache hits", libraries=["aiocache", "cachetools"], rounds=11)
    aiocache_miss_store = asyncio.run(main(bench))
    bench.note("## the decorator on a sync function (collector on)\n")
    for entries in (1, 1_001, 10_001, 100_001):
        sync_decorator(bench, entries)
    sync_decorator_miss(bench, aiocache_miss_store)
    bench.finish()
