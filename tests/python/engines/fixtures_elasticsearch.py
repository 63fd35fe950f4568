"""Fixture handing a test an async Elasticsearch client on the node of scripts/engines/elasticsearch."""

import pytest

from .search_support import search_client
from .support import engine_info, unavailable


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
    async with search_client("elasticsearch", client, info["url"]):
        yield client
