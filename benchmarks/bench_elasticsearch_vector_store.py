"""The Elasticsearch vector store (stand-alone) and VectorCache on it against
the raw LangChain wrapper and `elasticsearch` async client sending the same
requests, on the node of scripts/engines/elasticsearch.

Both sides embed with the same small deterministic LangChain `Embeddings`
(four values per text from its hash, no model) and share one
`AsyncElasticsearch`:

- add of 5,000 chunks: `ElasticsearchVectorDataStore.add_chunks` against the
  wrapper's `aadd_documents` of the same LangChain documents (built from the
  chunks in Python), each into a new index;
- top-10 `query` (50 candidates): the store against the wrapper's own kNN
  search (`_store.search` with the same k and candidates) and scored Chunks
  built from the hits;
- exact cache hit: `VectorCache.retrieve(key, "exact")` over 1,000 entries
  against `client.search` with the same term query and `json.loads` of the
  best hit's value.

Ratios are store / raw (target: at most 1.2x).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_elasticsearch_vector_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import itertools
import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402
from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import Embeddings  # noqa: E402

from engines.support import engine_info  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore  # noqa: E402

CHUNKS = 5000
ENTRIES = 1000


class HashEmbeddings(Embeddings):
    """Four values per text from its hash (never all zero): no model, no network."""

    def embed_documents(self, texts):
        return [self.embed_query(t) for t in texts]

    def embed_query(self, text):
        h = hash(text)
        return [((h >> s) & 255) / 255.0 + 0.01 for s in (0, 8, 16, 24)]


def main() -> None:
    from elasticsearch import AsyncElasticsearch
    from langchain_elasticsearch.vectorstores import AsyncElasticsearchStore

    bench = Bench("Elasticsearch vector store and VectorCache against the raw wrapper and client",
                  libraries=["elasticsearch", "langchain-elasticsearch"], rounds=7)
    loop = asyncio.new_event_loop()
    info = engine_info("elasticsearch")
    client = AsyncElasticsearch(info["url"])
    embeddings = HashEmbeddings()
    counter = itertools.count()
    chunks = [Chunk(id=f"c{i}", content=f"chunk {i} text", metadata={"group": f"g{i % 4}", "rank": i})
              for i in range(CHUNKS)]
    made: list[str] = []

    def new_store() -> ElasticsearchVectorDataStore:
        name = f"vorn-own-bench-esv-{uuid.uuid4().hex[:8]}-{next(counter)}"
        made.append(name)
        return ElasticsearchVectorDataStore(name, embedding=embeddings, connection=client)

    def drop(name):
        loop.run_until_complete(client.indices.delete(index=name, ignore_unavailable=True))

    try:
        cases = []

        def fresh():
            while made:
                drop(made.pop())
            store = new_store()
            wrapper = AsyncElasticsearchStore(store.index_name, embedding=embeddings, client=client)
            return store, wrapper

        def store_add(target):
            loop.run_until_complete(target[0].add_chunks(chunks))

        def raw_add(target):
            documents = [Document(id=c.id, page_content=c.content, metadata=c.metadata) for c in chunks]
            loop.run_until_complete(target[1].aadd_documents(documents))

        cases.append(bench.compare(f"add {CHUNKS} chunks", {"store": store_add, "raw": raw_add}, fresh=fresh,
                                   number=1, warmup=False))

        store = new_store()
        loop.run_until_complete(store.add_chunks(chunks))
        loop.run_until_complete(client.indices.refresh(index=store.index_name))
        wrapper = AsyncElasticsearchStore(store.index_name, embedding=embeddings, client=client)
        text = "chunk 2500 text"

        def store_top10():
            return loop.run_until_complete(store.query(text, top_k=10))

        def raw_top10():
            async def run():
                hits = await wrapper._store.search(query=text, k=10, num_candidates=50)
                return [Chunk(id=h["_id"], content=h["_source"].get("text", ""),
                              metadata=h["_source"].get("metadata", {}), score=h["_score"]) for h in hits]
            return loop.run_until_complete(run())

        assert [c.id for c in store_top10()] == [c.id for c in raw_top10()]
        cases.append(bench.compare("query top-10 (50 candidates)", {"store": store_top10, "raw": raw_top10},
                                   number=20))

        cache_store = new_store()
        cache = cache_store.as_cache()
        for i in range(ENTRIES):
            loop.run_until_complete(cache.store(f"key {i}", json.dumps({"answer": i})))
        loop.run_until_complete(client.indices.refresh(index=cache_store.index_name))
        key = f"key {ENTRIES // 2}"
        body = {"query": {"bool": {"must": [{"term": {"metadata.original_key.keyword": key}}]}}}

        def store_hit():
            return loop.run_until_complete(cache.retrieve(key, "exact"))

        def raw_hit():
            async def run():
                response = await client.search(body=body, index=cache_store.index_name)
                return json.loads(response["hits"]["hits"][0]["_source"]["metadata"]["cache_value"])
            return loop.run_until_complete(run())

        assert store_hit() == raw_hit() == {"answer": ENTRIES // 2}
        cases.append(bench.compare(f"exact cache hit ({ENTRIES} entries)", {"store": store_hit, "raw": raw_hit},
                                   number=40))
        bench.table(cases, baseline="raw", others=["store"])
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw", "store"), at_least=1 / 1.2)
        bench.finish()
    finally:
        for name in made:
            drop(name)
        loop.run_until_complete(client.close())
        loop.close()


if __name__ == "__main__":
    main()
