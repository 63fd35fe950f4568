"""Fixtures of the Milvus engine (milvus-lite's server, with a token): the
asynchronous client, and a collection name of the test's own; collections
the test creates are dropped afterwards."""

import secrets

import pytest

from engines.support import client_library, engine_info, unavailable

PYMILVUS = "pymilvus==3.0.4"
TEST_PREFIX = "vorn_test_"


@pytest.fixture
def milvus_info() -> dict:
    """Connection facts: "uri" and "token" (what `AsyncMilvusClient` takes)."""
    return engine_info("milvus")


@pytest.fixture
async def milvus_client(milvus_info):
    """`pymilvus.AsyncMilvusClient` with the server's token; collections made
    during the test under `milvus_collection_name`'s prefix are dropped after it."""
    pymilvus = client_library("milvus", "pymilvus", PYMILVUS)
    client = pymilvus.AsyncMilvusClient(uri=milvus_info["uri"], token=milvus_info["token"], timeout=30)
    try:
        before = set(await client.list_collections())
    except pymilvus.MilvusException as exc:
        await client.close()
        unavailable("milvus", f"no answer on {milvus_info['uri']}: {exc}")
    try:
        yield client
    finally:
        # the engine is shared: only collections named as this module names them
        for name in set(await client.list_collections()) - before:
            if name.startswith(TEST_PREFIX):
                await client.drop_collection(name)
        await client.close()


@pytest.fixture
def milvus_collection_name() -> str:
    """A collection name that no other test uses."""
    return f"{TEST_PREFIX}{secrets.token_hex(6)}"
