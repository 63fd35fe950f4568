"""The OpenSearch vector and hybrid capabilities against what a caller would
write instead:

- create of 5,000 chunks of dimension 384 from given vectors, and filtered
  top-10 retrieval, against the LangChain wrapper called directly with the
  same arguments (the target), and against the raw async client sending bulk
  and k-NN requests of the same documents (reported);
- a two-branch hybrid search with a filter against raw opensearch-py sending
  the same body (the target).

Every case runs its variants interleaved; medians per call and their ratios.
The target is the capability within 1.2x (baseline / capability >= 0.83).

A search batch lasts about a quarter of a second (a dozen requests), so
that a round's time is not one request's luck on a loaded machine. Each
create starts on an empty index made before its timing starts. Each
round of the create case indexes 15,000 documents of 384 components on a
node that other work shares: it runs `--create-rounds N` rounds (5 by
default, never more than the other cases; 0 leaves it out), the searches
the full count.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_opensearch_vector_search.py [--quick]
     [--rounds N] [--create-rounds N]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import sys
import uuid
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
warnings.filterwarnings("ignore", category=DeprecationWarning)

from bench_vector_search import DIM, make_chunks, run_async, unit_vectors  # noqa: E402
from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig  # noqa: E402
from vorn_datastore.core.filters import QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_inference.em_invoker import HashingEMInvoker  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
N_CREATE = 5_000
N_SEARCH = 2_000
PER_REQUEST = 500
CREATE_ROUNDS = int(sys.argv[sys.argv.index("--create-rounds") + 1]) if "--create-rounds" in sys.argv else 5


def knn_mapping(*fields):
    return {"settings": {"index": {"knn": True, "number_of_replicas": 0}},
            "mappings": {"properties": {field: {"type": "knn_vector", "dimension": DIM,
                                                "method": {"name": "hnsw", "space_type": "l2", "engine": "lucene"}}
                                        for field in fields}}}


def bench_vector(bench, loop, client, store):
    vector = store.vector
    wrapper = vector.vector_store
    index = vector.index_name
    chunks = make_chunks(N_CREATE, "v")
    vectors = unit_vectors(N_CREATE, 1)
    pairs = list(zip(chunks, vectors))
    fields = {"text_field": "text", "vector_field": "vector", "space_type": "l2", "engine": "lucene"}
    query_vector = unit_vectors(1, 2)[0]
    filters = F.eq("metadata.tag", "a")
    translated = store.translate_query_filter(filters)

    async def capability_create():
        await vector.create_from_vector(pairs)

    async def wrapper_create():
        await asyncio.to_thread(wrapper.add_embeddings, text_embeddings=[(c.content, v) for c, v in pairs],
                                metadatas=[c.metadata for c in chunks], ids=[c.id for c in chunks],
                                bulk_size=N_CREATE, **fields)

    async def raw_create():
        for start in range(0, N_CREATE, PER_REQUEST):
            body = []
            for c, v in pairs[start:start + PER_REQUEST]:
                body += [{"index": {"_index": index, "_id": c.id}},
                         {"text": c.content, "metadata": c.metadata, "vector": v}]
            response = await client.bulk(body=body, refresh=True)
            assert not response["errors"]

    async def capability_search():
        return await vector.retrieve_by_vector(query_vector, filters=filters)

    async def wrapper_search():
        pairs_found = await asyncio.to_thread(wrapper.similarity_search_with_score_by_vector, embedding=query_vector,
                                              k=10, fetch_k=50, filter=translated, text_field="text",
                                              vector_field="vector", metadata_field="metadata")
        return [Chunk(id=d.id, content=d.page_content, metadata=d.metadata, score=s) for d, s in pairs_found]

    async def raw_search():
        body = {"size": 10, "query": {"knn": {"vector": {"vector": query_vector, "k": 10, "filter": translated}}}}
        response = await client.search(index=index, body=body)
        return [Chunk(id=h["_id"], content=h["_source"]["text"], metadata=h["_source"]["metadata"], score=h["_score"])
                for h in response["hits"]["hits"]]

    def fresh_index():
        """Every create starts on an empty index (untimed): no round pays for
        the documents, deletions and merges an earlier one left."""
        loop.run_until_complete(client.indices.delete(index=index, ignore_unavailable=True))
        loop.run_until_complete(client.indices.create(index=index, body=knn_mapping("vector")))

    fresh_index()
    loop.run_until_complete(capability_create())
    got, want = loop.run_until_complete(capability_search()), loop.run_until_complete(wrapper_search())
    assert [c.id for c in got] == [c.id for c in want] and got, (got, want)
    search = bench.compare("filtered top-10 vector retrieval",
                           {"capability": run_async(loop, capability_search), "wrapper": run_async(loop, wrapper_search),
                            "raw k-NN": run_async(loop, raw_search)})
    if CREATE_ROUNDS == 0:
        bench.note("the create case is left out (--create-rounds 0)\n")
        return [(search, "raw k-NN")]
    rounds = bench.rounds
    bench.rounds = min(rounds, CREATE_ROUNDS)
    bench.note(f"the create case runs {bench.rounds} rounds\n")
    try:
        create = bench.compare(f"create of {N_CREATE} chunks, dimension {DIM}, from vectors",
                               {"capability": lambda _: loop.run_until_complete(capability_create()),
                                "wrapper": lambda _: loop.run_until_complete(wrapper_create()),
                                "raw bulk": lambda _: loop.run_until_complete(raw_create())},
                               fresh=fresh_index, number=1)
    finally:
        bench.rounds = rounds
    return [(create, "raw bulk"), (search, "raw k-NN")]


def bench_hybrid(bench, loop, client, store):
    hybrid = store.hybrid
    index = hybrid.index_name
    chunks = make_chunks(N_SEARCH, "h")
    loop.run_until_complete(client.indices.create(index=index, body=knn_mapping("emb")))
    loop.run_until_complete(hybrid.create_from_vector(chunks, {"emb": list(zip(chunks, unit_vectors(N_SEARCH, 3)))}))
    query_vector = unit_vectors(1, 4)[0]
    filters = F.eq("metadata.tag", "b")
    translated = store.translate_query_filter(filters)
    body = {"query": {"bool": {
        "should": [{"match": {"body": {"query": "gamma delta", "boost": 0.4}}},
                   {"knn": {"emb": {"vector": query_vector, "k": 10, "boost": 0.6, "filter": translated}}}],
        "minimum_should_match": 1, "filter": [translated]}}, "size": 10}

    async def capability_search():
        return await hybrid.retrieve_by_vector(query="gamma delta", dense_vectors={"emb": query_vector},
                                               filters=filters, options=QueryOptions(limit=10))

    async def raw_search():
        response = await client.search(index=index, body=body)
        return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=dict(h["_source"].get("metadata") or {}))
                for h in response["hits"]["hits"]]

    got, want = loop.run_until_complete(capability_search()), loop.run_until_complete(raw_search())
    assert [c.id for c in got] == [c.id for c in want] and got, (got, want)
    return [bench.compare("two-branch hybrid search with a filter",
                          {"capability": run_async(loop, capability_search), "raw client": run_async(loop, raw_search)})]


def main():
    from opensearchpy import AsyncOpenSearch

    from vorn_datastore.data_store.opensearch import OpenSearchDataStore

    bench = Bench("OpenSearch vector and hybrid capabilities against the wrapper and the raw client",
                  libraries=["opensearch-py", "langchain-community"], batch_seconds=0.25)
    loop = asyncio.new_event_loop()
    info = json.loads((ENGINES / "opensearch.json").read_text())
    client = AsyncOpenSearch(hosts=[info["url"]], http_auth=(info["user"], info["password"]), timeout=120)
    invoker = HashingEMInvoker(DIM)
    vector_store = OpenSearchDataStore(f"vorn-own-bench-vector-{uuid.uuid4().hex[:10]}", client=client)
    vector_store.with_vector(invoker)
    hybrid_store = OpenSearchDataStore(f"vorn-own-bench-hybrid-{uuid.uuid4().hex[:10]}", client=client)
    hybrid_store.with_hybrid([SearchConfig(search_type=HybridSearchType.FULLTEXT, field="body", weight=0.4),
                              SearchConfig(search_type=HybridSearchType.VECTOR, field="emb", weight=0.6,
                                           em_invoker=invoker)])
    try:
        vector_cases = bench_vector(bench, loop, client, vector_store)
        hybrid_cases = bench_hybrid(bench, loop, client, hybrid_store)
        bench.table([case for case, _ in vector_cases] + hybrid_cases, baseline="capability")
        for case, _ in vector_cases:
            bench.target(f"{case.name}: wrapper / capability", case.ratio("wrapper", "capability"), at_least=1 / 1.2)
        for case, raw in vector_cases:
            bench.target(f"{case.name}: {raw} / capability (reported)", case.ratio(raw, "capability"), at_least=0)
        bench.target(f"{hybrid_cases[0].name}: raw / capability", hybrid_cases[0].ratio("raw client", "capability"),
                     at_least=1 / 1.2)
    finally:
        for store in (vector_store, hybrid_store):
            loop.run_until_complete(client.indices.delete(index=store.index_name, ignore_unavailable=True))
        loop.run_until_complete(client.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
