"""The Redis vector capability against raw RedisVL and raw `redis-py` doing the
same work.

- Create of 5,000 chunks of dimension 384 from given vectors: the capability's
  `create_from_vector` (pairs checked, contents and numeric fields validated,
  the hash of each chunk built natively, one RedisVL `load` with the keys
  "<index>::<id>"), against the same hashes built in Python (JSON metadata, the
  typed metadata fields, the vector packed as float32) and written by RedisVL's
  `load` with the same keys in one pipeline, and by one `redis-py` pipeline of
  HSET commands.
- Filtered top-10 retrieval on those 5,000 chunks (a TAG filter that keeps a
  third; a TEXT field, as the capability infers it from text values): the capability's `retrieve_by_vector` (filter translation, one KNN
  FT.SEARCH sent through the client with its query text built and its reply read natively, chunks with
  similarity scores), against a RedisVL
  `VectorQuery` with the same filter text and the same chunk building, and
  against the same FT.SEARCH sent through `redis-py`'s search object.

Each variant writes to and reads from an index of its own (same schema, same
data). Every case runs its variants interleaved; medians per call and ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_redis_vector.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import random
import struct
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

import redis.asyncio as redis  # noqa: E402
from redis.commands.search.query import Query  # noqa: E402
from redisvl.index import AsyncSearchIndex  # noqa: E402
from redisvl.query import VectorQuery  # noqa: E402
from redisvl.schema import IndexSchema  # noqa: E402

from conformance.adapters import drop_redis_index  # noqa: E402
from fake_invokers import FakeEMInvoker  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store.redis.vector import RedisVectorCapability  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
DIM, TOTAL, TOP = 384, 5000, 10


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def score(distance):
    return max((2.0 - distance) / 2.0, 0.0)


def raw_document(chunk, vector):
    """The chunk hash in Python: the layout the capability writes."""
    metadata = chunk.metadata
    doc = {"id": chunk.id, "content": chunk.content, "metadata": json.dumps(metadata),
           "vector": struct.pack(f"<{len(vector)}f", *vector)}
    for key, value in metadata.items():
        if not isinstance(value, (int, float, bool)) and not isinstance(value, str):
            raise ValueError("unexpected metadata")
        if key == "score" and not isinstance(value, (int, float)):
            raise ValueError("score must be numeric")
        doc["metadata_" + key.replace(".", "_")] = ("1" if value else "0") if isinstance(value, bool) else value
    return doc


def schema_of(name):
    return IndexSchema.from_dict({
        "index": {"name": name, "prefix": f"{name}::", "storage_type": "hash"},
        "fields": [{"name": "id", "type": "tag"}, {"name": "content", "type": "text"},
                   {"name": "vector", "type": "vector",
                    "attrs": {"dims": DIM, "distance_metric": "cosine", "algorithm": "flat", "datatype": "float32"}},
                   {"name": "metadata_score", "type": "numeric"}, {"name": "metadata_group", "type": "text"}]})


def chunks_of(result, prefix):
    out = []
    for item in result:
        chunk = Chunk(id=item["id"][prefix:], content=item["content"], metadata=json.loads(item["metadata"]))
        chunk.score = score(float(item["vector_distance"]))
        out.append(chunk)
    return out


def main():
    bench = Bench("Redis vector capability against raw RedisVL and redis-py", libraries=["redis", "redisvl"])
    info = json.loads((ENGINES / "redis-stack.json").read_text())
    loop = asyncio.new_event_loop()
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    rng = random.Random(7)
    pairs = [(Chunk(id=f"c{i:05d}", content=f"chunk text number {i} with some words",
                    metadata={"score": i, "group": "chosen" if i % 3 == 0 else "other"}),
              [rng.uniform(-1, 1) for _ in range(DIM)]) for i in range(TOTAL)]
    probe = pairs[42][1]
    tag = uuid.uuid4().hex[:10]
    names = {kind: f"vorn_bench_{kind}_{tag}" for kind in ("cap", "vl", "py")}
    capability = RedisVectorCapability(names["cap"], client, FakeEMInvoker(DIM))
    vl_index = AsyncSearchIndex(schema=schema_of(names["vl"]), redis_client=client)
    py_index = AsyncSearchIndex(schema=schema_of(names["py"]), redis_client=client)
    selected = F.eq("metadata.group", "chosen")
    # the raw variants send the filter text the capability sends (a TEXT field, as
    # the capability infers it from the text values)
    filter_text = "@metadata_group:chosen"
    options = QueryOptions(limit=TOP)

    async def cap_create():
        await capability.create_from_vector(pairs)

    async def vl_create():
        docs = [raw_document(chunk, vector) for chunk, vector in pairs]
        keys = [f"{names['vl']}::{chunk.id}" for chunk, _ in pairs]
        await vl_index.load(docs, keys=keys, batch_size=len(docs))

    async def py_create():
        async with client.pipeline(transaction=False) as pipe:
            for chunk, vector in pairs:
                pipe.hset(f"{names['py']}::{chunk.id}", mapping=raw_document(chunk, vector))
            await pipe.execute()

    async def cap_search():
        return await capability.retrieve_by_vector(probe, filters=selected, options=options)

    async def vl_search():
        query = VectorQuery(vector=probe, vector_field_name="vector", return_fields=["id", "content", "metadata"],
                            filter_expression=filter_text, num_results=TOP)
        return chunks_of(await vl_index.query(query), len(names["vl"]) + 2)

    async def py_search():
        query = (Query(f"({filter_text})=>[KNN {TOP} @vector $vector AS vector_distance]")
                 .return_fields("id", "content", "metadata", "vector_distance").sort_by("vector_distance")
                 .paging(0, TOP).dialect(2))
        result = await client.ft(names["py"]).search(query, {"vector": struct.pack(f"<{DIM}f", *probe)})
        prefix = len(names["py"]) + 2
        out = []
        for doc in result.docs:
            chunk = Chunk(id=doc.id[prefix:], content=doc.content, metadata=json.loads(doc.metadata))
            chunk.score = score(float(doc.vector_distance))
            out.append(chunk)
        return out

    async def setup():
        await vl_index.create()
        await py_index.create()
        await cap_create()
        await vl_create()
        await py_create()
        assert capability._query_translator.translate(selected.to_query_filter()) == filter_text
        for name in names.values():
            while int((await client.ft(name).info())["num_docs"]) < TOTAL:
                await asyncio.sleep(0.05)

    try:
        loop.run_until_complete(setup())
        ours, vl, py = (loop.run_until_complete(f()) for f in (cap_search, vl_search, py_search))
        assert [c.id for c in ours] == [c.id for c in vl] == [c.id for c in py] and ours[0].id == "c00042"
        assert [round(c.score, 5) for c in ours] == [round(c.score, 5) for c in py]
        cases = [
            bench.compare(f"create of {TOTAL:,} chunks, dimension {DIM}",
                          {"capability": run_async(loop, cap_create), "raw RedisVL": run_async(loop, vl_create),
                           "raw redis-py": run_async(loop, py_create)}),
            bench.compare(f"filtered top-{TOP} retrieval of {TOTAL:,}",
                          {"capability": run_async(loop, cap_search), "raw RedisVL": run_async(loop, vl_search),
                           "raw redis-py": run_async(loop, py_search)}),
        ]
        bench.table(cases, baseline="capability")
        for case in cases:
            for raw in ("raw RedisVL", "raw redis-py"):
                bench.target(f"{case.name}: {raw} / capability", case.ratio(raw, "capability"), at_least=1 / 1.2)
    finally:
        async def cleanup():
            for name in names.values():
                await drop_redis_index(client, name)
            await client.aclose()

        loop.run_until_complete(cleanup())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
