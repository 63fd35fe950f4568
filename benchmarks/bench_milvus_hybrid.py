"""The Milvus hybrid capability against raw `AsyncMilvusClient` calls doing the
same work, on the project's Milvus engine (milvus-lite behind the
token-checking launcher), with a BM25 branch on the content and a dense
branch of dimension 384:

- create of 5,000 chunks: `create` (one embedder call for all texts, one
  upsert) against the same embedder call, the same entities and one raw
  `upsert`;
- two-branch hybrid retrieval with a metadata filter: `retrieve` (query
  embedded once, two requests, weighted fusion, hits to chunks) against the
  same embedder call, the same two `AnnSearchRequest`s and `WeightedRanker`
  in a raw `hybrid_search`, turning the same hits into the same chunks.

The embedder hands out precomputed vectors, so both sides pay the same for it.
Every case runs its variants interleaved; medians per call and their ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_milvus_hybrid.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import random
import secrets
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig  # noqa: E402
from vorn_datastore.core.filters import QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store.milvus import MilvusDataStore  # noqa: E402
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker  # noqa: E402
from vorn_inference.schema import ModelId  # noqa: E402

ENGINE = pathlib.Path("/tmp/vorn-engines/milvus.json")
DIM = 384
CHUNKS = 5_000
WORDS = "alpha beta gamma delta epsilon zeta theta iota kappa lambda sigma omega".split()


class TableInvoker(BaseEMInvoker):
    """Hands out the precomputed vector of each text (random for others)."""

    def __init__(self, table):
        super().__init__(ModelId(provider="bench", name="table"))
        self.table = table
        self.rng = random.Random(3)

    def one(self, text):
        if text not in self.table:
            self.table[text] = [self.rng.uniform(-1, 1) for _ in range(DIM)]
        return self.table[text]

    async def invoke(self, text_or_texts):
        if isinstance(text_or_texts, str):
            return self.one(text_or_texts)
        return [self.one(t) for t in text_or_texts]


def text(i):
    return " ".join(WORDS[(i * k) % len(WORDS)] for k in (1, 3, 5, 7, 11, 13)) + f" item{i}"


def run(loop, make):
    return lambda: loop.run_until_complete(make())


def main():
    from pymilvus import AnnSearchRequest, WeightedRanker

    bench = Bench("Milvus hybrid capability against the raw client", libraries=("pymilvus",))
    info = json.loads(ENGINE.read_text())
    loop = asyncio.new_event_loop()
    name = f"vorn_bench_hybrid_{secrets.token_hex(6)}"
    rng = random.Random(7)
    chunks = [Chunk(id=f"h{i:06d}", content=text(i), metadata={"n": i, "group": i % 4}) for i in range(CHUNKS)]
    invoker = TableInvoker({c.content: [rng.uniform(-1, 1) for _ in range(DIM)] for c in chunks})
    store = MilvusDataStore(uri=info["uri"], token=info["token"], collection_name=name).with_hybrid([
        SearchConfig(search_type=HybridSearchType.FULLTEXT, field="content", weight=1.0),
        SearchConfig(search_type=HybridSearchType.VECTOR, field="dense", em_invoker=invoker, weight=3.0)])
    cap, client = store.hybrid, store.client
    try:
        loop.run_until_complete(cap.create(chunks))

        async def raw_create():
            vectors = await invoker.invoke([c.content for c in chunks])
            data = [{"id": c.id, "content": c.content, "metadata": c.metadata, "dense": v}
                    for c, v in zip(chunks, vectors)]
            await client.upsert(collection_name=name, data=data)

        create = bench.compare(f"create, {CHUNKS:,} chunks x {DIM}", {
            "store": run(loop, lambda: cap.create(chunks)), "raw client": run(loop, raw_create)})

        query = "gamma item42 delta"
        group = F.eq("metadata.group", 2)
        expr = 'metadata["group"] == 2'

        async def raw_retrieve():
            vector = await invoker.invoke(query)
            requests = [
                AnnSearchRequest(data=[query], anns_field="content_sparse_vector", param={"metric_type": "BM25"},
                                 limit=10, expr=expr),
                AnnSearchRequest(data=[vector], anns_field="dense", param={"metric_type": "IP"}, limit=10, expr=expr)]
            result = await client.hybrid_search(collection_name=name, reqs=requests, ranker=WeightedRanker(0.25, 0.75),
                                                limit=10, output_fields=["id", "content", "metadata"])
            return [Chunk(id=str(h["id"]), content=str(h["entity"].get("content", "")),
                          metadata=h["entity"].get("metadata") or {}, score=float(h["distance"])) for h in result[0]]

        ours = loop.run_until_complete(cap.retrieve(query, group, QueryOptions(limit=10)))
        theirs = loop.run_until_complete(raw_retrieve())
        assert [c.id for c in ours] == [c.id for c in theirs] and len(ours) == 10, ([c.id for c in ours],
                                                                                 [c.id for c in theirs])
        retrieve = bench.compare("two-branch hybrid retrieval, filtered, top 10", {
            "store": run(loop, lambda: cap.retrieve(query, group, QueryOptions(limit=10))),
            "raw client": run(loop, raw_retrieve)})

        bench.table([create, retrieve], baseline="store", others=["raw client"])
        for case in (create, retrieve):
            bench.target(f"{case.name}: raw client / store", case.ratio("raw client", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(client.drop_collection(name))
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
