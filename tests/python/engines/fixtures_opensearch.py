"""Fixture handing a test an async OpenSearch client on the node of scripts/engines/opensearch."""

import pytest

from .search_support import search_client
from .support import engine_info, unavailable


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
    async with search_client("opensearch", client, info["url"]):
        yield client
