"""The Redis query layer against raw `redis-py` commands doing the same work.

- Filtered fetch of 1,000 chunks (an index of 3,000 hashes, a TAG filter that
  selects 1,000): the layer's `execute_query` without a limit (a count, then
  one FT.SEARCH of the counted size) and `parse_redis_documents`, against the
  same two FT.SEARCH requests sent through the client's search object and the
  documents turned into the same chunks in Python.
- Batched update of 1,000 hashes: the layer's `process_update_batch` (one
  pipeline of HGETALL, the merge checked against the field types, one
  transaction of DEL and HSET with the typed fields and the stored vector),
  against the same two pipelines written in Python (json, the typed field
  forms, the stored vector kept).

Every case runs its variants interleaved; medians per call and their ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_redis.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import struct
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

import redis.asyncio as redis  # noqa: E402
from redis.commands.search.field import NumericField, TagField, TextField, VectorField  # noqa: E402
from redis.commands.search.index_definition import IndexDefinition, IndexType  # noqa: E402
from redis.commands.search.query import Query  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store.redis import query  # noqa: E402
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
FIELDS = [{"name": "metadata.score", "type": "numeric"}, {"name": "metadata.group", "type": "tag"},
          {"name": "metadata.note", "type": "text"}, {"name": "metadata.tags", "type": "text"}]
TOTAL, SELECTED = 3000, 1000


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


async def raw_search(client, index, query):
    """The raw FT.SEARCH driver: one search through the client's search object,
    the documents turned into chunks in Python (ids without "<index>::")."""
    result = await client.ft(index).search(query)
    prefix = len(index) + 2
    return [Chunk(id=d.id[prefix:], content=d.content, metadata=json.loads(d.metadata)) for d in result.docs]


async def drop_and_close(client, index):
    """Drops the index, deletes its hashes and closes the client."""
    await client.ft(index).dropindex(delete_documents=False)
    keys = [k async for k in client.scan_iter(match=f"{index}::*", count=1000)]
    for start in range(0, len(keys), 1000):
        await client.delete(*keys[start:start + 1000])
    await client.aclose()


def connect():
    """A redis-py client of the running redis-stack engine, and a fresh index name."""
    info = json.loads((ENGINES / "redis-stack.json").read_text())
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    return client, f"vorn_bench_{uuid.uuid4().hex[:10]}"


def raw_typed(metadata):
    """The typed fields in Python: booleans 1/0, numbers on numeric fields as
    numbers, lists joined by commas, everything else as text."""
    out = {}
    numeric = {"score"}
    for key, value in metadata.items():
        name = "metadata_" + key.replace(".", "_")
        if isinstance(value, bool):
            out[name] = "1" if value else "0"
        elif isinstance(value, (int, float)) and key in numeric:
            out[name] = value
        elif isinstance(value, list):
            out[name] = ",".join(str(v) for v in value)
        else:
            out[name] = str(value)
    return out


def main():
    bench = Bench("Redis query layer against raw redis-py", libraries=["redis"])
    loop = asyncio.new_event_loop()
    client, index = connect()
    translator = RedisQueryTranslator(lambda: FIELDS)
    selected = F.eq("metadata.group", "chosen").to_query_filter()

    async def setup():
        await client.ft(index).create_index(
            [TextField("content"), TextField("metadata"), NumericField("metadata_score"), TagField("metadata_group"),
             TextField("metadata_note"), TextField("metadata_tags"),
             VectorField("vector", "FLAT", {"TYPE": "FLOAT32", "DIM": 8, "DISTANCE_METRIC": "COSINE"})],
            definition=IndexDefinition(prefix=[f"{index}::"], index_type=IndexType.HASH))
        async with client.pipeline(transaction=False) as pipe:
            for i in range(TOTAL):
                chunk = Chunk(id=f"c{i:05d}", content=f"chunk text number {i} with some words",
                              metadata={"score": i, "group": "chosen" if i % 3 == 0 else "other", "note": "n",
                                        "tags": ["a", "b"], "flag": i % 2 == 0})
                doc = query.prepare_chunk_document(chunk, FIELDS, True, [float(i % 7)] * 8, index)
                pipe.hset(f"{index}::{chunk.id}", mapping=doc)
            await pipe.execute()
        while int((await client.ft(index).info())["num_docs"]) < TOTAL:
            await asyncio.sleep(0.05)

    async def layer_fetch():
        result = await query.execute_query(client, index, translator, selected)
        return query.parse_redis_documents(result.docs, index_name=index)

    async def raw_fetch():
        text = "@metadata_group:{chosen}"
        count = await client.ft(index).search(Query(text).paging(0, 0))
        return await raw_search(client, index, Query(text).paging(0, count.total))

    ids = [f"c{i:05d}" for i in range(0, TOTAL, 3)]
    tick = [0]

    async def layer_update():
        tick[0] += 1
        return await query.process_update_batch(client, index, ids, {"metadata": {"note": f"v{tick[0]}"}}, FIELDS)

    async def raw_update():
        tick[0] += 1
        keys = [f"{index}::{i}" for i in ids]
        async with client.pipeline() as pipe:
            for key in keys:
                pipe.hgetall(key)
            hashes = await pipe.execute()
        docs = []
        for chunk_id, data in zip(ids, hashes):
            if not data:
                continue
            metadata = json.loads(data[b"metadata"])
            metadata.update({"note": f"v{tick[0]}"})
            if not isinstance(metadata.get("score"), (int, float)):
                raise ValueError("score must be numeric")
            doc = {"id": chunk_id, "content": data[b"content"].decode(), "metadata": json.dumps(metadata)}
            if b"vector" in data:
                doc["vector"] = data[b"vector"]
            doc.update(raw_typed(metadata))
            docs.append((f"{index}::{chunk_id}", doc))
        async with client.pipeline() as pipe:
            pipe.delete(*[key for key, _ in docs])
            for key, doc in docs:
                pipe.hset(key, mapping=doc)
            await pipe.execute()
        return len(docs)

    loop.run_until_complete(setup())
    try:
        layer = loop.run_until_complete(layer_fetch())
        raw = loop.run_until_complete(raw_fetch())
        assert len(layer) == SELECTED and [c.id for c in layer] == [c.id for c in raw]
        assert loop.run_until_complete(layer_update()) == loop.run_until_complete(raw_update()) == SELECTED
        stored = loop.run_until_complete(client.hgetall(f"{index}::c00003"))
        assert stored[b"vector"] == struct.pack("<8f", *[3.0] * 8)
        cases = [
            bench.compare("filtered fetch of 1,000 chunks (count + one FT.SEARCH)",
                          {"layer": run_async(loop, layer_fetch), "raw redis-py": run_async(loop, raw_fetch)}),
            bench.compare("batched update of 1,000 hashes (two pipelines)",
                          {"layer": run_async(loop, layer_update), "raw redis-py": run_async(loop, raw_update)}),
        ]
        bench.table(cases, baseline="layer")
        for case in cases:
            bench.target(f"{case.name}: raw / layer", case.ratio("raw redis-py", "layer"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(drop_and_close(client, index))
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
