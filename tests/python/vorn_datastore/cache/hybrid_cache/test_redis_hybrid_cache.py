"""The Redis key-value cache on the running server, in a database of the tests'
own: JSON round trips, expiry kept by the server, listing through KEYS and
TTL, commands awaited on the loop, and errors that are logged and raised
(writes) or logged misses (reads)."""

import asyncio
import logging

import pytest
import redis
import redis.asyncio
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff

from vorn_datastore.cache.hybrid_cache import RedisHybridCache
from vorn_datastore.cache.hybrid_cache.key_matcher import FuzzyKeyMatcher

pytestmark = pytest.mark.engine("redis")


@pytest.fixture
def raw(redis_cache_facts):
    client = redis.Redis(**redis_cache_facts, decode_responses=True)
    yield client
    client.close()


def make_cache(facts, **kwargs):
    return RedisHybridCache(facts["host"], facts["port"], facts["password"], db=facts["db"], **kwargs)


@pytest.mark.parametrize(
    "value",
    ["text", "42", "", 42, 0, -7, 2.5, True, False, None, [1, "a", None], {"a": {"b": [1, 2]}, "n": None}],
    ids=repr,
)
async def test_values_round_trip(redis_cache_facts, value):
    cache = make_cache(redis_cache_facts)
    await cache.store("k", value)
    got = await cache.retrieve("k")
    assert got == value and type(got) is type(value)


async def test_none_is_a_hit_for_the_decorator(redis_cache_facts):
    cache = make_cache(redis_cache_facts)
    calls = []

    @cache.cache(ttl="2h")
    def nothing(x):
        calls.append(x)

    assert await nothing(1) is None and await nothing(1) is None
    assert calls == [1]


async def test_plain_text_written_by_another_program_comes_back_as_is(redis_cache_facts, raw):
    raw.set("legacy", "plain words")
    cache = make_cache(redis_cache_facts)
    assert await cache.retrieve("legacy") == "plain words"
    assert await cache.retrieve_all_keys() == {"legacy"}


@pytest.mark.parametrize(("ttl", "server_ttl"), [(None, -1), (0, -1), (60, 60), ("2h", 7200)])
async def test_expiry_is_kept_by_the_server(redis_cache_facts, raw, ttl, server_ttl):
    cache = make_cache(redis_cache_facts)
    await cache.store("k", "v", ttl)
    assert server_ttl - 1 <= raw.ttl("k") <= server_ttl
    await cache.store("k", "w")  # SET without expiry clears an earlier one
    assert raw.ttl("k") == -1


async def test_expired_and_missing_keys_go_through_the_public_delete(redis_cache_facts, raw):
    class Forgetting(FuzzyKeyMatcher):
        deleted = []

        async def delete(self, key):
            self.deleted.append(key)

    cache = make_cache(redis_cache_facts, key_matcher=Forgetting())
    await cache.store("short", 1, ttl=60)
    await cache.store("kept", 2)
    raw.pexpire("short", 1)  # let the server expire it now
    while raw.exists("short"):
        pass
    assert await cache.retrieve_all_keys() == {"kept"}
    assert await cache._retrieve("short") is None
    assert Forgetting.deleted == ["short"]
    assert await cache._retrieve("never stored") is None
    assert Forgetting.deleted == ["short", "never stored"]


async def test_listing_and_fuzzy_match(redis_cache_facts):
    cache = make_cache(redis_cache_facts, key_matcher=FuzzyKeyMatcher())
    await cache.store("what is the capital of france", "Paris")
    await cache.store("another question entirely", 1)
    assert await cache.retrieve_all_keys() == {"what is the capital of france", "another question entirely"}
    assert await cache.retrieve("what is the capital of frances") == "Paris"


@pytest.mark.parametrize(("deleted", "left"), [("a", {"b", "c"}), (["a", "c"], {"b"}), ([], {"a", "b", "c"})])
async def test_delete_key_or_list(redis_cache_facts, raw, deleted, left):
    cache = make_cache(redis_cache_facts)
    for key in "abc":
        await cache.store(key, key)
    await cache.delete(deleted)
    assert set(raw.keys("*")) == left


async def test_clear_empties_the_database(redis_cache_facts, raw):
    raw.set("foreign", "x")
    cache = make_cache(redis_cache_facts)
    await cache.store("k", 1)
    await cache.clear()
    assert raw.keys("*") == []


async def test_unstorable_value_is_logged_and_raised(redis_cache_facts, raw, caplog):
    cache = make_cache(redis_cache_facts)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(TypeError):
            await cache.store("k", {1, 2})
    assert raw.keys("*") == []
    assert any("Failed to store key 'k'" in m for m in caplog.messages)


async def test_wrong_password_raises_on_writes_and_misses_on_reads(redis_cache_facts, caplog):
    facts = dict(redis_cache_facts, password="not the password")
    cache = make_cache(facts)  # nothing is sent yet
    # The client retries a refused connection with back-off by default; once is
    # enough to see what the cache does with the error.
    cache.client.set_retry(Retry(NoBackoff(), 0))
    with caplog.at_level(logging.ERROR):
        with pytest.raises(redis.AuthenticationError):
            await cache.store("k", 1)
        with pytest.raises(redis.AuthenticationError):
            await cache.delete("k")
        with pytest.raises(redis.AuthenticationError):
            await cache._clear()
        assert await cache.retrieve("k") is None
        assert await cache.retrieve_all_keys() == set()
    text = "\n".join(caplog.messages)
    for line in ("Failed to store key 'k'", "Failed to delete key 'k'", "Failed to clear the database",
                 "Failed to read key 'k'", "Failed to list keys"):
        assert line in text


async def test_commands_are_awaited_so_other_tasks_run_meanwhile(redis_cache_facts):
    """Each command suspends the caller (the client is asynchronous): a task
    started after 50 concurrent hits runs before they end, and every hit
    answers."""
    cache = make_cache(redis_cache_facts)
    await cache.store("k", {"v": 1})
    order = []

    async def hits():
        got = await asyncio.gather(*(cache.retrieve("k") for _ in range(50)))
        order.append("hits")
        return got

    async def other():
        order.append("other")

    got, _ = await asyncio.gather(asyncio.create_task(hits()), asyncio.create_task(other()))
    assert got == [{"v": 1}] * 50 and order == ["other", "hits"]
    assert isinstance(cache.client, redis.asyncio.Redis)
