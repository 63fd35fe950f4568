"""What the Redis tests share: a client that records the commands it sends
(the real client, talking to the real server), own indexes with unique names,
and hashes written in the chunk layout."""

import uuid

from conformance.adapters import drop_redis_index
from engines.support import engine_info


def recording_client(**settings):
    """A `redis.asyncio.Redis` on the search server whose `sent` lists the name of
    every command it sends outside pipelines (FT.SEARCH, FT.INFO, ...)."""
    import redis.asyncio as redis

    class Recording(redis.Redis):
        async def execute_command(self, *args, **options):
            self.sent.append(str(args[0]))
            return await super().execute_command(*args, **options)

    info = engine_info("redis-stack")
    client = Recording(host=info["host"], port=info["port"], password=info["password"], **settings)
    client.sent = []
    return client


def own_index_name(kind: str) -> str:
    return f"vorn_{kind}_{uuid.uuid4().hex[:12]}"


async def create_index(client, name, fields, vector_dim=None):
    """FT.CREATE of `name` over "<name>::" with content and metadata TEXT and one
    field per configuration (and a FLAT cosine vector field when asked)."""
    from redis.commands.search.field import NumericField, TagField, TextField, VectorField
    from redis.commands.search.index_definition import IndexDefinition, IndexType

    from vorn_datastore.data_store.redis.query import normalize_field_name_for_schema

    kinds = {"numeric": NumericField, "tag": TagField}
    schema = [TextField("content"), TextField("metadata")]
    schema += [kinds.get(str(f["type"]).lower(), TextField)(normalize_field_name_for_schema(f["name"])) for f in fields]
    if vector_dim:
        schema.append(VectorField("vector", "FLAT", {"TYPE": "FLOAT32", "DIM": vector_dim, "DISTANCE_METRIC": "COSINE"}))
    await client.ft(name).create_index(schema, definition=IndexDefinition(prefix=[f"{name}::"], index_type=IndexType.HASH))


async def write_chunks(client, name, chunks, fields, vectors=None):
    from vorn_datastore.data_store.redis.query import prepare_chunk_document

    async with client.pipeline(transaction=False) as pipe:
        for i, chunk in enumerate(chunks):
            vector = vectors[i] if vectors else None
            doc = prepare_chunk_document(chunk, fields, include_vector=vector is not None, vector=vector, index_name=name)
            pipe.hset(f"{name}::{doc['id']}", mapping=doc)
        await pipe.execute()


async def wait_indexed(client, name, count):
    """Waits until the index has caught up with `count` documents."""
    import asyncio

    for _ in range(200):
        info = await client.ft(name).info()
        if int(info["num_docs"]) == count and str(info.get("indexing", 0)) in ("0", "0.0"):
            return
        await asyncio.sleep(0.02)
    raise AssertionError(f"index {name} did not reach {count} documents")


__all__ = ["create_index", "drop_redis_index", "own_index_name", "recording_client", "wait_indexed", "write_chunks"]
