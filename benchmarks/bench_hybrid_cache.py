"""The key-value caches against the libraries a user would reach for instead.

- In-memory cache, a hit and a miss (exact matcher), against `aiocache`'s
  `SimpleMemoryCache.get`; each call awaits 100 lookups in one coroutine.
- Redis cache, store and retrieve of one small value, against raw (synchronous)
  `redis-py` sending the same commands: SET for a store, TTL and GET for a
  retrieve. The cache adds the JSON encoding of the value.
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

from aiocache import SimpleMemoryCache
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein
import redis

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


def redis_cases(bench, loop):
    info = json.loads((ENGINES / "redis.json").read_text())
    ours = RedisHybridCache(info["host"], info["port"], info["password"], db=BENCH_DB)
    raw = redis.StrictRedis(host=info["host"], port=info["port"], password=info["password"], db=BENCH_DB,
                            decode_responses=True)
    value = "a small cached answer"

    async def our_store():
        await ours.store("bench:ours", value)

    async def our_retrieve():
        return await ours.retrieve("bench:ours")

    # The raw commands run in a coroutine too, so both sides pay the same loop step.
    async def raw_store():
        raw.set("bench:raw", value)

    async def raw_retrieve():
        if raw.ttl("bench:raw") not in (0, -2):
            return raw.get("bench:raw")
        return None

    loop.run_until_complete(our_store())
    loop.run_until_complete(raw_store())
    assert loop.run_until_complete(our_retrieve()) == loop.run_until_complete(raw_retrieve()) == value
    try:
        return [
            bench.compare("Redis store (SET)",
                          {"vorn": run_async(loop, our_store), "raw redis-py": run_async(loop, raw_store)}),
            bench.compare("Redis retrieve (TTL + GET)",
                          {"vorn": run_async(loop, our_retrieve), "raw redis-py": run_async(loop, raw_retrieve)}),
        ]
    finally:
        raw.delete("bench:ours", "bench:raw")
        raw.close()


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
    bench = Bench("Key-value caches", libraries=["aiocache", "redis", "rapidfuzz"])
    loop = asyncio.new_event_loop()
    try:
        memory = memory_cases(bench, loop)
        bench.table(memory, baseline="vorn")
        for case in memory:
            bench.target(f"{case.name}: aiocache / vorn", case.ratio("aiocache", "vorn"), at_least=1.0)
        stored = redis_cases(bench, loop)
        bench.table(stored, baseline="vorn")
        for case in stored:
            bench.target(f"{case.name}: raw / vorn", case.ratio("raw redis-py", "vorn"), at_least=1 / 1.2)
        fuzzy = fuzzy_case(bench, loop)
        bench.table(fuzzy, baseline="vorn")
        bench.target(f"{fuzzy.name}: rapidfuzz / vorn", fuzzy.ratio("rapidfuzz", "vorn"), at_least=1.0)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    sys.exit(main())
