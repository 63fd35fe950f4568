"""The key-value cache in an S3-compatible store, against the running server:
object names, the one bucket check under concurrent first calls, clean-up of
a failed write, expired / broken / other-format records, a clear that stays
inside its namespace, refused removals raised, and payloads decoded only in
the cache's own format."""

import asyncio
import gzip
import io
import json
import pickle
import time

import pytest

from vorn_datastore.cache.hybrid_cache import ObjectStorageHybridCache


def endpoint(info):
    return f"{'https' if info['secure'] else 'http'}://{info['endpoint']}"


@pytest.fixture
def make_cache(minio_info, minio_client, minio_bucket_name):
    def make(**kwargs):
        kwargs.setdefault("create_bucket", True)
        return ObjectStorageHybridCache(endpoint(minio_info), minio_info["access_key"], minio_info["secret_key"],
                                        minio_bucket_name, region=minio_info["region"], **kwargs)
    return make


def names(client, bucket):
    return sorted(o.object_name for o in client.list_objects(bucket, recursive=True))


def put(client, bucket, name, data):
    client.put_object(bucket, name, io.BytesIO(data), len(data))


@pytest.mark.parametrize("prefix,fmt,key,payload,metadata", [
    ("", "json", "abc", "1.0.0/abc.json.gz", "1.0.0/_metadata/abc.json"),
    ("/team/cache/", "json", "abc", "team/cache/1.0.0/abc.json.gz", "team/cache/1.0.0/_metadata/abc.json"),
    ("cache", "pickle", "a/b", "cache/1.0.0/a/b.pkl.gz", "cache/1.0.0/_metadata/a/b.json"),
    ("", "json", "report.json", "1.0.0/report.json.json.gz", "1.0.0/_metadata/report.json.json"),
])
async def test_object_names_and_round_trip(make_cache, minio_client, minio_bucket_name, prefix, fmt, key, payload,
                                           metadata):
    cache = make_cache(object_prefix=prefix, serialization_format=fmt)
    value = {"a": [1, "é"], "b": None}
    await cache.store(key, value)
    assert names(minio_client, minio_bucket_name) == sorted([payload, metadata])
    assert cache._get_key_from_metadata_object_name(metadata) == key
    assert await cache.retrieve(key) == value
    assert await cache.retrieve_all_keys() == {key}
    record = minio_client.get_object(minio_bucket_name, metadata).read()
    assert record == json.dumps({"expire_time": None, "serialization_format": fmt}).encode()


async def test_the_bucket_is_checked_once_under_concurrent_first_calls(make_cache, monkeypatch):
    cache = make_cache()
    calls = []
    real = type(cache)._initialize_bucket

    def counting(self):
        calls.append(1)
        time.sleep(0.05)  # hold the lock while the other callers queue up
        return real(self)

    monkeypatch.setattr(type(cache), "_initialize_bucket", counting)
    await asyncio.gather(*(cache.retrieve(f"k{i}") for i in range(10)))
    assert calls == [1]


async def test_missing_bucket_without_create(make_cache, minio_client, minio_bucket_name):
    cache = make_cache(create_bucket=False)
    with pytest.raises(RuntimeError, match=f"^Failed to initialize object storage cache bucket '{minio_bucket_name}'$"):
        await cache.store("k", 1)
    minio_client.make_bucket(minio_bucket_name)
    await cache.store("k", 1)
    assert await cache.retrieve("k") == 1


async def test_a_failed_metadata_put_removes_both_objects(make_cache, minio_info, minio_client, minio_bucket_name):
    await make_cache().store("k", "old")
    # this user may not write under "_metadata/": the record put is refused
    denied = ObjectStorageHybridCache(endpoint(minio_info), minio_info["denied_access_key"],
                                      minio_info["denied_secret_key"], minio_bucket_name,
                                      region=minio_info["region"])
    with pytest.raises(Exception, match="AccessDenied"):
        await denied.store("k", "new")
    assert names(minio_client, minio_bucket_name) == []


async def test_expired_broken_and_other_format_records(make_cache, minio_client, minio_bucket_name):
    cache = make_cache()
    await cache.store("live", 1)
    await cache.store("expired", 2, ttl=1)
    meta = "1.0.0/_metadata/"
    put(minio_client, minio_bucket_name, meta + "expired.json",
        json.dumps({"expire_time": time.time() - 1, "serialization_format": "json"}).encode())
    for key, body in [("array", b"[1, 2]"), ("text", b"not json"), ("string_expiry", b'{"expire_time": "soon"}')]:
        put(minio_client, minio_bucket_name, f"1.0.0/{key}.json.gz", gzip.compress(b"1"))
        put(minio_client, minio_bucket_name, meta + key + ".json", body)
    await cache.store("z_after", 3)
    # a broken record is no reason to stop: the keys after it are listed
    assert await cache.retrieve_all_keys() == {"live", "z_after"}
    left = names(minio_client, minio_bucket_name)
    assert not [n for n in left if "expired" in n]
    assert not [n for n in left if n.startswith(meta) and ("array" in n or "text" in n or "string_expiry" in n)]
    assert await cache.retrieve("expired") is None



@pytest.mark.parametrize("foreign", ["1.0.0/_metadata.json", "1.0.0/_metadata_old/k.json", "1.0.0/_metadataX.json"])
async def test_the_key_scan_lists_only_the_metadata_directory(make_cache, minio_client, minio_bucket_name, foreign):
    cache = make_cache()
    await cache.store("k", 1)
    put(minio_client, minio_bucket_name, foreign, b"not a record of this cache")
    assert await cache.retrieve_all_keys() == {"k"}
    assert foreign in names(minio_client, minio_bucket_name)

async def test_a_pickle_hint_under_a_json_cache_is_a_miss(make_cache, minio_client, minio_bucket_name):
    cache = make_cache()
    assert await cache.retrieve_all_keys() == set()  # makes the bucket

    class Boom:
        def __reduce__(self):
            return (exec, ("raise SystemExit('unpickled')",))

    put(minio_client, minio_bucket_name, "1.0.0/evil.json.gz", gzip.compress(pickle.dumps(Boom())))
    put(minio_client, minio_bucket_name, "1.0.0/_metadata/evil.json",
        b'{"expire_time": null, "serialization_format": "pickle"}')
    assert await cache.retrieve("evil") is None
    pickled = make_cache(serialization_format="pickle")
    await pickled.store("s", {1, 2})
    assert await pickled.retrieve("s") == {1, 2}
    assert await cache.retrieve("s") is None  # other extension, other format


async def test_clear_stays_inside_its_prefix_and_version(make_cache, minio_client, minio_bucket_name):
    mine = make_cache(object_prefix="p", cache_version="1.0")
    other_version = make_cache(object_prefix="p", cache_version="1.0.0")
    other_prefix = make_cache(cache_version="1.0")
    for cache in (mine, other_version, other_prefix):
        await cache.store("k", 1)
    put(minio_client, minio_bucket_name, "p/1.0/foreign.bin", b"x")
    await mine.clear()
    assert names(minio_client, minio_bucket_name) == sorted([
        "1.0/k.json.gz", "1.0/_metadata/k.json", "p/1.0.0/k.json.gz", "p/1.0.0/_metadata/k.json"])


async def test_delete_of_missing_keys_succeeds(make_cache):
    cache = make_cache()
    await cache.store("a", 1)
    await cache.delete(["a", "never"])
    assert await cache.retrieve("a") is None


async def test_refused_removals_are_raised_after_the_others_ran(make_cache, minio_client, minio_bucket_name):
    cache = make_cache()
    await cache.store("k", 1)
    for name in names(minio_client, minio_bucket_name):
        minio_client.remove_object(minio_bucket_name, name)
    minio_client.remove_bucket(minio_bucket_name)  # every removal is now refused (no such bucket)
    with pytest.raises(Exception) as raised:
        await cache.delete(["k", "j"])
    message = str(raised.value)
    assert message.startswith("Failed to delete cache data for: [{'key': 'k', 'object_name': '1.0.0/k.json.gz'")
    assert message.count("NoSuchBucket") == 4  # both objects of both keys were tried


async def test_removals_the_server_refuses_are_raised_and_the_entry_stays(make_cache, minio_info, minio_client,
                                                                         minio_bucket_name):
    await make_cache().store("k", "kept")
    # this user may do anything but remove objects
    nodelete = ObjectStorageHybridCache(endpoint(minio_info), minio_info["nodelete_access_key"],
                                        minio_info["nodelete_secret_key"], minio_bucket_name,
                                        region=minio_info["region"])
    for remove in (lambda: nodelete.delete("k"), nodelete.clear):
        with pytest.raises(Exception, match="AccessDenied") as raised:
            await remove()
        assert "Failed to" in str(raised.value)
        assert names(minio_client, minio_bucket_name) == ["1.0.0/_metadata/k.json", "1.0.0/k.json.gz"]
        assert await nodelete.retrieve("k") == "kept"


@pytest.mark.parametrize("url,message", [
    ("", "Invalid endpoint_url: endpoint_url cannot be empty"),
    ("localhost:9000", "Invalid endpoint_url: localhost:9000"),
    ("ftp://host", "Invalid endpoint_url: ftp://host"),
])
def test_bad_endpoints_are_refused(url, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ObjectStorageHybridCache(url, "a", "s", "b")


@pytest.mark.parametrize("url,host,secure", [
    ("http://[::1]:9000", "[::1]:9000", False),
    ("HTTPS://Example.com/path", "example.com", True),
    ("http://127.0.0.1:9000", "127.0.0.1:9000", False),
])
def test_client_endpoint(url, host, secure):
    client = ObjectStorageHybridCache(url, "a", "s", "b")._create_minio_client()
    assert client._base_url.host == host and client._base_url.is_https == secure
