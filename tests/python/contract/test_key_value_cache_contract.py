"""The contract every key-value cache keeps, run alike on the in-memory cache,
the file-system cache, the Redis cache (the running server) and the
object-storage cache (the running MinIO server): values round-trip and
overwrite, missing keys are misses, delete and clear remove, entries expire,
and a key a cache cannot hold is refused without touching another entry."""

import asyncio

import pytest

from vorn_datastore.cache.hybrid_cache import (
    FileSystemHybridCache,
    InMemoryHybridCache,
    ObjectStorageHybridCache,
    RedisHybridCache,
)


def in_memory(request, tmp_path):
    return InMemoryHybridCache()


def file_system(request, tmp_path):
    return FileSystemHybridCache(str(tmp_path / "cache"))


def redis(request, tmp_path):
    facts = request.getfixturevalue("redis_cache_facts")
    return RedisHybridCache(facts["host"], facts["port"], facts["password"], db=facts["db"])


def object_storage(request, tmp_path):
    info = request.getfixturevalue("minio_info")
    bucket = request.getfixturevalue("minio_bucket_name")
    request.getfixturevalue("minio_client")  # removes the bucket afterwards
    endpoint = f"{'https' if info['secure'] else 'http'}://{info['endpoint']}"
    return ObjectStorageHybridCache(endpoint, info["access_key"], info["secret_key"], bucket,
                                    region=info["region"], create_bucket=True)


@pytest.fixture(params=[
    pytest.param(in_memory, id="in_memory"),
    pytest.param(file_system, id="file_system"),
    pytest.param(redis, id="redis", marks=pytest.mark.engine("redis")),
    pytest.param(object_storage, id="object_storage", marks=pytest.mark.engine("minio")),
])
def kv(request, tmp_path):
    return request.param(request, tmp_path)


VALUES = [
    ("text", "héllo 🌍"),
    ("empty text", ""),
    ("number", 42),
    ("zero", 0),
    ("float", 2.5),
    ("bool", False),
    ("list", [1, "two", [3, None]]),
    ("mapping", {"b": [1, 2.5, None, True], "a": {"nested": "x"}}),
]

# Keys that look like another key's file or object, a path, or hold a NUL:
# each is its own entry or refused, never another key's.
TRICKY_KEYS = ["victim.json.gz\x00x", "victim\x00", "temp_victim", "victim.json", "_metadata/victim",
               "../victim", "./victim", "victim "]


class TestKeyValueCacheContract:
    @pytest.mark.parametrize("name,value", VALUES, ids=[v[0] for v in VALUES])
    async def test_a_value_round_trips(self, kv, name, value):
        await kv.store("k", value)
        got = await kv.retrieve("k")
        assert got == value and type(got) is type(value)
        assert await kv.retrieve_all_keys() == {"k"}

    async def test_a_missing_key_is_a_miss(self, kv):
        await kv.store("present", 1)
        assert await kv.retrieve("absent") is None
        assert await kv.retrieve("presen") is None  # the default matcher is exact

    async def test_a_second_store_overwrites(self, kv):
        await kv.store("k", "old", 60)
        await kv.store("k", {"new": True})
        assert await kv.retrieve("k") == {"new": True}
        assert await kv.retrieve_all_keys() == {"k"}

    async def test_delete_removes_one_key_or_each_of_a_list(self, kv):
        for key in ("a", "b", "c", "d"):
            await kv.store(key, key.upper())
        await kv.delete("a")
        await kv.delete(["b", "c"])
        assert [await kv.retrieve(k) for k in "abcd"] == [None, None, None, "D"]
        assert await kv.retrieve_all_keys() == {"d"}
        await kv.delete(["never stored"])  # nothing to remove is no error
        assert await kv.retrieve("d") == "D"

    async def test_clear_removes_every_entry(self, kv):
        for key in ("a", "b"):
            await kv.store(key, 1, 60)
        await kv.clear()
        assert await kv.retrieve_all_keys() == set()
        assert await kv.retrieve("a") is None
        await kv.store("after", 2)  # the cache works on after a clear
        assert await kv.retrieve("after") == 2

    async def test_entries_expire_and_leave_the_listing(self, kv):
        await kv.store("short", "gone soon", ttl=1)
        await kv.store("long", "stays", ttl="1h")
        await kv.store("forever", "stays")
        assert await kv.retrieve("short") == "gone soon"
        await asyncio.sleep(2.1)
        assert await kv.retrieve("short") is None
        assert await kv.retrieve_all_keys() == {"long", "forever"}
        assert await kv.retrieve("long") == "stays"

    async def test_the_decorator_serves_a_second_call_from_the_cache(self, kv):
        calls = []

        @kv.cache(ttl=60)
        def double(x):
            calls.append(x)
            return x * 2

        assert [await double(2), await double(2), await double(3)] == [4, 4, 6]
        assert calls == [2, 3]

    @pytest.mark.parametrize("key", TRICKY_KEYS, ids=repr)
    async def test_a_tricky_key_is_its_own_entry_or_refused(self, kv, key):
        await kv.store("victim", "mine", 60)
        try:
            await kv.store(key, "other")
        except (ValueError, OSError) as refused:
            stored = False
            assert str(refused)
        else:
            stored = True
        assert await kv.retrieve("victim") == "mine"
        if stored:
            assert await kv.retrieve(key) == "other"
            await kv.delete(key)
            assert await kv.retrieve(key) is None
        assert await kv.retrieve("victim") == "mine"
        assert "victim" in await kv.retrieve_all_keys()
