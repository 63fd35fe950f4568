"""The stand-alone vector stores against their baselines, side by side:

- Redis: `RedisVectorDataStore` against raw RedisVL `SemanticCache` calls
  doing the same work on the server with the search module (the facts of
  /tmp/vorn-engines/redis-stack.json), both embedding with the same
  deterministic async invoker:
  - add of 2,000 chunks: `add_chunks` against one `astore` per chunk (prompt
    and response the content, the chunk id as filter), each into a new cache;
  - top-10 `query`: `query(text, top_k=10)` against `acheck(prompt,
    num_results=10)` and the scored Chunks built from the hits.
- In memory: `InMemoryVectorDataStore.query_by_vector` (top 10,
  `min_similarity` 0) over 10,000 vectors of 384 against LangChain core's
  `InMemoryVectorStore.similarity_search_with_score_by_vector`.

Ratios are baseline / store (Redis target: the store within 1.2x of raw).

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_redis_vector_store.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import itertools
import json
import pathlib
import random
import uuid
import warnings

from harness import Bench

from vorn_core.schema import Chunk
from vorn_datastore.utils.converter import cosine_distance_to_similarity_score
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId

ENGINES = pathlib.Path("/tmp/vorn-engines")
CHUNKS = 2000
DIMENSION = 16
VECTORS = 10_000
WIDTH = 384


class HashInvoker(BaseEMInvoker):
    """A vector per text from its hash: no model, no network."""

    def __init__(self):
        super().__init__(ModelId(provider="bench", name="hash"))

    async def invoke(self, text):
        rng = random.Random(text)
        return [rng.random() for _ in range(DIMENSION)]


def redis_cases(bench, loop):
    from redisvl.extensions.cache.llm import SemanticCache
    from redisvl.utils.vectorize import CustomTextVectorizer

    from vorn_datastore.vector_data_store import RedisVectorDataStore

    info = json.loads((ENGINES / "redis-stack.json").read_text())
    url = f"redis://:{info['password']}@{info['host']}:{info['port']}/0"
    invoker = HashInvoker()
    chunks = [Chunk(id=f"c{i}", content=f"chunk {i} text", metadata={"rank": i}) for i in range(CHUNKS)]
    counter = itertools.count()
    made = []

    def sync_embed(text):
        return asyncio.new_event_loop().run_until_complete(invoker.invoke(text))

    def new_store():
        store = RedisVectorDataStore(f"bench_rvs_{uuid.uuid4().hex[:8]}_{next(counter)}", url=url, embedding=invoker)
        made.append(store.cache_store)
        return store

    def new_raw():
        cache = SemanticCache(name=f"bench_rvr_{uuid.uuid4().hex[:8]}_{next(counter)}", redis_url=url,
                              vectorizer=CustomTextVectorizer(sync_embed, aembed=invoker.invoke),
                              filterable_fields=[{"name": "chunk_id", "type": "text"}])
        made.append(cache)
        return cache

    def drop_made():
        while made:
            made.pop().delete()

    def fresh():
        drop_made()
        return new_store(), new_raw()

    def store_add(pair):
        loop.run_until_complete(pair[0].add_chunks(chunks))

    def raw_add(pair):
        async def run():
            for chunk in chunks:
                await pair[1].astore(prompt=chunk.content, response=chunk.content, metadata=chunk.metadata,
                                     filters={"chunk_id": chunk.id})
        loop.run_until_complete(run())

    cases = [bench.compare(f"redis: add {CHUNKS} chunks", {"store": store_add, "raw": raw_add}, fresh=fresh,
                           number=1, warmup=False)]
    drop_made()
    store, raw = new_store(), new_raw()
    loop.run_until_complete(store.add_chunks(chunks))
    raw_add((None, raw))
    text = "chunk 7 text"

    def store_top10():
        return loop.run_until_complete(store.query(text, top_k=10))

    def raw_top10():
        async def run():
            hits = await raw.acheck(prompt=text, num_results=10)
            return [Chunk(id=h["chunk_id"], content=h["response"], metadata=h.get("metadata") or {},
                          score=cosine_distance_to_similarity_score(h["vector_distance"])) for h in hits]
        return loop.run_until_complete(run())

    assert [c.id for c in store_top10()] == [c.id for c in raw_top10()]
    cases.append(bench.compare("redis: query top-10", {"store": store_top10, "raw": raw_top10}, number=5))
    drop_made()
    return cases


def in_memory_cases(bench, loop):
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import InMemoryVectorStore

    from vorn_datastore.vector_data_store import InMemoryVectorDataStore

    class Fixed(Embeddings):
        def embed_documents(self, texts):
            raise AssertionError("vectors are given")

        def embed_query(self, text):
            raise AssertionError("vectors are given")

    rng = random.Random(7)
    vectors = [[rng.uniform(-1, 1) for _ in range(WIDTH)] for _ in range(VECTORS)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        store = InMemoryVectorDataStore(HashInvoker())  # vectors are given: the model is never called
    loop.run_until_complete(store.add_chunks([Chunk(id=f"v{i}", content=f"text {i}") for i in range(VECTORS)],
                                             vector=vectors))
    baseline = InMemoryVectorStore(Fixed())
    baseline.store = {f"v{i}": {"id": f"v{i}", "vector": v, "text": f"text {i}", "metadata": {}}
                      for i, v in enumerate(vectors)}
    query = [rng.uniform(-1, 1) for _ in range(WIDTH)]

    def store_query():
        return loop.run_until_complete(store.query_by_vector(query, top_k=10, min_similarity=0.0))

    def baseline_query():
        return baseline.similarity_search_with_score_by_vector(query, k=10)

    assert [c.id for c in store_query()][:3] == [d.id for d, _ in baseline_query()][:3]
    return [bench.compare(f"in memory: query_by_vector top-10 of {VECTORS} x {WIDTH}",
                          {"store": store_query, "langchain": baseline_query}, number=3)]


def main() -> None:
    warnings.simplefilter("ignore", DeprecationWarning)  # the deprecated store and vectorizer classes
    bench = Bench("Stand-alone vector stores: Redis against raw RedisVL, in memory against LangChain core",
                  libraries=["redis", "redisvl", "langchain-core"], rounds=7)
    loop = asyncio.new_event_loop()
    try:
        redis = redis_cases(bench, loop)
        memory = in_memory_cases(bench, loop)
        bench.table(redis, baseline="raw", others=["store"])
        bench.table(memory, baseline="langchain", others=["store"])
        for case in redis:
            bench.target(f"{case.name}: raw / store", case.ratio("raw", "store"), at_least=1 / 1.2)
        for case in memory:
            bench.target(f"{case.name}: langchain / store", case.ratio("langchain", "store"), at_least=1.0)
        bench.finish()
    finally:
        loop.close()


if __name__ == "__main__":
    main()
