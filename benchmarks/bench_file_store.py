"""The file-system file store against plain gzip-and-write / read-and-gunzip.

Cases: create, then retrieve, of 1,000 files of 4 KiB and of 1 MiB (text-like
bytes that gzip shrinks to about a third), one file after the other on one
event loop, as an application awaits them.

"The same work" on the plain side, per file, in one `asyncio.to_thread` call
(blocking file I/O off the event loop, as the store does it):
- create: `gzip.compress` at level 9, write the payload file, `json.dumps`
  the record the store writes (expiry, marker, content type) and write it;
- retrieve: read and `json.loads` the record, read the payload,
  `gzip.decompress` it.
The store adds its own work on top: the key rules, the per-key writer lock,
the existence test before a create, parent-directory checks, writing both
files under temporary names and renaming them into place, and the expiry
test on read.

Each call of a variant is the whole batch of 1,000 files; create batches get a
fresh directory each (made outside the timed batch, after the earlier
batches' files are removed and the disk is synced). Ratios are store / plain
(target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_file_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import gzip
import itertools
import json
import os
import random
import shutil
import tempfile

from harness import Bench

from vorn_datastore.data_store.file_system.file import FileSystemFileCapability

FILES = 1000
SIZES = (("4 KiB", 4 << 10), ("1 MiB", 1 << 20))
RECORD = {"expire_time": None, "serialization_format": "bytes", "content_type": None}


def text_like(size: int, seed: int = 1) -> bytes:
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + b" "
    return bytes(out[:size])


def plain_write(directory: str, key: str, value: bytes) -> None:
    data = gzip.compress(value)
    with open(os.path.join(directory, key + ".gz"), "wb") as f:
        f.write(data)
    with open(os.path.join(directory, key + ".json"), "w") as f:
        f.write(json.dumps(RECORD))


def plain_read(directory: str, key: str) -> bytes:
    with open(os.path.join(directory, key + ".json")) as f:
        json.loads(f.read())
    with open(os.path.join(directory, key + ".gz"), "rb") as f:
        return gzip.decompress(f.read())


async def plain_create(directory: str, keys: list[str], value: bytes) -> None:
    for key in keys:
        await asyncio.to_thread(plain_write, directory, key, value)


async def plain_retrieve(directory: str, keys: list[str]) -> None:
    for key in keys:
        await asyncio.to_thread(plain_read, directory, key)


async def store_create(cap: FileSystemFileCapability, keys: list[str], value: bytes) -> None:
    for key in keys:
        await cap.create(key, value)


async def store_retrieve(cap: FileSystemFileCapability, keys: list[str]) -> None:
    for key in keys:
        await cap.retrieve(key)


def main() -> None:
    bench = Bench("File-system file store: create and retrieve against gzip-and-write / read-and-gunzip", rounds=5)
    loop = asyncio.new_event_loop()
    base = tempfile.mkdtemp(prefix="bench_file_store_")
    counter = itertools.count()
    keys = [f"file-{i:04d}" for i in range(FILES)]
    try:
        cases = []
        for label, size in SIZES:
            value = text_like(size)
            bench.note(f"{label}: {FILES} files, payload {len(gzip.compress(value))} bytes after gzip")

            created: list[str] = []

            def fresh_dir() -> str:
                # Earlier batches' files go first (outside the timed batch): 1,000
                # files of 1 MiB per batch would fill the disk.
                for old in created:
                    shutil.rmtree(old, ignore_errors=True)
                created.clear()
                os.sync()  # no write-back of an earlier batch runs into the next one
                path = os.path.join(base, f"d{next(counter)}")
                os.makedirs(path)
                return path

            def run_store_create(cap):
                loop.run_until_complete(store_create(cap, keys, value))
                created.append(cap.root_dir)

            def run_plain_create(path):
                loop.run_until_complete(plain_create(path, keys, value))
                created.append(path)

            # Each variant needs its own kind of fresh input: a directory for the
            # plain side, a capability over one for the store.
            case = bench.compare(
                f"create {FILES} x {label}",
                {"store": lambda d: run_store_create(FileSystemFileCapability(d)),
                 "plain": run_plain_create},
                fresh=fresh_dir,
                number=1,
                warmup=False,
            )
            fresh_dir()
            cases.append(case)

            cap = FileSystemFileCapability(fresh_dir())
            plain_dir = fresh_dir()
            loop.run_until_complete(store_create(cap, keys, value))
            loop.run_until_complete(plain_create(plain_dir, keys, value))
            assert loop.run_until_complete(cap.retrieve(keys[0])) == value == plain_read(plain_dir, keys[0])
            case = bench.compare(
                f"retrieve {FILES} x {label}",
                {"store": lambda: loop.run_until_complete(store_retrieve(cap, keys)),
                 "plain": lambda: loop.run_until_complete(plain_retrieve(plain_dir, keys))},
                number=1,
            )
            cases.append(case)
        bench.table(cases, baseline="plain")
        for case in cases:
            # Goal: the store within 1.2x of plain, i.e. plain / store >= 1 / 1.2 (0.83).
            bench.target(f"{case.name}: plain / store", case.ratio("plain", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        loop.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
