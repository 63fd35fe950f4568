"""Fixture handing a test an async OpenSearch client on the node of scripts/engines/opensearch."""

import pytest

from .support import engine_info, unavailable


async def _index_names(client) -> set[str]:
    indices = await client.indices.get(index="*", expand_wildcards="open,closed")
    return {name for name in indices if not name.startswith(".")}


@pytest.fixture
async def opensearch_client():
    """A connected `opensearchpy.AsyncOpenSearch`; the indices the test made are deleted afterwards."""
    info = engine_info("opensearch")
    try:
        from opensearchpy import AsyncOpenSearch
    except ImportError:
        unavailable("opensearch", "opensearch-py is not installed (scripts/engines/opensearch install)")
    auth = (info["user"], info["password"]) if info.get("user") else None
    client = AsyncOpenSearch(hosts=[info["url"]], http_auth=auth, verify_certs=False)
    try:
        if not await client.ping():
            unavailable("opensearch", f"no node answers at {info['url']}")
        before = await _index_names(client)
        yield client
        created = await _index_names(client) - before
        if created:
            await client.indices.delete(index=",".join(sorted(created)))
    finally:
        await client.close()
