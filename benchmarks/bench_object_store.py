"""The object-storage file store against the raw `minio` client doing the same
requests.

Cases: create, then retrieve, of 1,000 files of 4 KiB and of 1 MiB (text-like
bytes that gzip shrinks to about a third), one file after the other on one
event loop, as an application awaits them, against the S3 engine started by
`scripts/engines/minio` (facts in $VORN_ENGINE_DIR/minio.json).

"The same requests" on the raw side, per file, each blocking step in an
`asyncio.to_thread` call as the store makes them:
- create: `get_object` of the metadata object (absent: the existence test);
  then `gzip.compress` at level 9, `put_object` of the payload, `json.dumps`
  of the record the store writes and `put_object` of it;
- retrieve: `get_object` of the metadata object and `json.loads`; then
  `get_object` of the payload and `gzip.decompress`.
The store adds its own work on top: the key rules, the generation, the
expiry test, encoding markers and the record's payload name.

Each call of a variant is the whole batch of 1,000 files, into a bucket of its
own made (and the earlier batches' buckets removed) outside the timed batch.
Ratios are raw / store (target: the store within 1.2x, at least 0.83).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_object_store.py [--quick] [--rounds N] [--files N]
"""

from __future__ import annotations

import asyncio
import gzip
import io
import itertools
import json
import os
import pathlib
import sys

from bench_file_store import text_like
from harness import Bench

from vorn_datastore.data_store.object_storage.file import ObjectStorageFileCapability

SIZES = (("4 KiB", 4 << 10), ("1 MiB", 1 << 20))
INFO = pathlib.Path(os.environ.get("VORN_ENGINE_DIR", "/tmp/vorn-engines")) / "minio.json"


def option(name: str, default: int) -> int:
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


FILES = option("--files", 1000)


class Raw:
    """The raw client's side: the store's requests, written plainly."""

    def __init__(self, client, bucket: str):
        self.client, self.bucket = client, bucket

    def get(self, name: str) -> bytes:
        response = self.client.get_object(self.bucket, name)
        try:
            return response.read()
        finally:
            response.close()
            response.release_conn()

    def absent(self, name: str) -> bool:
        from minio.error import S3Error

        try:
            self.get(name)
        except S3Error as exc:
            if exc.code == "NoSuchKey":
                return True
            raise
        return False

    def write(self, key: str, value: bytes) -> None:
        payload = gzip.compress(value)
        name = f"1.0.0/{key}_1_00000000.json.gz"
        self.client.put_object(self.bucket, name, io.BytesIO(payload), length=len(payload),
                               content_type="application/gzip")
        record = json.dumps({"expire_time": None, "serialization_format": "bytes", "content_type": None,
                             "payload_object_name": name}).encode()
        self.client.put_object(self.bucket, f"1.0.0/_metadata/{key}.json", io.BytesIO(record), length=len(record),
                               content_type="application/json")

    def read_record(self, key: str) -> dict:
        return json.loads(self.get(f"1.0.0/_metadata/{key}.json").decode())

    def read_payload(self, name: str) -> bytes:
        return gzip.decompress(self.get(name))

    async def create(self, keys, value) -> None:
        for key in keys:
            assert await asyncio.to_thread(self.absent, f"1.0.0/_metadata/{key}.json")
            await asyncio.to_thread(self.write, key, value)

    async def retrieve(self, keys) -> None:
        for key in keys:
            record = await asyncio.to_thread(self.read_record, key)
            await asyncio.to_thread(self.read_payload, record["payload_object_name"])


async def store_create(cap, keys, value) -> None:
    for key in keys:
        await cap.create(key, value)


async def store_retrieve(cap, keys) -> None:
    for key in keys:
        await cap.retrieve(key)


def main() -> None:
    import minio

    info = json.loads(INFO.read_text())
    client = minio.Minio(info["endpoint"], access_key=info["access_key"], secret_key=info["secret_key"],
                         secure=info["secure"], region=info["region"])
    endpoint = f"http://{info['endpoint']}"

    def capability(bucket):
        return ObjectStorageFileCapability(endpoint, info["access_key"], info["secret_key"], bucket,
                                           region=info["region"])

    bench = Bench("Object-storage file store: create and retrieve against the raw minio client", rounds=5,
                  libraries=["minio"])
    loop = asyncio.new_event_loop()
    counter = itertools.count()
    run = os.urandom(3).hex()
    made: list[str] = []
    keys = [f"file-{i:04d}" for i in range(FILES)]

    def drop(bucket):
        for item in client.list_objects(bucket, recursive=True):
            client.remove_object(bucket, item.object_name)
        client.remove_bucket(bucket)

    def fresh_bucket() -> str:
        # Earlier batches' buckets go first (outside the timed batch): the
        # engine keeps every object in memory.
        while made:
            drop(made.pop())
        name = f"vorn-bench-{run}-{next(counter)}"
        client.make_bucket(name)
        made.append(name)
        return name

    try:
        cases = []
        for label, size in SIZES:
            value = text_like(size)
            bench.note(f"{label}: {FILES} files, payload {len(gzip.compress(value))} bytes after gzip")
            case = bench.compare(
                f"create {FILES} x {label}",
                {"store": lambda b: loop.run_until_complete(store_create(capability(b), keys, value)),
                 "raw minio": lambda b: loop.run_until_complete(Raw(client, b).create(keys, value))},
                fresh=fresh_bucket,
                number=1,
                warmup=False,
            )
            cases.append(case)

            store_bucket, raw_bucket = fresh_bucket(), f"vorn-bench-{run}-{next(counter)}"
            client.make_bucket(raw_bucket)
            made.append(raw_bucket)
            cap, raw = capability(store_bucket), Raw(client, raw_bucket)
            loop.run_until_complete(store_create(cap, keys, value))
            loop.run_until_complete(raw.create(keys, value))
            assert loop.run_until_complete(cap.retrieve(keys[0])) == value
            case = bench.compare(
                f"retrieve {FILES} x {label}",
                {"store": lambda: loop.run_until_complete(store_retrieve(cap, keys)),
                 "raw minio": lambda: loop.run_until_complete(raw.retrieve(keys))},
                number=1,
            )
            cases.append(case)
        bench.table(cases, baseline="raw minio")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw minio", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        while made:
            drop(made.pop())
        loop.close()


if __name__ == "__main__":
    main()
