"""The Chroma back end against raw `chromadb` collection calls doing the same work.

Part one, the store:

One in-memory collection of 5,000 records with nested metadata (a list and a
mapping per record, stored as tagged JSON strings), written once. Cases, each
awaited on one event loop with the blocking call on a worker thread on both
sides (`asyncio.to_thread`, as the store's `asyncify` does):

- filtered count: `ChromaDataStore.get_size(filter)` (the collection opened
  by get-or-create, as every count does, translation, get of ids only, count)
  against `collection.get(where=..., include=[])` and `len`, and against the
  same with the collection opened first ("raw + open");
- filtered get with decoded metadata: the get the full-text capability makes
  (the request built by `build_chroma_get_kwargs` through the translator, then
  every record's metadata decoded by `deserialize_metadata`) against
  `collection.get(where=..., include=[documents, metadatas])` and the host's
  `json.loads` of every tagged value.

Part two, the capabilities (a collection embedding with a small deterministic
function registered here, so no model is fetched):

- create of 5,000 chunks: `fulltext.create` against `collection.add` of the
  same ids, documents and metadata tagged by `json.dumps` in Python, each into
  a new collection;
- filtered and ordered retrieval: `fulltext.retrieve(filter, order by
  metadata.rank descending, limit 20)` against a get with the where filter,
  the metadata decoded by `json.loads`, Chunks built, Python's `sorted` with
  the same key tuples, and the slice;
- vector top-10: `vector.retrieve_by_vector(vector, limit 10)` against
  `collection.query` of 50 neighbours, metadata decoded, scored Chunks built
  for the first ten.

Ratios are store / raw (target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_chroma.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import json
import uuid

from harness import Bench

from chromadb.api.types import Documents, EmbeddingFunction, Embeddings
from chromadb.utils.embedding_functions import register_embedding_function
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions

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


@register_embedding_function
class BenchHashEmbedding(EmbeddingFunction[Documents]):
    """A small vector per text from its hash: no model, no network."""

    def __init__(self) -> None:
        pass

    def __call__(self, input: Documents) -> Embeddings:  # noqa: A002 - chromadb's name
        return [[((hash(t) >> s) & 255) / 255.0 for s in (0, 8, 16, 24)] for t in input]

    @staticmethod
    def name() -> str:
        return "vorn-bench-hash"

    def get_config(self) -> dict:
        return {}

    @staticmethod
    def build_from_config(config: dict) -> "BenchHashEmbedding":
        return BenchHashEmbedding()


class HashInvoker:
    """Embedding invoker of the vector capability (not called by the cases)."""

    async def invoke(self, text):
        return [0.0, 0.0, 0.0, 0.0]


def raw_tag(metadata: dict) -> dict:
    out = {}
    for key, value in metadata.items():
        if isinstance(value, (str, int, float, bool)) and not (isinstance(value, str) and value.startswith(PREFIX)):
            out[key] = value
        else:
            out[key] = PREFIX + json.dumps({"__tag__": True, "data": value})
    return out


def capability_cases(bench: Bench, loop) -> list:
    import itertools

    from vorn_inference.em_invoker.em_invoker import BaseEMInvoker  # noqa: F401 - the invoker type

    cases = []
    chunks = [Chunk(id=f"c{i}", content=f"chunk {i} text", metadata=metadata(i)) for i in range(RECORDS)]
    counter = itertools.count()
    made: list[tuple] = []
    base = ChromaDataStore(f"bench-{uuid.uuid4().hex[:10]}", client_settings={"anonymized_telemetry": False})
    client = base.client

    def fresh():
        for old in made:
            client.delete_collection(old[0])
        made.clear()
        name = f"bench-{uuid.uuid4().hex[:8]}-{next(counter)}"
        collection = client.create_collection(name, embedding_function=BenchHashEmbedding())
        made.append((name,))
        return name, collection

    def store_create(target):
        name, _ = target
        store = ChromaDataStore(name, client_settings={"anonymized_telemetry": False}).with_fulltext()
        loop.run_until_complete(store.fulltext.create(chunks))

    def raw_create(target):
        _, collection = target

        async def run():
            ids = [c.id for c in chunks]
            documents = [c.content for c in chunks]
            metadatas = [raw_tag(c.metadata) for c in chunks]
            await asyncio.to_thread(collection.add, ids=ids, documents=documents, metadatas=metadatas)
        loop.run_until_complete(run())

    cases.append(bench.compare(f"create {RECORDS} chunks", {"store": store_create, "raw": raw_create}, fresh=fresh,
                               number=1, warmup=False))
    name, collection = fresh()
    made.clear()
    store = ChromaDataStore(name, client_settings={"anonymized_telemetry": False}).with_fulltext()
    loop.run_until_complete(store.fulltext.create(chunks))
    store.with_vector(HashInvoker())
    options = QueryOptions(order=[OrderSpec(field="metadata.rank", direction="desc")], limit=20)
    f = F.eq("metadata.group", "g1")

    def store_ordered():
        return loop.run_until_complete(store.fulltext.retrieve(f, options))

    def key(chunk):
        value = chunk.metadata.get("rank")
        if value is None:
            return (1, 0, 0)
        kind = 1 if isinstance(value, bool) else 2 if isinstance(value, (int, float)) else 3 \
            if isinstance(value, str) else 4
        return (0, kind, value)

    def raw_ordered():
        async def run():
            result = await asyncio.to_thread(collection.get, where={"group": "g1"},
                                             include=["documents", "metadatas"])
            found = [Chunk(id=i, content=d, metadata=raw_decode(m))
                     for i, d, m in zip(result["ids"], result["documents"], result["metadatas"])]
            return sorted(found, key=key, reverse=True)[:20]
        return loop.run_until_complete(run())

    assert [c.id for c in store_ordered()] == [c.id for c in raw_ordered()]
    cases.append(bench.compare("filtered, ordered retrieval (a quarter, limit 20)",
                               {"store": store_ordered, "raw": raw_ordered}, number=1))

    from vorn_datastore.utils.converter import l2_distance_to_similarity_score

    query = [0.5, 0.25, 0.75, 0.1]

    def store_top10():
        return loop.run_until_complete(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=10)))

    def raw_top10():
        async def run():
            result = await asyncio.to_thread(collection.query, query_embeddings=[query], n_results=50,
                                             include=["documents", "metadatas", "distances"])
            return [Chunk(id=i, content=d, metadata=raw_decode(m), score=l2_distance_to_similarity_score(s))
                    for i, d, m, s in zip(result["ids"][0][:10], result["documents"][0][:10],
                                          result["metadatas"][0][:10], result["distances"][0][:10])]
        return loop.run_until_complete(run())

    assert [c.id for c in store_top10()] == [c.id for c in raw_top10()]
    cases.append(bench.compare("vector top-10 (50 candidates)", {"store": store_top10, "raw": raw_top10}, number=1))
    client.delete_collection(name)
    return cases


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

            def raw_open_count():
                # the same requests as the store: it opens its collection for every count
                async def run():
                    def work():
                        opened = store.client.get_or_create_collection(name=store.collection_name)
                        return len(opened.get(where=where, include=[])["ids"])
                    return await asyncio.to_thread(work)
                return loop.run_until_complete(run())

            assert store_count() == raw_count() == raw_open_count()
            cases.append(bench.compare(f"count, {label}",
                                       {"store": store_count, "raw": raw_count, "raw + open": raw_open_count},
                                       number=1))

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
        cases += capability_cases(bench, loop)
        bench.table(cases, baseline="raw", others=["store"])
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        store.client.delete_collection(store.collection_name)
        loop.close()


if __name__ == "__main__":
    main()
