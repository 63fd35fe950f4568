"""Fixture of the FalkorDB engine: an asyncio client; graphs the test made are deleted."""

import importlib

import pytest

from engines.support import engine_info, unavailable


@pytest.fixture
def falkordb_info():
    """The server's facts ("host", "port", "password") as scripts/engines/falkordb wrote them."""
    return engine_info("falkordb")


@pytest.fixture
async def falkordb_client():
    """`falkordb.asyncio.FalkorDB`; graphs created during the test are deleted afterwards."""
    try:
        falkordb = importlib.import_module("falkordb.asyncio")
        from redis.exceptions import RedisError
    except ImportError:
        unavailable("falkordb", "client library missing: pip install falkordb==1.8.1")
    info = engine_info("falkordb")
    try:
        db = falkordb.FalkorDB(host=info["host"], port=info["port"], password=info["password"])
        before = set(await db.list_graphs())
    except RedisError as exc:
        unavailable("falkordb", f"no answer on {info['host']}:{info['port']}: {exc}")
    try:
        yield db
    finally:
        for name in set(await db.list_graphs()) - before:
            await db.select_graph(name).delete()
        await db.aclose()
