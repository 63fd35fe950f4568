"""The Redis data store's full-text capability against raw `redis-py` doing the
same work.

- Create of 10,000 chunks: the public `create` (one batch: the chunk checks,
  the numeric-field check, one hash per chunk built natively and one
  MULTI/EXEC pipeline of HSET), against one transaction pipeline of the same
  HSET commands built in Python (json, the typed metadata fields).
- Filtered retrieval with sort and paging: the public `retrieve` of a TEXT and
  NUMERIC filter, sorted by a numeric field, 50 chunks from offset 100 (one
  FT.SEARCH), against the same FT.SEARCH through the client's search object
  with the documents turned into the same chunks in Python.
- Filtered count: the store's `get_size` of a TEXT and NUMERIC filter (the
  index's fields read on the store's client, as every filtered count reads
  them, and one FT.SEARCH NOCONTENT LIMIT 0 0), against the same FT.SEARCH
  of the query string the store sends; and a plain FT.INFO through the same
  client, what a field read through the client's parser costs. Measured on
  the index as the first create left it, and again after the create rounds
  rewrote every chunk (the replaced documents make that search slower).

Every case runs its variants interleaved; medians per call and their ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_redis_store.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from bench_redis import connect, drop_and_close, raw_search, raw_typed  # noqa: E402
from harness import Bench  # noqa: E402

from redis.commands.search.query import Query  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import OrderSpec, QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store.redis import RedisDataStore  # noqa: E402

COUNT = 10_000


def chunks():
    return [Chunk(id=f"c{i:05d}", content=f"chunk text number {i} with a few more words",
                  metadata={"score": i, "group": "chosen" if i % 3 == 0 else "other", "flag": i % 2 == 0,
                            "note": "some note"})
            for i in range(COUNT)]


def raw_document(chunk):
    """The hash of a chunk in Python: id, content, metadata JSON and the typed fields."""
    metadata = chunk.metadata
    return {"id": chunk.id, "content": chunk.content, "metadata": json.dumps(metadata), **raw_typed(metadata)}


def main():
    bench = Bench("Redis data store (full-text) against raw redis-py", libraries=["redis"])
    loop = asyncio.new_event_loop()
    client, index = connect()
    store = RedisDataStore(index, client=client).with_fulltext()
    capability = store.fulltext
    batch = chunks()

    async def store_create():
        await capability.create(batch)

    async def raw_create():
        async with client.pipeline() as pipe:
            for chunk in batch:
                pipe.hset(f"{index}::{chunk.id}", mapping=raw_document(chunk))
            await pipe.execute()

    selected = F.and_(F.eq("metadata.group", "chosen"), F.gte("metadata.score", 600))
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")], limit=50, offset=100)

    async def store_retrieve():
        return await capability.retrieve(selected, options)

    async def raw_retrieve():
        text = "@metadata_group:chosen @metadata_score:[600 +inf]"  # group was inferred as TEXT
        return await raw_search(client, index, Query(text).sort_by("metadata_score", asc=False).paging(100, 50))

    async def store_size():
        return await store.get_size(selected)

    async def raw_size():
        query = Query(size_text).no_content().paging(0, 0)
        return (await client.ft(index).search(query)).total

    async def raw_info():
        return await client.ft(index).info()

    def run(make):
        return lambda: loop.run_until_complete(make())

    try:
        loop.run_until_complete(store_create())  # makes the index (inferred fields)
        while int(loop.run_until_complete(client.ft(index).info())["num_docs"]) < COUNT:
            loop.run_until_complete(asyncio.sleep(0.05))
        ours = loop.run_until_complete(store_retrieve())
        theirs = loop.run_until_complete(raw_retrieve())
        assert len(ours) == 50 and [(c.id, c.content, c.metadata) for c in ours] == [
            (c.id, c.content, c.metadata) for c in theirs]
        size_text = store.translate_query_filter(selected)  # the query string the count sends
        assert loop.run_until_complete(store_size()) == loop.run_until_complete(raw_size()) > 0

        def count_case(when):
            return bench.compare(f"filtered count, get_size, {when}",
                                 {"store": run(store_size), "raw redis-py": run(raw_size),
                                  "FT.INFO alone": run(raw_info)})

        # the retrieval and the count first, on the index as the first create
        # left it; the create rounds then rewrite every chunk (the index keeps
        # the replaced documents until its collector has run), and the count
        # runs again on that index
        cases = [
            bench.compare("filtered retrieval, sorted, 50 from offset 100 (one FT.SEARCH)",
                          {"store": run(store_retrieve), "raw redis-py": run(raw_retrieve)}),
            count_case("index as written once"),
            bench.compare("create of 10,000 chunks (one MULTI/EXEC pipeline)",
                          {"store": run(store_create), "raw redis-py": run(raw_create)}),
        ]
        cases.append(count_case("after the create rounds"))
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw redis-py", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(drop_and_close(client, index))
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
