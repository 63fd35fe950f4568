"""The key-value caches against the libraries a user would reach for instead.

- In-memory cache, a hit and a miss (exact matcher), against `aiocache`'s
  `SimpleMemoryCache.get`; each call awaits 100 lookups in one coroutine.
- In-memory cache get (a hit) and set (an overwrite) among 10,000 entries,
  against cachetools' `TTLCache`, each awaited (or called) in a coroutine.
- The cache decorator on a sync function, a hit on the in-memory cache,
  against cachetools' `cached(TTLCache)`: 100 calls per coroutine.
- Redis cache, store and retrieve of one small value, against raw
  `redis.asyncio` sending one SET or one GET (the cache adds the JSON encoding
  of the value), and 50 concurrent hits gathered on one loop against 50 raw
  GETs gathered.
- Fuzzy key lookup over 1,000 cached keys of 30 to 50 characters: the fuzzy
  matcher's native scan against rapidfuzz's `process.extractOne` with the
  Levenshtein distance as scorer.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_hybrid_cache.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import random
import string
import sys

from harness import Bench

import cachetools
from aiocache import SimpleMemoryCache
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein
import redis
import redis.asyncio

from vorn_datastore.cache.hybrid_cache import InMemoryHybridCache, RedisHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher import FuzzyKeyMatcher

ENGINES = pathlib.Path("/tmp/vorn-engines")
BENCH_DB = 7  # a database of the benchmark's own; its keys are deleted at the end
LOOKUPS = 100


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def memory_cases(bench, loop):
    ours = InMemoryHybridCache()
    theirs = SimpleMemoryCache()
    loop.run_until_complete(ours.store("present", {"v": 1}))
    loop.run_until_complete(theirs.set("present", {"v": 1}))

    def lookups(get, key):
        async def run():
            for _ in range(LOOKUPS):
                await get(key)
        return run

    assert loop.run_until_complete(ours.retrieve("present")) == loop.run_until_complete(theirs.get("present"))
    return [
        bench.compare(f"in-memory hit (x{LOOKUPS})", {
            "vorn": run_async(loop, lookups(ours.retrieve, "present")),
            "aiocache": run_async(loop, lookups(theirs.get, "present"))}),
        bench.compare(f"in-memory miss (x{LOOKUPS})", {
            "vorn": run_async(loop, lookups(ours.retrieve, "absent")),
            "aiocache": run_async(loop, lookups(theirs.get, "absent"))}),
    ]


def ttl_cache_cases(bench, loop):
    """Get and set among 10,000 entries, beside cachetools' TTLCache."""
    entries = 10_000
    ours = InMemoryHybridCache()
    theirs = cachetools.TTLCache(maxsize=2 * entries, ttl=3600)
    for i in range(entries):
        loop.run_until_complete(ours.store(f"k{i}", {"v": i}, 3600))
        theirs[f"k{i}"] = {"v": i}

    def batch(step):
        async def run():
            for _ in range(LOOKUPS):
                await step()
        return run

    async def our_get():
        return await ours.retrieve("k4242")

    async def their_get():
        return theirs.get("k4242")

    async def our_set():
        await ours.store("k4243", {"v": 1}, 3600)

    async def their_set():
        theirs["k4243"] = {"v": 1}

    assert loop.run_until_complete(our_get()) == loop.run_until_complete(their_get()) == {"v": 4242}
    cases = [
        bench.compare(f"in-memory get, 10k entries (x{LOOKUPS})",
                      {"vorn": run_async(loop, batch(our_get)), "cachetools": run_async(loop, batch(their_get))},
                      gc_on=True),
        bench.compare(f"in-memory set, 10k entries (x{LOOKUPS})",
                      {"vorn": run_async(loop, batch(our_set)), "cachetools": run_async(loop, batch(their_set))},
                      gc_on=True),
    ]
    assert loop.run_until_complete(ours.retrieve("k4243")) == theirs["k4243"] == {"v": 1}
    return cases


def decorator_case(bench, loop):
    """A hit of a decorated sync function, beside cachetools.cached(TTLCache)."""
    ours = InMemoryHybridCache()

    def profile(user_id):
        return {"id": user_id, "name": f"user {user_id}"}

    our_profile = ours.cache(ttl=3600)(profile)
    their_profile = cachetools.cached(cachetools.TTLCache(maxsize=1024, ttl=3600))(profile)

    async def our_hits():
        for _ in range(LOOKUPS):
            await our_profile(42)

    async def their_hits():
        for _ in range(LOOKUPS):
            their_profile(42)

    assert loop.run_until_complete(our_profile(42)) == their_profile(42) == profile(42)
    return bench.compare(f"decorator hit, sync function (x{LOOKUPS})",
                         {"vorn": run_async(loop, our_hits), "cachetools": run_async(loop, their_hits)}, gc_on=True)


def redis_cases(bench, loop):
    info = json.loads((ENGINES / "redis.json").read_text())
    ours = RedisHybridCache(info["host"], info["port"], info["password"], db=BENCH_DB)
    raw = redis.asyncio.Redis(host=info["host"], port=info["port"], password=info["password"], db=BENCH_DB,
                              decode_responses=True)
    value = "a small cached answer"
    encoded = json.dumps(value)

    async def our_store():
        await ours.store("bench:ours", value)

    async def our_retrieve():
        return await ours.retrieve("bench:ours")

    async def raw_store():
        await raw.set("bench:raw", encoded)

    async def raw_retrieve():
        return json.loads(await raw.get("bench:raw"))

    async def our_concurrent():
        return await asyncio.gather(*(ours.retrieve("bench:ours") for _ in range(50)))

    async def raw_concurrent():
        return [json.loads(v) for v in await asyncio.gather(*(raw.get("bench:raw") for _ in range(50)))]

    loop.run_until_complete(our_store())
    loop.run_until_complete(raw_store())
    assert loop.run_until_complete(our_retrieve()) == loop.run_until_complete(raw_retrieve()) == value
    assert loop.run_until_complete(our_concurrent()) == loop.run_until_complete(raw_concurrent()) == [value] * 50
    try:
        return [
            bench.compare("Redis store (SET)",
                          {"vorn": run_async(loop, our_store), "raw redis.asyncio": run_async(loop, raw_store)},
                          gc_on=True),
            bench.compare("Redis hit (one GET)",
                          {"vorn": run_async(loop, our_retrieve), "raw redis.asyncio": run_async(loop, raw_retrieve)},
                          gc_on=True),
            bench.compare("Redis, 50 concurrent hits",
                          {"vorn": run_async(loop, our_concurrent), "raw redis.asyncio": run_async(loop, raw_concurrent)},
                          gc_on=True),
        ]
    finally:
        loop.run_until_complete(raw.delete("bench:ours", "bench:raw"))
        loop.run_until_complete(raw.aclose())
        loop.run_until_complete(ours.client.aclose())


def fuzzy_case(bench, loop):
    rng = random.Random(3)
    letters = string.ascii_lowercase + " "
    keys = ["".join(rng.choice(letters) for _ in range(rng.randint(30, 50))) for _ in range(1000)]
    target = keys[617]
    key = target[:10] + "x" + target[11:]  # one edit from a cached key
    cached = set(keys)
    matcher = FuzzyKeyMatcher(0.1)

    async def ours():
        return await matcher.retrieve(key, cached)

    async def theirs():
        found = process.extractOne(key, cached, scorer=Levenshtein.distance)
        return found[0] if found and found[1] <= 0.1 * len(key) else None

    assert loop.run_until_complete(ours()) == loop.run_until_complete(theirs()) == target
    return bench.compare("fuzzy lookup over 1,000 keys",
                         {"vorn": run_async(loop, ours), "rapidfuzz": run_async(loop, theirs)})


def main() -> None:
    bench = Bench("Key-value caches", libraries=["aiocache", "cachetools", "redis", "rapidfuzz"])
    loop = asyncio.new_event_loop()
    try:
        memory = memory_cases(bench, loop)
        bench.table(memory, baseline="vorn")
        for case in memory:
            bench.target(f"{case.name}: aiocache / vorn", case.ratio("aiocache", "vorn"), at_least=1.0)
        held = ttl_cache_cases(bench, loop)
        decorated = decorator_case(bench, loop)
        bench.table([*held, decorated], baseline="vorn")
        for case in held:
            bench.target(f"{case.name}: cachetools / vorn", case.ratio("cachetools", "vorn"), at_least=1.0)
        bench.target(f"{decorated.name}: cachetools / vorn", decorated.ratio("cachetools", "vorn"), at_least=0.5)
        stored = redis_cases(bench, loop)
        bench.table(stored, baseline="vorn")
        for case in stored:
            bench.target(f"{case.name}: raw / vorn", case.ratio("raw redis.asyncio", "vorn"), at_least=0.83)
        fuzzy = fuzzy_case(bench, loop)
        bench.table(fuzzy, baseline="vorn")
        bench.target(f"{fuzzy.name}: rapidfuzz / vorn", fuzzy.ratio("rapidfuzz", "vorn"), at_least=1.0)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    sys.exit(main())
