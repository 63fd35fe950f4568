"""The cache over data stores: a hit and a miss of `Cache.retrieve` on the
in-memory store, against a plain dict lookup in Python and against aiocache's
in-memory cache doing the same work.

"The same work" for a hit: find the entry under its key, count the hit (the
number of uses and the time of the last one) and return the value decoded
from its stored JSON text; for a miss: find nothing. The dict side keeps
{key: [json_text, count, last_used]} and does those steps in Python; the
aiocache side keeps the same record in `SimpleMemoryCache` (get, then set
back the counted record). `Cache` adds what a data store needs on top: a
span per call, the filter query, and a re-read plus an update of the entry
under its per-entry lock for every hit.

Each round times the three sides one after the other on one event loop
(interleaved), many rounds; medians per operation and their ratios.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_cache.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import statistics
import sys
import time
from datetime import datetime, timezone

from aiocache import SimpleMemoryCache

from vorn_datastore.cache import Cache

from vorn_datastore.data_store.in_memory import InMemoryDataStore

STORES = {
    "InMemoryDataStore()": lambda: InMemoryDataStore(),
    "InMemoryDataStore(indexed on original_key and id)": lambda: InMemoryDataStore(
        indexed=True, indexed_fields=["metadata.original_key", "id"]
    ),
}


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
    return (time.perf_counter() - t0) / n * 1e6


async def run(label, make_store, n, rounds):
    store = make_store().with_fulltext()
    for i in range(1000):  # a store that holds more than the one entry
        await Cache(store).store(f"other-{i}", i)
    cache = Cache(store)
    await cache.store("hit", VALUE)
    table = {"hit": [json.dumps(VALUE), 0, now()]}
    memory = SimpleMemoryCache()
    await memory.set("hit", [json.dumps(VALUE), 0, now()])
    assert await cache.retrieve("hit") == VALUE == await dict_get(table, "hit") == await aiocache_get(memory, "hit")

    sides = {
        "Cache": cache.retrieve,
        "dict": lambda key: dict_get(table, key),
        "aiocache": lambda key: aiocache_get(memory, key),
    }
    rows = []
    for case, key in (("hit", "hit"), ("miss", "absent")):
        samples = {name: [] for name in sides}
        for _ in range(rounds):
            for name, fn in sides.items():
                samples[name].append(await timed(fn, key, n))
        medians = {name: statistics.median(values) for name, values in samples.items()}
        rows.append((case, medians))

    print(f"store: {label} with 1001 entries; {rounds} interleaved rounds of {n} calls; median µs per call")
    print(f"{'case':6} {'Cache':>9} {'dict':>9} {'aiocache':>9} {'Cache/dict':>11} {'Cache/aiocache':>15}")
    for case, m in rows:
        print(
            f"{case:6} {m['Cache']:9.2f} {m['dict']:9.2f} {m['aiocache']:9.2f} "
            f"{m['Cache'] / m['dict']:10.1f}x {m['Cache'] / m['aiocache']:14.1f}x"
        )


async def main():
    quick = "--quick" in sys.argv
    n, rounds = (50, 7) if quick else (200, 21)
    for label, make_store in STORES.items():
        await run(label, make_store, n, rounds)


if __name__ == "__main__":
    asyncio.run(main())
