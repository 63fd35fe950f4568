"""The Elasticsearch (and OpenSearch) data stores against their raw async
clients sending the same requests and turning the answers into the same
chunks:

- bulk create of 10,000 chunks (the chunks turned into one bulk request,
  refresh true, the answer checked for refused documents);
- filtered retrieval with sort and paging (20 of 500 matching documents);
- BM25 with a filter (a match query beside the translated filter);
- on OpenSearch also an update (a scripted update by query of 500 of the
  1,000 documents, then a refresh) and a delete by filter (500 documents,
  refresh true; the documents are written back outside the timing).

Every case runs its variants interleaved; medians per call and their ratios.
The target is the store within 1.2x of the raw client (raw / store >= 0.83).

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_search_stores.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import OrderSpec, QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
N_BULK = 10_000
N_DOCS = 1_000
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()


def make_chunks(n, prefix="c"):
    return [Chunk(id=f"{prefix}{i}", content=f"{WORDS[i % 10]} {WORDS[(i * 7) % 10]} document {i}",
                  metadata={"rank": i, "tag": "ab"[i % 2], "group": i % 5}) for i in range(n)]


def bulk_body(index, chunks):
    body = []
    for c in chunks:
        body += [{"index": {"_index": index, "_id": c.id}}, {"text": c.content, "metadata": c.metadata}]
    return body


def chunks_of(hits):
    return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=dict(h["_source"].get("metadata", {})))
            for h in hits]


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def bench_engine(bench, loop, label, store, client, search_kwargs, writes=False):
    """One engine: `store` (its full-text capability registered) and the raw `client` on the same index."""
    index = store.index_name
    fulltext = store.fulltext
    big = make_chunks(N_BULK, "b")

    filters = F.and_(F.eq("metadata.tag", "a"), F.gte("metadata.rank", 0))
    options = QueryOptions(limit=20, offset=40, order=[OrderSpec(field="metadata.rank", direction="desc")])
    query = store.translate_query_filter(filters)
    search_body = {"query": query, "from": 40, "size": 20, "sort": [{"metadata.rank": {"order": "desc"}}]}
    bm25_filter = F.eq("metadata.group", 3)
    bm25_body = {"query": {"bool": {"must": [store.translate_query_filter(bm25_filter),
                                             {"match": {"text": {"query": "gamma delta"}}}]}}}

    async def store_create():
        await fulltext.create(big)

    async def raw_create():
        # the caller's chunks become the request here too
        response = await client.bulk(body=bulk_body(index, big), refresh=True)
        assert not response["errors"]

    async def store_retrieve():
        return await fulltext.retrieve(filters=filters, options=options)

    async def raw_retrieve():
        return chunks_of((await client.search(index=index, body=search_body, **search_kwargs))["hits"]["hits"])

    async def store_bm25():
        return await fulltext.retrieve("bm25", query="gamma delta", filters=bm25_filter)

    async def raw_bm25():
        return chunks_of((await client.search(index=index, body=bm25_body, **search_kwargs))["hits"]["hits"])

    loop.run_until_complete(fulltext.create(make_chunks(N_DOCS)))
    try:
        for mine, raw in ((store_retrieve, raw_retrieve), (store_bm25, raw_bm25)):
            got, want = loop.run_until_complete(mine()), loop.run_until_complete(raw())
            assert [c.id for c in got] == [c.id for c in want] and got, (got, want)
        cases = [
            bench.compare(f"bulk create of {N_BULK} chunks ({label})",
                          {"store": run_async(loop, store_create), "raw client": run_async(loop, raw_create)},
                          number=1),
            bench.compare(f"filtered retrieval, sort and page 20 ({label})",
                          {"store": run_async(loop, store_retrieve), "raw client": run_async(loop, raw_retrieve)}),
            bench.compare(f"BM25 with a filter ({label})",
                          {"store": run_async(loop, store_bm25), "raw client": run_async(loop, raw_bm25)}),
        ]
        if writes:
            cases += write_cases(bench, loop, label, store, client)
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw client", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(client.indices.delete(index=index, ignore_unavailable=True))


def write_cases(bench, loop, label, store, client):
    """Update and delete by filter (the node needs scripting, update- and delete-by-query)."""
    index = store.index_name
    fulltext = store.fulltext
    half = F.eq("metadata.tag", "a")
    query = store.translate_query_filter(half)
    seen = iter(range(1 << 30))
    restore_body = bulk_body(index, make_chunks(N_DOCS))

    async def store_update():
        await fulltext.update({"metadata": {"seen": next(seen)}}, filters=half)

    async def raw_update():
        body = {"query": query, "script": {"source": "ctx._source.metadata.seen = params['metadata.seen']",
                                           "params": {"metadata.seen": next(seen)}, "lang": "painless"}}
        response = await client.update_by_query(index=index, body=body)
        assert not response["failures"]
        await client.indices.refresh(index=index)

    async def store_delete():
        await fulltext.delete(filters=half)

    async def raw_delete():
        await client.delete_by_query(index=index, body={"query": query}, refresh=True)

    def restore():
        loop.run_until_complete(client.bulk(body=restore_body, refresh=True))

    def deleting(fn):
        return lambda _: loop.run_until_complete(fn())

    return [
        bench.compare(f"update by filter, 500 documents ({label})",
                      {"store": run_async(loop, store_update), "raw client": run_async(loop, raw_update)}, number=1),
        bench.compare(f"delete by filter, 500 documents ({label})",
                      {"store": deleting(store_delete), "raw client": deleting(raw_delete)}, fresh=restore, number=1),
    ]


def bench_opensearch(bench, loop):
    from opensearchpy import AsyncOpenSearch

    from vorn_datastore.data_store.opensearch import OpenSearchDataStore

    info = json.loads((ENGINES / "opensearch.json").read_text())
    client = AsyncOpenSearch(hosts=[info["url"]], http_auth=(info["user"], info["password"]))
    store = OpenSearchDataStore(f"vorn-own-bench-{uuid.uuid4().hex[:10]}", client=client).with_fulltext()
    loop.run_until_complete(client.indices.create(index=store.index_name, body={"settings": {"number_of_replicas": 0}}))
    try:
        bench_engine(bench, loop, "OpenSearch", store, client, {}, writes=True)
    finally:
        loop.run_until_complete(client.close())


def bench_elasticsearch(bench, loop):
    from elasticsearch import AsyncElasticsearch

    from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

    info = json.loads((ENGINES / "elasticsearch.json").read_text())
    client = AsyncElasticsearch(info["url"])
    store = ElasticsearchDataStore(f"vorn-own-bench-{uuid.uuid4().hex[:10]}", client=client).with_fulltext()
    loop.run_until_complete(client.indices.create(index=store.index_name, settings={"number_of_replicas": 0}))
    try:
        bench_engine(bench, loop, "Elasticsearch", store, client, {})
    finally:
        loop.run_until_complete(client.close())


def main():
    bench = Bench("Search data stores against their raw clients", libraries=["elasticsearch", "opensearch-py"])
    loop = asyncio.new_event_loop()
    try:
        bench_elasticsearch(bench, loop)
        bench_opensearch(bench, loop)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
