"""The Elasticsearch vector and hybrid capabilities against the raw async
client sending the same requests and turning the answers into the same
chunks:

- create of 5,000 chunks of dimension 384 from given vectors (bulk requests
  of 500 documents, refresh true, the answers checked for refused documents);
- filtered top-10 vector retrieval (a knn search with a filter, scored chunks);
- a two-branch hybrid search (a boosted match and a boosted knn clause with a
  filter in one bool query, chunks without scores).

Every case runs its variants interleaved; medians per call and their ratios.
The target is the capability within 1.2x of the raw client (raw / capability >= 0.83).

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_vector_search.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import random
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig  # noqa: E402
from vorn_datastore.core.filters import QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_inference.em_invoker import HashingEMInvoker  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
N_CREATE = 5_000
N_SEARCH = 2_000
DIM = 384
PER_REQUEST = 500
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()


def unit_vectors(n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
        norm = sum(x * x for x in v) ** 0.5
        out.append([x / norm for x in v])
    return out


def make_chunks(n, prefix):
    return [Chunk(id=f"{prefix}{i}", content=f"{WORDS[i % 10]} {WORDS[(i * 7) % 10]} document {i}",
                  metadata={"rank": i, "tag": "ab"[i % 2]}) for i in range(n)]


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def mapping(*fields):
    properties = {"text": {"type": "text"}, "metadata": {"type": "object"}}
    for field in fields:
        properties[field] = {"type": "dense_vector", "dims": DIM, "index": True, "similarity": "cosine"}
    return {"properties": properties}


def bench_vector(bench, loop, client, store):
    vector = store.vector
    index = vector.index_name
    chunks = make_chunks(N_CREATE, "v")
    vectors = unit_vectors(N_CREATE, 1)
    pairs = list(zip(chunks, vectors))
    bodies = []
    for start in range(0, N_CREATE, PER_REQUEST):
        body = []
        for c, v in pairs[start:start + PER_REQUEST]:
            body += [{"index": {"_index": index, "_id": c.id}}, {"text": c.content, "metadata": c.metadata, "vector": v}]
        bodies.append(body)
    query_vector = unit_vectors(1, 2)[0]
    filters = F.eq("metadata.tag", "a")
    translated = store.translate_query_filter(filters)

    async def store_create():
        await vector.create_from_vector(pairs)

    async def raw_create():
        for body in bodies:
            response = await client.bulk(body=body, refresh=True)
            assert not response["errors"]

    async def store_search():
        return await vector.retrieve_by_vector(query_vector, filters=filters)

    async def raw_search():
        response = await client.search(index=index, knn={"filter": translated, "field": "vector", "k": 10,
                                                         "num_candidates": 50, "query_vector": query_vector},
                                       size=10, source=True, source_includes=["metadata", "text"])
        return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=h["_source"].get("metadata", {}),
                      score=h["_score"]) for h in response["hits"]["hits"]]

    loop.run_until_complete(vector.ensure_index(mapping=mapping("vector")))
    loop.run_until_complete(store_create())
    got, want = loop.run_until_complete(store_search()), loop.run_until_complete(raw_search())
    assert [c.id for c in got] == [c.id for c in want] and got, (got, want)
    return [
        bench.compare(f"create of {N_CREATE} chunks, dimension {DIM}, from vectors",
                      {"capability": run_async(loop, store_create), "raw client": run_async(loop, raw_create)},
                      number=1),
        bench.compare("filtered top-10 vector retrieval",
                      {"capability": run_async(loop, store_search), "raw client": run_async(loop, raw_search)}),
    ]


def bench_hybrid(bench, loop, client, store):
    hybrid = store.hybrid
    index = hybrid.index_name
    chunks = make_chunks(N_SEARCH, "h")
    loop.run_until_complete(client.indices.create(index=index, mappings=mapping("emb"),
                                                  settings={"number_of_replicas": 0}))
    loop.run_until_complete(hybrid.create_from_vector(chunks, {"emb": list(zip(chunks, unit_vectors(N_SEARCH, 3)))}))
    query_vector = unit_vectors(1, 4)[0]
    filters = F.eq("metadata.tag", "b")
    translated = store.translate_query_filter(filters)
    body = {"query": {"bool": {
        "should": [{"match": {"body": {"query": "gamma delta", "boost": 0.4}}},
                   {"knn": {"field": "emb", "query_vector": query_vector, "k": 10, "num_candidates": 100,
                            "boost": 0.6, "filter": [translated]}}],
        "minimum_should_match": 1, "filter": [translated]}}, "size": 10}

    async def store_search():
        return await hybrid.retrieve_by_vector(query="gamma delta", dense_vectors={"emb": query_vector},
                                               filters=filters, options=QueryOptions(limit=10))

    async def raw_search():
        response = await client.search(index=index, body=body)
        return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=dict(h["_source"].get("metadata", {})))
                for h in response["hits"]["hits"]]

    got, want = loop.run_until_complete(store_search()), loop.run_until_complete(raw_search())
    assert [c.id for c in got] == [c.id for c in want] and got, (got, want)
    return [bench.compare("two-branch hybrid search with a filter",
                          {"capability": run_async(loop, store_search), "raw client": run_async(loop, raw_search)})]


def main():
    from elasticsearch import AsyncElasticsearch

    from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

    bench = Bench("Elasticsearch vector and hybrid capabilities against the raw client",
                  libraries=["elasticsearch", "langchain-elasticsearch"])
    loop = asyncio.new_event_loop()
    info = json.loads((ENGINES / "elasticsearch.json").read_text())
    client = AsyncElasticsearch(info["url"], request_timeout=120)
    invoker = HashingEMInvoker(DIM)
    vector_store = ElasticsearchDataStore(f"vorn-own-bench-vector-{uuid.uuid4().hex[:10]}", client=client)
    vector_store.with_vector(invoker)
    hybrid_store = ElasticsearchDataStore(f"vorn-own-bench-hybrid-{uuid.uuid4().hex[:10]}", client=client)
    hybrid_store.with_hybrid([SearchConfig(search_type=HybridSearchType.FULLTEXT, field="body", weight=0.4),
                              SearchConfig(search_type=HybridSearchType.VECTOR, field="emb", weight=0.6,
                                           em_invoker=invoker)])
    try:
        cases = bench_vector(bench, loop, client, vector_store) + bench_hybrid(bench, loop, client, hybrid_store)
        bench.table(cases, baseline="capability")
        for case in cases:
            bench.target(f"{case.name}: raw / capability", case.ratio("raw client", "capability"), at_least=1 / 1.2)
    finally:
        for store in (vector_store, hybrid_store):
            loop.run_until_complete(client.indices.delete(index=store.index_name, ignore_unavailable=True))
        loop.run_until_complete(client.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
