"""Fixture handing a test an async Elasticsearch client on the node of scripts/engines/elasticsearch."""

import pytest

from .support import engine_info, unavailable


async def _index_names(client) -> set[str]:
    indices = await client.indices.get(index="*", expand_wildcards="open,closed")
    return {name for name in indices.body if not name.startswith(".")}


@pytest.fixture
async def elasticsearch_client():
    """A connected `elasticsearch.AsyncElasticsearch`; the indices the test made are deleted afterwards."""
    info = engine_info("elasticsearch")
    try:
        from elasticsearch import AsyncElasticsearch
    except ImportError:
        unavailable("elasticsearch", "the elasticsearch client is not installed (scripts/engines/elasticsearch install)")
    auth = (info["user"], info["password"]) if info.get("user") else None
    client = AsyncElasticsearch(info["url"], basic_auth=auth)
    try:
        if not await client.ping():
            unavailable("elasticsearch", f"no node answers at {info['url']}")
        before = await _index_names(client)
        yield client
        created = await _index_names(client) - before
        if created:
            await client.indices.delete(index=",".join(sorted(created)))
    finally:
        await client.close()
