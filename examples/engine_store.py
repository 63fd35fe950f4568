"""A capability store on an engine: Redis with the search module. Full-text
and vector search over one index, filters, ordering, paging, an update and
a delete, then the index is dropped.

    REDIS_URL=redis://:password@localhost:6379/0 python examples/engine_store.py

The server needs the search module (vector fields: 2.8.10 or later)."""

import asyncio
import os
import uuid

import redis.asyncio as redis
from vorn_core.schema import Chunk
from vorn_datastore.core import QueryOptions, eq, gte
from vorn_datastore.core.filters.order import desc
from vorn_datastore.data_store.redis import RedisDataStore
from vorn_inference.em_invoker import HashingEMInvoker

NOTES = [
    ("Redis keeps hot keys in memory with a time to live.", "databases", 2019),
    ("Vector search finds the nearest embeddings to a query.", "search", 2023),
    ("BM25 ranks documents by term frequency.", "search", 2020),
    ("Transactions keep several writes atomic.", "databases", 2022),
    ("Hybrid search mixes keyword scores with vector similarity.", "search", 2024),
]


async def main() -> None:
    client = redis.from_url(os.environ.get("REDIS_URL", "redis://localhost:6379/0"))
    index = f"example_{uuid.uuid4().hex[:8]}"
    store = RedisDataStore(index, client=client)
    store.with_fulltext().with_vector(em_invoker=HashingEMInvoker(dimension=64))
    try:
        await store.vector.create([Chunk(id=f"n{i}", content=text, metadata={"topic": topic, "year": year})
                                   for i, (text, topic, year) in enumerate(NOTES)])
        print(f"stored {await store.get_size()} chunks in index {index!r}")

        newest = await store.fulltext.retrieve(filters=eq("metadata.topic", "search"),
                                               options=QueryOptions(order=[desc("metadata.year")], limit=2))
        print("newest about search:", [c.id for c in newest])

        hits = await store.vector.retrieve("nearest embeddings", filters=gte("metadata.year", 2020),
                                           options=QueryOptions(limit=2))
        print("nearest since 2020:", [(c.id, round(c.score, 3)) for c in hits])

        await store.fulltext.update({"metadata": {"year": 2025}}, filters=eq("metadata.topic", "databases"))
        print("databases since 2025:", await store.get_size(gte("metadata.year", 2025)))
        await store.fulltext.delete(filters=eq("metadata.topic", "search"))
        print(f"after deleting search: {await store.get_size()} chunks")
    finally:
        await client.ft(index).dropindex(delete_documents=True)
        await client.aclose()


if __name__ == "__main__":
    asyncio.run(main())
