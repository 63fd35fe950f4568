"""The distributed eviction lock against the same redis-py commands sent directly.

- acquire: `_EvictionLock.acquire_or_refresh` on a free key (one SET with EX and
  NX), then the key deleted, against `client.set(key, token, ex=ttl, nx=True)`
  and the same DEL.
- refresh: `acquire_or_refresh` on a key this token holds (SET declined, then
  the refresh script by EVAL), against the same SET and EVAL sent directly.
- release: `release` of the held key (the release script by EVAL), then the key
  set again, against the same EVAL and SET.

Run on the plain Redis engine; every case runs its variants interleaved;
medians per call and their ratios (target: the lock within 1.2x of the raw
commands).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_eviction_lock.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import uuid

from harness import Bench

import redis.asyncio as redis

from vorn_datastore.cache.vector_cache.eviction_manager import tasks

ENGINES = pathlib.Path("/tmp/vorn-engines")
TTL = 120


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def main():
    bench = Bench("Distributed eviction lock against raw redis-py", libraries=["redis"])
    info = json.loads((ENGINES / "redis.json").read_text())
    loop = asyncio.new_event_loop()
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    key = f"vorn_evict_lock:bench{uuid.uuid4().hex[:8]}"
    token = "bench-token"
    lock = tasks._EvictionLock(client, key, token, TTL // 2)

    async def lock_acquire():
        assert await lock.acquire_or_refresh()
        await client.delete(key)

    async def raw_acquire():
        assert await client.set(key, token, ex=TTL, nx=True)
        await client.delete(key)

    async def lock_refresh():
        held = await lock.acquire_or_refresh()
        assert held, (await client.get(key), await client.ttl(key))

    async def raw_refresh():
        if not await client.set(key, token, ex=TTL, nx=True):
            assert await client.eval(tasks.LUA_REFRESH_SCRIPT, 1, key, token, str(TTL)) == 1

    async def lock_release():
        await lock.release()
        await client.set(key, token, ex=TTL)

    async def raw_release():
        await client.eval(tasks.LUA_RELEASE_SCRIPT, 1, key, token)
        await client.set(key, token, ex=TTL)

    try:
        loop.run_until_complete(client.delete(key))
        acquire = bench.compare("acquire a free key (SET NX EX, then DEL)",
                                {"lock": run_async(loop, lock_acquire), "raw redis-py": run_async(loop, raw_acquire)})
        loop.run_until_complete(client.set(key, token, ex=TTL))
        refresh = bench.compare("refresh the held key (SET NX declined, EVAL)",
                                {"lock": run_async(loop, lock_refresh), "raw redis-py": run_async(loop, raw_refresh)})
        release = bench.compare("release the held key (EVAL, then SET)",
                                {"lock": run_async(loop, lock_release), "raw redis-py": run_async(loop, raw_release)})
        cases = [acquire, refresh, release]
        bench.table(cases, baseline="lock")
        for case in cases:
            bench.target(f"{case.name}: raw / lock", case.ratio("raw redis-py", "lock"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(client.delete(key))
        loop.run_until_complete(client.aclose())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
