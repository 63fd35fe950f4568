"""One row per store type: `build_data_store` makes a working store from plain
data, and a chunk or file round-trips through it on the type's engine (vector
and hybrid search where the store offers them). Every row names its own
index, collection, bucket or directory."""

import pytest
from vorn_core.schema import Chunk

from engines.chroma_support import SETTINGS, prepare_collection, unique_name
from engines.search_support import own_index_name
from engines.support import engine_info
from vorn_datastore import build_data_store
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.encryptor import AESGCMEncryptor

HASHING = {"em_invoker_config": {"model_id": "local/hashing-16"}}
CHUNKS = [Chunk(id="a", content="red fox jumps", metadata={"kind": "animal"}),
          Chunk(id="b", content="blue whale sings", metadata={"kind": "animal"}),
          Chunk(id="c", content="green tea brews", metadata={"kind": "drink"})]


async def round_trip_fulltext(store):
    await store.fulltext.create([c.model_copy(deep=True) for c in CHUNKS])
    found = await store.fulltext.retrieve(filters=F.eq("metadata.kind", "drink"))
    assert [(c.id, c.content) for c in found] == [("c", "green tea brews")]


async def round_trip_vector(store):
    await store.vector.create([c.model_copy(deep=True) for c in CHUNKS])
    found = await store.vector.retrieve("blue whale sings", options=QueryOptions(limit=1))
    assert [(c.id, c.content) for c in found] == [("b", "blue whale sings")]


async def test_in_memory():
    store = build_data_store("in-memory", config={"capabilities": ["fulltext", "vector"], "vector": HASHING})
    await round_trip_fulltext(store)
    await round_trip_vector(store)


async def test_file_system(tmp_path):
    store = build_data_store(f"file-system/{tmp_path}/files")
    await store.file.create("notes/a.txt", "hello")
    assert await store.file.retrieve("notes/a.txt") == "hello"
    assert (tmp_path / "files").is_dir()
    with pytest.raises(NotImplementedError):
        build_data_store(f"file-system/{tmp_path}/encrypted", config={
            "encryption": {"encryptor": AESGCMEncryptor(b"k" * 32), "fields": ["content"]}})


async def test_object_storage(minio_client, minio_bucket_name):
    info = engine_info("minio")
    store = build_data_store(
        f"object-storage/{minio_bucket_name}", {"access_key": info["access_key"], "secret_key": info["secret_key"]},
        {"connection": {"endpoint_url": f"http://{info['endpoint']}", "region": info["region"], "create_bucket": True}})
    await store.file.create("reports/q1.json", {"total": 3})
    assert await store.file.retrieve("reports/q1.json") == {"total": 3}
    assert minio_client.bucket_exists(minio_bucket_name)


async def test_chroma(chroma_http_client, chroma_info):
    name = unique_name("test")
    # made with the tests' embedding function: Chroma's default one downloads a model
    prepare_collection(chroma_http_client, name)
    store = build_data_store(
        f"chroma/{name}", {"headers": {chroma_info["header"]: chroma_info["token"]}},
        {"connection": {"client_type": "http", "host": chroma_info["host"], "port": chroma_info["port"],
                        "client_settings": dict(SETTINGS)},
         "capabilities": ["fulltext", "vector"], "vector": {"em_invoker_config": {"model_id": "local/hashing-8"}}})
    await round_trip_fulltext(store)
    await store.fulltext.clear()
    await round_trip_vector(store)


def search_connection(engine):
    info = engine_info(engine)
    credentials = {"username": info["user"], "password": info["password"]} if info.get("user") else None
    return credentials, {"url": info["url"]}


HYBRID = {"config": [{"search_type": "fulltext", "field": "text"}, {"search_type": "vector", "field": "vector"}]}


async def elasticsearch_like_round_trips(engine):
    credentials, connection = search_connection(engine)
    text = build_data_store(f"{engine}/{own_index_name('factory')}", credentials, {"connection": connection})
    vector = build_data_store(f"{engine}/{own_index_name('factory-vec')}", credentials, {
        "connection": connection, "capabilities": ["vector", "hybrid"], "vector": HASHING, "hybrid": HYBRID})
    try:
        await round_trip_fulltext(text)
        await round_trip_vector(vector)
        found = await vector.hybrid.retrieve("green tea", options=QueryOptions(limit=1))
        assert [c.id for c in found] == ["c"]
    finally:
        await text.close()
        await vector.close()


async def test_milvus(milvus_client, milvus_info, milvus_collection_name):
    name = milvus_collection_name
    store = build_data_store(f"milvus/{name}", milvus_info["token"], {
        "connection": {"uri": milvus_info["uri"]}, "capabilities": ["fulltext", "vector"],
        "vector": {**HASHING, "collection_name": f"{name}_vec", "dimension": 16, "distance_metric": "COSINE"}})
    await round_trip_fulltext(store)
    await round_trip_vector(store)


async def test_elasticsearch(elasticsearch_client):  # the fixture removes the indices made here
    await elasticsearch_like_round_trips("elasticsearch")


async def test_opensearch(opensearch_client):
    await elasticsearch_like_round_trips("opensearch")


async def test_redis(redis_stack_own):
    from conformance.adapters import drop_redis_index

    name = f"vorn_factory_{own_index_name('redis').rsplit('-', 1)[1]}"
    store = build_data_store(f"redis/{name}", engine_info("redis-stack")["url"],
                             {"capabilities": ["fulltext", "vector"], "vector": HASHING})
    try:
        await round_trip_fulltext(store)
        await round_trip_vector(store)
    finally:
        await drop_redis_index(redis_stack_own, name)
        await store.close()
