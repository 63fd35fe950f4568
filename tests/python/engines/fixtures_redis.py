"""Fixtures of the Redis engines: asyncio clients of the plain server and of the
server with the search module, each emptied after the test."""

import importlib

import pytest

from engines.support import engine_info, unavailable


def _client_library(engine: str, module: str, install: str):
    try:
        return importlib.import_module(module)
    except ImportError:
        unavailable(engine, f"client library missing: pip install {install}")


async def _connect(engine: str):
    redis = _client_library(engine, "redis.asyncio", "redis==8.1.0")
    info = engine_info(engine)
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    try:
        await client.ping()
    except redis.RedisError as exc:
        await client.aclose()
        unavailable(engine, f"no answer on {info['host']}:{info['port']}: {exc}")
    return client


@pytest.fixture
async def redis_client():
    """`redis.asyncio.Redis` on the plain server; the database is flushed afterwards."""
    client = await _connect("redis")
    try:
        yield client
    finally:
        await client.flushdb()
        await client.aclose()


@pytest.fixture
async def redis_stack_client():
    """`redis.asyncio.Redis` on the server with the search module; every search
    index and key is dropped afterwards."""
    client = await _connect("redis-stack")
    try:
        yield client
    finally:
        for index in await client.execute_command("FT._LIST"):
            await client.ft(index.decode()).dropindex(delete_documents=False)
        await client.flushdb()
        await client.aclose()


@pytest.fixture
async def redis_stack_own():
    """`redis.asyncio.Redis` on the server with the search module for tests that
    make their own uniquely named indexes and keys and remove only those: nothing
    is flushed, so concurrent runs on the shared server never meet."""
    client = await _connect("redis-stack")
    try:
        yield client
    finally:
        await client.aclose()


@pytest.fixture
def redis_cache_facts(worker_id):
    """Connection facts of a database of the plain server kept for the key-value
    cache tests, which own it whole (the cache clears it with FLUSHDB): database
    8 plus the xdist worker's number (of 8), so parallel workers never share one. The
    database is flushed before and after the test."""
    redis = _client_library("redis", "redis", "redis==8.1.0")
    info = engine_info("redis")
    db = 8 + (int(worker_id[2:]) % 8 if worker_id.startswith("gw") else 0)
    facts = {"host": info["host"], "port": info["port"], "password": info["password"], "db": db}
    client = redis.Redis(**facts, decode_responses=True)
    try:
        client.flushdb()
    except redis.RedisError as exc:
        client.close()
        unavailable("redis", f"no answer on {info['host']}:{info['port']}: {exc}")
    try:
        yield facts
    finally:
        client.flushdb()
        client.close()


@pytest.fixture
async def redis_stack_index(redis_stack_own):
    """(URL, index name) on the server with the search module for a store that the
    test (or a worker) builds from its URL; the index name is the test's alone,
    and the index and its "<name>::" keys are dropped afterwards."""
    import uuid

    from redis.exceptions import ResponseError

    info = engine_info("redis-stack")
    name = f"vorn_evict_{uuid.uuid4().hex[:12]}"
    try:
        yield f"redis://:{info['password']}@{info['host']}:{info['port']}/0", name
    finally:
        try:
            await redis_stack_own.ft(name).dropindex(delete_documents=False)
        except ResponseError:
            pass
        keys = [key async for key in redis_stack_own.scan_iter(match=f"{name}::*", count=1000)]
        if keys:
            await redis_stack_own.delete(*keys)


@pytest.fixture
async def redis_vector_cache(redis_stack_own):
    """(URL, cache name, asyncio client) on the server with the search module for a
    vector store on a semantic cache of the test's own name; the cache's index
    and its "<name>:" keys are dropped afterwards."""
    import uuid

    from redis.exceptions import ResponseError

    info = engine_info("redis-stack")
    name = f"vorn_vector_{uuid.uuid4().hex[:12]}"
    try:
        yield f"redis://:{info['password']}@{info['host']}:{info['port']}/0", name, redis_stack_own
    finally:
        try:
            await redis_stack_own.ft(name).dropindex(delete_documents=False)
        except ResponseError:
            pass
        keys = [key async for key in redis_stack_own.scan_iter(match=f"{name}:*", count=1000)]
        if keys:
            await redis_stack_own.delete(*keys)


@pytest.fixture
def redis_vector_cache_sync():
    """(URL, cache name) like `redis_vector_cache`, for tests that run their own
    event loop; cleaned up with a synchronous client."""
    import uuid

    redis = _client_library("redis-stack", "redis", "redis==8.1.0")
    info = engine_info("redis-stack")
    name = f"vorn_vector_{uuid.uuid4().hex[:12]}"
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    try:
        client.ping()
    except redis.RedisError as exc:
        client.close()
        unavailable("redis-stack", f"no answer on {info['host']}:{info['port']}: {exc}")
    try:
        yield f"redis://:{info['password']}@{info['host']}:{info['port']}/0", name
    finally:
        try:
            client.ft(name).dropindex(delete_documents=False)
        except redis.ResponseError:
            pass
        keys = list(client.scan_iter(match=f"{name}:*", count=1000))
        if keys:
            client.delete(*keys)
        client.close()
