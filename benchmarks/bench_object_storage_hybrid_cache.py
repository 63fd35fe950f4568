"""The key-value cache in an S3-compatible store against raw client calls.

One call stores (or retrieves) 1,000 values of 4 KB of JSON text each, on
the object server started by scripts/engines/minio:

- vorn: `ObjectStorageHybridCache.store` / `.retrieve` (exact matcher), JSON
  format: per value a gzip payload object and a JSON record object; each
  operation's requests run in one worker-thread trip;
- raw: the same two objects per value with the `minio` client's
  `put_object` (gzip and JSON done the same way) and read back with two
  `get_object` calls and the same decoding, each value's requests in one
  `asyncio.to_thread` call too, so both sides pay the same trip.

Ratios are vorn / raw (target: within 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_object_storage_hybrid_cache.py [--quick]
"""

from __future__ import annotations

import asyncio
import gzip
import io
import json
import pathlib
import random
import secrets
import string

from harness import Bench
import minio

from vorn_datastore.cache.hybrid_cache import ObjectStorageHybridCache

COUNT = 1000
ENGINES = pathlib.Path("/tmp/vorn-engines")


def make_values():
    rng = random.Random(5)
    letters = string.ascii_letters + " "
    return [{"answer": "".join(rng.choice(letters) for _ in range(4000)), "n": i} for i in range(COUNT)]


def main() -> None:
    bench = Bench("Object-storage key-value cache against raw minio puts and gets", libraries=["minio"])
    info = json.loads((ENGINES / "minio.json").read_text())
    bucket = f"vorn-bench-{secrets.token_hex(4)}"
    url = f"{'https' if info['secure'] else 'http'}://{info['endpoint']}"
    cache = ObjectStorageHybridCache(url, info["access_key"], info["secret_key"], bucket, region=info["region"],
                                     object_prefix="ours", create_bucket=True)
    raw = minio.Minio(info["endpoint"], access_key=info["access_key"], secret_key=info["secret_key"],
                      secure=info["secure"], region=info["region"])
    values = make_values()
    loop = asyncio.new_event_loop()

    async def our_store():
        for i, value in enumerate(values):
            await cache.store(f"k{i}", value)

    async def our_retrieve():
        return [await cache.retrieve(f"k{i}") for i in range(COUNT)]

    def put_one(i, value):
        payload = gzip.compress(json.dumps(value).encode())
        record = json.dumps({"expire_time": None, "serialization_format": "json"}).encode()
        raw.put_object(bucket, f"raw/k{i}.json.gz", io.BytesIO(payload), len(payload),
                       content_type="application/octet-stream")
        raw.put_object(bucket, f"raw/_metadata/k{i}.json", io.BytesIO(record), len(record),
                       content_type="application/json")

    def get_one(i):
        response = raw.get_object(bucket, f"raw/_metadata/k{i}.json")
        try:
            json.loads(response.read().decode())
        finally:
            response.close()
            response.release_conn()
        response = raw.get_object(bucket, f"raw/k{i}.json.gz")
        try:
            return json.loads(gzip.decompress(response.read()).decode())
        finally:
            response.close()
            response.release_conn()

    async def raw_store():
        for i, value in enumerate(values):
            await asyncio.to_thread(put_one, i, value)

    async def raw_retrieve():
        return [await asyncio.to_thread(get_one, i) for i in range(COUNT)]

    try:
        loop.run_until_complete(our_store())
        loop.run_until_complete(raw_store())
        assert loop.run_until_complete(our_retrieve()) == loop.run_until_complete(raw_retrieve()) == values
        cases = [
            bench.compare(f"store {COUNT} values of 4 KB",
                          {"vorn": lambda: loop.run_until_complete(our_store()),
                           "raw minio": lambda: loop.run_until_complete(raw_store())}),
            bench.compare(f"retrieve {COUNT} values of 4 KB",
                          {"vorn": lambda: loop.run_until_complete(our_retrieve()),
                           "raw minio": lambda: loop.run_until_complete(raw_retrieve())}),
        ]
        bench.table(cases, baseline="raw minio")
        for case in cases:
            # Goal: within 1.2x of the raw calls, i.e. raw / vorn >= 1 / 1.2 (0.83).
            bench.target(f"{case.name}: raw / vorn", case.ratio("raw minio", "vorn"), at_least=1 / 1.2)
    finally:
        for item in raw.list_objects(bucket, recursive=True):
            raw.remove_object(bucket, item.object_name)
        raw.remove_bucket(bucket)
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
