"""What the fixtures of the search engines (Elasticsearch, OpenSearch) share."""

import contextlib

from .support import unavailable

# Indices a test creates and deletes itself carry this prefix (with a random
# part). The fixtures leave them alone: on a node shared by concurrent test
# runs, an index that appeared during one test may belong to another run.
OWN_INDEX_PREFIX = "vorn-own-"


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
