"""The key-value cache on the local disk against plain file writes and reads.

One call stores (or retrieves) 1,000 values of 4 KB of JSON text each:

- vorn: `FileSystemHybridCache.store` / `.retrieve` (exact matcher), JSON
  format: per value a gzip payload (level 9) and a JSON expiry record, each
  written to a temporary file and renamed into place; a retrieve reads the
  record, checks the expiry and reads and decodes the payload;
- plain: the same two files per value written the simplest way (`json.dumps`,
  `gzip.compress` at level 9, `open(...).write` straight to the final names,
  no temporary files), and read back (`json.loads` of the record, then of
  the decompressed payload), in a coroutine too;
- plain, worker thread (retrieve only): the plain reads of one value done in
  one `asyncio.to_thread` call; it shows what the trip to a worker thread
  costs, which is why the cache reads entries of up to 64 KiB on the loop
  thread and only longer ones on a worker.

Ratios are vorn / plain (target: within 1.2x).

Then one entry at a time beside diskcache (a hit among 1,000 entries of about
4 KB of JSON, and an overwrite of an existing entry): diskcache with `JSONDisk`
and zlib level 9 (compressed JSON per value, the same work as the cache's
level-9 gzip JSON payload), and diskcache's default pickle disk, both in a
coroutine as the cache is awaited in one. Target: the cache at least as fast
as diskcache with `JSONDisk` (diskcache / vorn >= 1).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_file_system_hybrid_cache.py [--quick]
"""

from __future__ import annotations

import asyncio
import gzip
import json
import os
import random
import string
import tempfile
import time

import diskcache
from harness import Bench

from vorn_datastore.cache.hybrid_cache import FileSystemHybridCache

COUNT = 1000


def make_values():
    rng = random.Random(5)
    letters = string.ascii_letters + " "
    # about 4 KB of JSON text each
    return [{"answer": "".join(rng.choice(letters) for _ in range(4000)), "n": i} for i in range(COUNT)]


def main() -> None:
    bench = Bench("File-system key-value cache against plain gzip and JSON files")
    values = make_values()
    loop = asyncio.new_event_loop()
    with tempfile.TemporaryDirectory() as ours_dir, tempfile.TemporaryDirectory() as plain_dir:
        cache = FileSystemHybridCache(ours_dir)
        os.makedirs(os.path.join(plain_dir, "_metadata"))

        async def our_store():
            for i, value in enumerate(values):
                await cache.store(f"k{i}", value)

        async def our_retrieve():
            return [await cache.retrieve(f"k{i}") for i in range(COUNT)]

        async def plain_store():
            for i, value in enumerate(values):
                with open(os.path.join(plain_dir, f"k{i}.json.gz"), "wb") as f:
                    f.write(gzip.compress(json.dumps(value).encode(), compresslevel=9))
                with open(os.path.join(plain_dir, "_metadata", f"k{i}.json"), "w") as f:
                    f.write(json.dumps({"expire_time": None}))

        async def plain_retrieve():
            found = []
            for i in range(COUNT):
                with open(os.path.join(plain_dir, "_metadata", f"k{i}.json")) as f:
                    expire_time = json.loads(f.read())["expire_time"]
                if expire_time is not None and expire_time <= time.time():
                    found.append(None)
                    continue
                with open(os.path.join(plain_dir, f"k{i}.json.gz"), "rb") as f:
                    found.append(json.loads(gzip.decompress(f.read()).decode()))
            return found

        def read_one(i):
            with open(os.path.join(plain_dir, "_metadata", f"k{i}.json")) as f:
                record = f.read()
            with open(os.path.join(plain_dir, f"k{i}.json.gz"), "rb") as f:
                return record, f.read()

        async def plain_threaded_retrieve():
            found = []
            for i in range(COUNT):
                record, raw = await asyncio.to_thread(read_one, i)
                expire_time = json.loads(record)["expire_time"]
                if expire_time is not None and expire_time <= time.time():
                    found.append(None)
                    continue
                found.append(json.loads(gzip.decompress(raw).decode()))
            return found

        loop.run_until_complete(our_store())
        loop.run_until_complete(plain_store())
        assert loop.run_until_complete(our_retrieve()) == loop.run_until_complete(plain_retrieve()) == values
        assert loop.run_until_complete(plain_threaded_retrieve()) == values

        cases = [
            bench.compare(f"store {COUNT} values of 4 KB",
                          {"vorn": lambda: loop.run_until_complete(our_store()),
                           "plain": lambda: loop.run_until_complete(plain_store())}),
            bench.compare(f"retrieve {COUNT} values of 4 KB",
                          {"vorn": lambda: loop.run_until_complete(our_retrieve()),
                           "plain": lambda: loop.run_until_complete(plain_retrieve()),
                           "plain, worker thread": lambda: loop.run_until_complete(plain_threaded_retrieve())}),
        ]
        bench.table(cases, baseline="plain")
        for case in cases:
            # Goal: within 1.2x of the plain files, i.e. plain / vorn >= 1 / 1.2 (0.83).
            bench.target(f"{case.name}: plain / vorn", case.ratio("plain", "vorn"), at_least=1 / 1.2)
        single_entry_cases(bench, loop, cache, values)
    loop.close()
    bench.finish()


def single_entry_cases(bench, loop, cache, values):
    """One hit and one overwrite, the cache beside diskcache (JSON + zlib 9, and its default)."""
    value = values[617]
    with tempfile.TemporaryDirectory() as json_dir, tempfile.TemporaryDirectory() as default_dir:
        json_disk = diskcache.Cache(json_dir, disk=diskcache.JSONDisk, disk_compress_level=9)
        default_disk = diskcache.Cache(default_dir)
        for i, v in enumerate(values):
            json_disk.set(f"k{i}", v)
            default_disk.set(f"k{i}", v)

        async def our_get():
            return await cache.retrieve("k617")

        async def json_get():
            return json_disk.get("k617")

        async def default_get():
            return default_disk.get("k617")

        async def our_set():
            await cache.store("k618", value)

        async def json_set():
            json_disk.set("k618", value)

        async def default_set():
            default_disk.set("k618", value)

        run = loop.run_until_complete
        assert run(our_get()) == run(json_get()) == run(default_get()) == value
        cases = [
            bench.compare("get hit, 4 KB JSON among 1,000 entries",
                          {"vorn": lambda: run(our_get()), "diskcache JSONDisk zlib 9": lambda: run(json_get()),
                           "diskcache default": lambda: run(default_get())}, gc_on=True),
            bench.compare("set (overwrite), 4 KB JSON",
                          {"vorn": lambda: run(our_set()), "diskcache JSONDisk zlib 9": lambda: run(json_set()),
                           "diskcache default": lambda: run(default_set())}, gc_on=True),
        ]
        assert run(our_get()) == value and json_disk.get("k618") == default_disk.get("k618") == value
        assert run(cache.retrieve("k618")) == value
        bench.table(cases, baseline="vorn")
        for case in cases:
            bench.target(f"{case.name}: diskcache JSONDisk / vorn", case.ratio("diskcache JSONDisk zlib 9", "vorn"),
                         at_least=1.0)
        json_disk.close()
        default_disk.close()


if __name__ == "__main__":
    main()
