"""Smoke tests of the Redis servers: scripting, conditional writes, passwords."""

import asyncio

import pytest

from engines.support import engine_info, unavailable

try:
    import redis.asyncio as redis
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff
except ImportError:  # reported by the tests (a failure in CI)
    redis = None

RELEASE_IF_OWNER = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
"""


@pytest.mark.engine("redis")
async def test_lua_script_sees_keys_and_arguments(redis_client):
    await redis_client.set("lock:a", "owner-1")
    assert await redis_client.eval(RELEASE_IF_OWNER, 1, "lock:a", "owner-2") == 0
    assert await redis_client.get("lock:a") == b"owner-1"
    assert await redis_client.eval(RELEASE_IF_OWNER, 1, "lock:a", "owner-1") == 1
    assert await redis_client.exists("lock:a") == 0
    # a registered script runs through EVALSHA and reloads itself when missing
    release = redis_client.register_script(RELEASE_IF_OWNER)
    await redis_client.set("lock:b", "me")
    await redis_client.script_flush()
    assert await release(keys=["lock:b"], args=["me"]) == 1


@pytest.mark.engine("redis")
async def test_set_nx_ex_takes_a_free_key_once_and_expires(redis_client):
    assert await redis_client.set("job", "first", nx=True, ex=60) is True
    assert await redis_client.set("job", "second", nx=True, ex=60) is None
    assert await redis_client.get("job") == b"first"
    assert 0 < await redis_client.ttl("job") <= 60
    assert await redis_client.set("short", "x", nx=True, ex=1) is True
    await asyncio.sleep(1.2)
    assert await redis_client.exists("short") == 0
    assert await redis_client.set("short", "y", nx=True, ex=1) is True


@pytest.mark.parametrize(
    "engine",
    [
        pytest.param("redis", marks=pytest.mark.engine("redis")),
        pytest.param("redis-stack", marks=pytest.mark.engine("redis-stack")),
        pytest.param("falkordb", marks=pytest.mark.engine("falkordb")),
    ],
)
@pytest.mark.parametrize("password", [None, "wrong-password"])
async def test_server_refuses_clients_without_its_password(engine, password):
    info = engine_info(engine)
    if redis is None:
        unavailable(engine, "client library missing: pip install redis==8.1.0")
    # redis-py retries connection errors, a refused password among them, with
    # back-off (seconds in all) unless told not to
    client = redis.Redis(
        host=info["host"], port=info["port"], password=password, retry=Retry(NoBackoff(), 0)
    )
    try:
        with pytest.raises(redis.AuthenticationError):
            await client.set("intruder", "1")
    finally:
        await client.aclose()
    client = redis.Redis(host=info["host"], port=info["port"], password=info["password"])
    try:
        assert await client.exists("intruder") == 0
    finally:
        await client.aclose()
