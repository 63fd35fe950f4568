"""Key-value caches: any value under a text key with an optional time to
live, in process and on the local disk, matched exactly or by edit distance,
and a decorator that caches a function's results.

    python examples/key_value_cache.py [CACHE_DIR]"""

import asyncio
import sys
import tempfile

from vorn_datastore.cache.hybrid_cache import FileSystemHybridCache, InMemoryHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher import FuzzyKeyMatcher


async def main(cache_dir: str) -> None:
    memory = InMemoryHybridCache(key_matcher=FuzzyKeyMatcher(max_distance_ratio=0.2))
    await memory.store("weather:berlin:today", {"sky": "clear", "max": 21}, ttl="10m")
    print("exact:", await memory.retrieve("weather:berlin:today"))
    print("a typo, matched by edit distance:", await memory.retrieve("weather:berlni:today"))
    await memory.store("session:1", "short-lived", ttl=1)
    await asyncio.sleep(1.2)
    print("expired:", await memory.retrieve("session:1"))

    disk = FileSystemHybridCache(cache_dir)
    calls = []

    @disk.cache(name="forecast", ttl="1h")
    async def forecast(city: str, days: int) -> list[int]:
        calls.append(city)
        return [20 + d for d in range(days)]

    first = await forecast("Oslo", 3)
    second = await forecast("Oslo", 3)
    print(f"forecast {first} then {second}; computed {len(calls)} time(s)")
    print("keys on disk:", len(await disk.retrieve_all_keys()))
    await disk.clear()
    print("after clear:", len(await disk.retrieve_all_keys()))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as default_dir:
        asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else default_dir))
