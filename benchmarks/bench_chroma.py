"""The Chroma back end against raw `chromadb` collection calls doing the same work.

One in-memory collection of 5,000 records with nested metadata (a list and a
mapping per record, stored as tagged JSON strings), written once. Cases, each
awaited on one event loop with the blocking call on a worker thread on both
sides (`asyncio.to_thread`, as the store's `asyncify` does):

- filtered count: `ChromaDataStore.get_size(filter)` (translation, get of ids
  only, count) against `collection.get(where=..., include=[])` and `len`;
- filtered get with decoded metadata: the get the full-text capability makes
  (the request built by `build_chroma_get_kwargs` through the translator, then
  every record's metadata decoded by `deserialize_metadata`) against
  `collection.get(where=..., include=[documents, metadatas])` and the host's
  `json.loads` of every tagged value.

Ratios are store / raw (target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_chroma.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import json
import uuid

from harness import Bench

from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.chroma import ChromaDataStore
from vorn_datastore.data_store.chroma.query import build_chroma_get_kwargs, deserialize_metadata, sanitize_metadata
from vorn_datastore.data_store.chroma.query_translator import ChromaQueryTranslator

RECORDS = 5000
PREFIX = "__chroma_json:"


def metadata(i: int) -> dict:
    return {"group": f"g{i % 4}", "rank": i, "tags": [f"t{i % 7}", f"t{i % 11}"],
            "info": {"lang": "en" if i % 2 else "de", "pages": i % 300, "authors": ["ann", "bob"]}}


def raw_decode(stored: dict | None) -> dict:
    out = {}
    for key, value in (stored or {}).items():
        if isinstance(value, str) and value.startswith(PREFIX):
            try:
                parsed = json.loads(value[len(PREFIX):])
            except ValueError:
                parsed = None
            if isinstance(parsed, dict) and parsed.get("__tag__") and "data" in parsed:
                value = parsed["data"]
        out[key] = value
    return out


def main() -> None:
    bench = Bench("Chroma back end against raw chromadb calls", libraries=["chromadb"], rounds=9)
    loop = asyncio.new_event_loop()
    store = ChromaDataStore(f"bench-{uuid.uuid4().hex[:10]}", client_settings={"anonymized_telemetry": False})
    collection = store.client.get_or_create_collection(name=store.collection_name)
    try:
        for start in range(0, RECORDS, 1000):
            ids = range(start, min(RECORDS, start + 1000))
            collection.add(ids=[f"r{i}" for i in ids], documents=[f"record {i} text" for i in ids],
                           embeddings=[[float(i % 13), 1.0, 0.5] for i in ids],
                           metadatas=[sanitize_metadata(metadata(i)) for i in ids])
        bench.note(f"{RECORDS} records in one in-memory collection; filters select a quarter or all of them\n")
        translator = ChromaQueryTranslator()
        cases = []
        for label, f, where in [
            ("a quarter", F.eq("metadata.group", "g1"), {"group": "g1"}),
            ("all, by a range", F.gte("metadata.rank", 0), {"rank": {"$gte": 0}}),
        ]:
            def store_count():
                return loop.run_until_complete(store.get_size(f))

            def raw_count():
                async def run():
                    result = await asyncio.to_thread(collection.get, where=where, include=[])
                    return len(result["ids"])
                return loop.run_until_complete(run())

            assert store_count() == raw_count()
            cases.append(bench.compare(f"count, {label}", {"store": store_count, "raw": raw_count}, number=1))

            def store_get():
                async def run():
                    kwargs = build_chroma_get_kwargs(f.to_query_filter(), translator,
                                                     include=["documents", "metadatas"])
                    result = await asyncio.to_thread(lambda: collection.get(**kwargs))
                    return [deserialize_metadata(m) for m in result["metadatas"]]
                return loop.run_until_complete(run())

            def raw_get():
                async def run():
                    result = await asyncio.to_thread(collection.get, where=where,
                                                     include=["documents", "metadatas"])
                    return [raw_decode(m) for m in result["metadatas"]]
                return loop.run_until_complete(run())

            assert store_get() == raw_get()
            cases.append(bench.compare(f"get with decoded metadata, {label}", {"store": store_get, "raw": raw_get},
                                       number=1))
        bench.table(cases, baseline="raw")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        store.client.delete_collection(store.collection_name)
        loop.close()


if __name__ == "__main__":
    main()
