"""The Chroma vector store (stand-alone) and VectorCache against raw `chromadb`
collection calls doing the same work, on one in-memory client.

Both sides embed with the same small deterministic LangChain `Embeddings`
(a hash per text, no model), and run the blocking collection call on a worker
thread of the event loop (the store through the LangChain wrapper):

- add of 5,000 chunks: `ChromaVectorDataStore.add_chunks` against the
  embedding of the texts and one `collection.upsert` of ids, documents,
  metadata and vectors, each into a new collection;
- top-10 by vector: `query_by_vector(vector, top_k=10, min_similarity=0)`
  against `collection.query` of 50 neighbours (the store's candidates), scored
  Chunks built for the first ten;
- exact cache hit: `VectorCache.retrieve(key, "exact")` over 1,000 entries
  against `collection.get(where={"original_key": key})` and `json.loads` of
  the first entry's value.

Ratios are store / raw (target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_vector_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import itertools
import json
import uuid

from harness import Bench
from langchain_core.embeddings import Embeddings

from vorn_core.schema import Chunk
from vorn_datastore.utils.converter import l2_distance_to_similarity_score
from vorn_datastore.vector_data_store import ChromaVectorDataStore

CHUNKS = 5000
ENTRIES = 1000
SETTINGS = {"anonymized_telemetry": False}


class HashEmbeddings(Embeddings):
    """Four values per text from its hash: no model, no network."""

    def embed_documents(self, texts):
        return [self.embed_query(t) for t in texts]

    def embed_query(self, text):
        h = hash(text)
        return [((h >> s) & 255) / 255.0 for s in (0, 8, 16, 24)]


def main() -> None:
    bench = Bench("Chroma vector store and VectorCache against raw chromadb calls",
                  libraries=["chromadb", "langchain-chroma"], rounds=9)
    loop = asyncio.new_event_loop()
    embeddings = HashEmbeddings()
    counter = itertools.count()
    chunks = [Chunk(id=f"c{i}", content=f"chunk {i} text", metadata={"group": f"g{i % 4}", "rank": i})
              for i in range(CHUNKS)]
    made: list[ChromaVectorDataStore] = []

    def new_store() -> ChromaVectorDataStore:
        store = ChromaVectorDataStore(f"bench-vs-{uuid.uuid4().hex[:8]}-{next(counter)}", embedding=embeddings,
                                      client_settings=dict(SETTINGS))
        made.append(store)
        return store

    def drop(store):
        store.vector_store._client.delete_collection(store.collection_name)

    try:
        cases = []

        def fresh():
            while made:
                drop(made.pop())
            return new_store()

        def store_add(store):
            loop.run_until_complete(store.add_chunks(chunks))

        def raw_add(store):
            collection = store.vector_store._collection

            def work():
                texts = [c.content for c in chunks]
                collection.upsert(ids=[c.id for c in chunks], documents=texts,
                                  metadatas=[c.metadata for c in chunks], embeddings=embeddings.embed_documents(texts))

            loop.run_until_complete(asyncio.to_thread(work))

        cases.append(bench.compare(f"add {CHUNKS} chunks", {"store": store_add, "raw": raw_add}, fresh=fresh,
                                   number=1, warmup=False))

        store = fresh()
        made.clear()
        loop.run_until_complete(store.add_chunks(chunks))
        collection = store.vector_store._collection
        query = [0.5, 0.25, 0.75, 0.1]

        def store_top10():
            return loop.run_until_complete(store.query_by_vector(query, top_k=10, min_similarity=0))

        def raw_top10():
            async def run():
                result = await asyncio.to_thread(collection.query, query_embeddings=[query], n_results=50,
                                                 include=["documents", "metadatas", "distances"])
                return [Chunk(id=i, content=d, metadata=m or {}, score=l2_distance_to_similarity_score(s))
                        for i, d, m, s in zip(result["ids"][0][:10], result["documents"][0][:10],
                                              result["metadatas"][0][:10], result["distances"][0][:10])]
            return loop.run_until_complete(run())

        assert [c.id for c in store_top10()] == [c.id for c in raw_top10()]
        cases.append(bench.compare("query_by_vector top-10 (50 candidates)", {"store": store_top10, "raw": raw_top10},
                                   number=1))

        cache_store = new_store()
        cache = cache_store.as_cache()
        for i in range(ENTRIES):
            loop.run_until_complete(cache.store(f"key {i}", json.dumps({"answer": i})))
        cache_collection = cache_store.vector_store._collection
        key = f"key {ENTRIES // 2}"

        def store_hit():
            return loop.run_until_complete(cache.retrieve(key, "exact"))

        def raw_hit():
            async def run():
                result = await asyncio.to_thread(cache_collection.get, where={"original_key": key},
                                                 include=["documents", "metadatas"])
                return json.loads(result["metadatas"][0]["cache_value"])
            return loop.run_until_complete(run())

        assert store_hit() == raw_hit() == {"answer": ENTRIES // 2}
        cases.append(bench.compare(f"exact cache hit ({ENTRIES} entries)", {"store": store_hit, "raw": raw_hit},
                                   number=5))
        drop(store)
        bench.table(cases, baseline="raw", others=["store"])
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        for store in made:
            drop(store)
        loop.close()


if __name__ == "__main__":
    main()
