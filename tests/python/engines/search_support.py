"""What the fixtures of the search engines (Elasticsearch, OpenSearch) share."""

import contextlib
import uuid

from .support import unavailable

# Indices a test creates and deletes itself carry this prefix (with a random
# part). The fixtures leave them alone: on a node shared by concurrent test
# runs, an index that appeared during one test may belong to another run.
OWN_INDEX_PREFIX = "vorn-own-"


def own_index_name(base: str, digits: int = 12) -> str:
    """A fresh index name of one test alone: the prefix, `base` and random hex digits."""
    return f"{OWN_INDEX_PREFIX}{base}-{uuid.uuid4().hex[:digits]}"


@contextlib.asynccontextmanager
async def own_index_names(client):
    """Yields name(base) -> an index name of this test alone (runs share the
    node); on leaving, deletes those of them that exist."""
    made = []

    def name(base):
        made.append(own_index_name(base, digits=10))
        return made[-1]

    yield name
    for index in made:
        if await client.indices.exists(index=index):
            await client.indices.delete(index=index)


@contextlib.asynccontextmanager
async def own_store(store_class, client):
    """Yields a `store_class` data store on a fresh index through `client`, and
    deletes the index on leaving."""
    made = store_class(own_index_name("store"), client=client)
    try:
        yield made
    finally:
        await client.indices.delete(index=made.index_name, ignore_unavailable=True)


async def bulk_load(async_bulk, client, index, docs):
    """Indexes `docs` (each with its "_id") through the client library's
    `async_bulk`, refreshed, and checks that every one went in."""
    actions = [{"_index": index, "_id": d["_id"], **{k: v for k, v in d.items() if k != "_id"}} for d in docs]
    ok, errors = await async_bulk(client, actions, refresh=True)
    assert ok == len(docs) and not errors


class CloseCounter:
    """Counts the calls of a client's own close, which still runs."""

    def __init__(self, client):
        self.calls = 0
        self._close = client.close
        client.close = self

    async def __call__(self):
        self.calls += 1
        await self._close()


async def _index_names(client) -> set[str]:
    indices = await client.indices.get(index="*", expand_wildcards="open,closed")
    return {name for name in indices if not name.startswith((".", OWN_INDEX_PREFIX))}


@contextlib.asynccontextmanager
async def search_client(engine: str, client, url: str):
    """Hands out `client` once the node at `url` answers; on leaving, deletes
    the indices made meanwhile and closes the client."""
    try:
        if not await client.ping():
            unavailable(engine, f"no node answers at {url}")
        before = await _index_names(client)
        yield client
        created = await _index_names(client) - before
        for name in sorted(created):
            try:
                await client.indices.delete(index=name)
            except Exception as exc:  # another run may have deleted it meanwhile
                if "index_not_found_exception" not in str(exc):
                    raise
    finally:
        await client.close()
