"""What the fixtures of the search engines (Elasticsearch, OpenSearch) share."""

import contextlib

from .support import unavailable


async def _index_names(client) -> set[str]:
    indices = await client.indices.get(index="*", expand_wildcards="open,closed")
    return {name for name in indices if not name.startswith(".")}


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
        if created:
            await client.indices.delete(index=",".join(sorted(created)))
    finally:
        await client.close()
