"""The Milvus back end against raw `AsyncMilvusClient` calls doing the same
work, on the project's Milvus engine (milvus-lite behind the token-checking
launcher):

- filtered retrieval of 10,000 rows: `retrieve` against `query` with the same
  expression and limit, turning the same rows into the same chunks;
- partial-upsert update of 1,000 rows: `update` against `query` of the same
  rows, the same merged entities and `upsert(partial_update=True)` in the
  same batches of 100;
- fuzzy retrieval over 1,000 candidates: `retrieve_fuzzy` against `query` of
  the same 1,000 rows and the same word windows measured with rapidfuzz's
  Levenshtein distance in Python, the same ordering and chunks;
- create of 10,000 chunks: `create` against one raw `upsert` of the same rows;
- vector capability: upsert of 10,000 vectors of dimension 384
  (`create_from_vector`) against one raw `upsert` of the same rows, and a
  filtered top-10 search (`retrieve_by_vector`) against the raw `search` with
  the same expression and parameters, turning the same hits into the same
  scored chunks.

Every case runs its variants interleaved; medians per call and their ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_milvus.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import re
import secrets
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store.milvus import MilvusDataStore  # noqa: E402

ENGINE = pathlib.Path("/tmp/vorn-engines/milvus.json")
ROWS = 12_000
SPARSE = {0: 1.1754943508222875e-38}
WORDS = "alpha beta gamma delta epsilon zeta theta iota kappa lambda sigma omega".split()


def text(i):
    return " ".join(WORDS[(i * k) % len(WORDS)] for k in (1, 3, 5, 7, 11, 13))


def run(loop, make):
    return lambda: loop.run_until_complete(make())


def raw_chunks(rows):
    return [Chunk(id=str(r["id"]), content=str(r.get("content", "")), metadata=r.get("metadata") or {}) for r in rows]


def bench_vector(bench, loop, info):
    import random

    from fake_invokers import FakeEMInvoker

    dim = 384
    name = f"vorn_bench_vec_{secrets.token_hex(6)}"
    store = MilvusDataStore(uri=info["uri"], token=info["token"], collection_name=name)
    store.with_vector(FakeEMInvoker(dim), dimension=dim, distance_metric="COSINE")
    cap, client = store.vector, store.client
    rng = random.Random(7)
    pairs = [(Chunk(id=f"v{i:06d}", content=f"text {i}", metadata={"n": i, "group": i % 4}),
              [rng.uniform(-1, 1) for _ in range(dim)]) for i in range(10_000)]
    try:
        loop.run_until_complete(cap.create_from_vector(pairs))

        async def raw_upsert():
            data = [{"id": c.id, "content": c.content, "metadata": c.metadata, "dense_vector": v} for c, v in pairs]
            await client.upsert(collection_name=name, data=data)

        upsert = bench.compare("vector upsert, 10,000 x 384", {
            "store": run(loop, lambda: cap.create_from_vector(pairs)), "raw client": run(loop, raw_upsert)})

        query = pairs[123][1]
        group = F.eq("metadata.group", 3)

        async def raw_search():
            result = await client.search(collection_name=name, data=[query], anns_field="dense_vector",
                                          search_params={"metric_type": "COSINE"}, limit=10,
                                          output_fields=["id", "content", "metadata"], filter='metadata["group"] == 3')
            return [Chunk(id=h["id"], content=h["entity"].get("content", ""), metadata=h["entity"].get("metadata") or {},
                          score=(1 + h["distance"]) / 2) for h in result[0]]

        ours = loop.run_until_complete(cap.retrieve_by_vector(query, group, QueryOptions(limit=10)))
        theirs = loop.run_until_complete(raw_search())
        assert [c.id for c in ours] == [c.id for c in theirs] and len(ours) == 10
        search = bench.compare("filtered top-10 vector search", {
            "store": run(loop, lambda: cap.retrieve_by_vector(query, group, QueryOptions(limit=10))),
            "raw client": run(loop, raw_search)})
        return [upsert, search]
    finally:
        loop.run_until_complete(client.drop_collection(name))


def main():
    from rapidfuzz.distance import Levenshtein

    bench = Bench("Milvus back end against the raw client", libraries=("pymilvus", "rapidfuzz"))
    info = json.loads(ENGINE.read_text())
    loop = asyncio.new_event_loop()
    name = f"vorn_bench_{secrets.token_hex(6)}"
    store = MilvusDataStore(uri=info["uri"], token=info["token"], collection_name=name).with_fulltext()
    cap, client = store.fulltext, store.client
    created = []
    try:
        chunks = [Chunk(id=f"c{i:06d}", content=text(i), metadata={"n": i, "group": i % 6}) for i in range(ROWS)]
        loop.run_until_complete(cap.create(chunks, batch_size=4000))
        fields = ["id", "content", "metadata"]

        # filtered retrieval of 10,000 rows
        ten_k = F.lt("metadata.n", 10_000)
        expr = 'metadata["n"] < 10000'

        async def raw_retrieve():
            return raw_chunks(await client.query(collection_name=name, filter=expr, output_fields=fields, limit=16384))

        assert len(loop.run_until_complete(cap.retrieve(ten_k))) == len(loop.run_until_complete(raw_retrieve())) == 10_000
        retrieval = bench.compare("filtered retrieval, 10,000 rows", {
            "store": run(loop, lambda: cap.retrieve(ten_k)), "raw client": run(loop, raw_retrieve)})

        # partial-upsert update of 1,000 rows (group 0 of the first 6,000)
        one_k = F.and_(F.eq("metadata.group", 0), F.lt("metadata.n", 6000))
        update_expr = '((metadata["group"] == 0) and (metadata["n"] < 6000))'

        async def raw_update():
            rows = await client.query(collection_name=name, filter=update_expr, output_fields=fields)
            entities = [{"id": r["id"], "content": r["content"], "metadata": {**(r["metadata"] or {}), "tag": "x"}}
                        for r in rows]
            for start in range(0, len(entities), 100):
                await client.upsert(collection_name=name, data=entities[start:start + 100], partial_update=True)

        assert len(loop.run_until_complete(cap.retrieve(one_k))) == 1000
        update = bench.compare("partial-upsert update, 1,000 rows", {
            "store": run(loop, lambda: cap.update({"tag": "x"}, one_k)), "raw client": run(loop, raw_update)})

        # fuzzy retrieval over 1,000 candidates
        first, second, third = text(7).split()[:3]
        query = f"{first.title()}-{second} {third[:-1]}x"  # punctuation and one changed letter
        query_lower = query.lower()

        async def raw_fuzzy():
            rows = await client.query(collection_name=name, filter="", output_fields=fields, limit=1000)
            k = len(re.findall(r"\w+", query_lower))
            kept = []
            for position, row in enumerate(rows):
                words = re.findall(r"\w+", row["content"].lower())
                if len(words) < k:
                    continue
                best = min(Levenshtein.distance(query_lower, " ".join(words[i:i + k]))
                           for i in range(len(words) - k + 1))
                if best <= 2:
                    kept.append((best, position))
            kept.sort(key=lambda pair: pair[0])
            return raw_chunks([rows[p] for _, p in kept])

        ours = [c.id for c in loop.run_until_complete(cap.retrieve_fuzzy(query))]
        theirs = [c.id for c in loop.run_until_complete(raw_fuzzy())]
        assert ours == theirs and ours, (len(ours), len(theirs))
        fuzzy = bench.compare("fuzzy retrieval, 1,000 candidates", {
            "store": run(loop, lambda: cap.retrieve_fuzzy(query)), "raw client + rapidfuzz": run(loop, raw_fuzzy)})

        # create of 10,000 chunks (ids overwritten on every call)
        fresh = [Chunk(id=f"n{i:06d}", content=text(i), metadata={"n": i}) for i in range(10_000)]

        async def raw_create():
            data = [{"id": c.id, "content": c.content, "metadata": c.metadata, "sparse_vector": SPARSE} for c in fresh]
            await client.upsert(collection_name=name, data=data)

        create = bench.compare("create, 10,000 chunks", {
            "store": run(loop, lambda: cap.create(fresh)), "raw client": run(loop, raw_create)})

        vector_cases = bench_vector(bench, loop, info)
        bench.table([retrieval, update, create, *vector_cases], baseline="store", others=["raw client"])
        bench.table(fuzzy, baseline="store")
        for case in (retrieval, update, create, *vector_cases):
            bench.target(f"{case.name}: raw client / store", case.ratio("raw client", "store"), at_least=1 / 1.2)
        bench.target("fuzzy: raw client + rapidfuzz / store", fuzzy.ratio("raw client + rapidfuzz", "store"),
                     at_least=1.0)
    finally:
        loop.run_until_complete(client.drop_collection(name))
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
