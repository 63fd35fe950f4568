"""SemanticKeyMatcher on the Elasticsearch vector data store and the test
node, with a fake embedder placing keys at chosen angles: a near hit, a far
miss, multi-word and capitalised keys stored again (one document each) and
found again after their document went. The matcher's deletes and clear are
delete-by-query requests, which the node lacks: they are checked at request
level and their bodies proven on OpenSearch."""

import hashlib

import pytest

import vorn_datastore.vector_data_store as vector_package
from elastic_vector_support import angle, hnsw_vector, recorded
from engines.search_support import own_index_name
from fake_invokers import FakeEMInvoker
from vorn_datastore.cache.hybrid_cache.key_matcher import SemanticKeyMatcher
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore

NEAR_KEY = "what is the capital of france"  # 29 characters: one edit is within the default ratio
KEYS = {NEAR_KEY: 0, "what is the capital of frances": 3, "banana bread recipe for today": 90,
        "Two Words": 40, "Capitalised Key": 60, "lookup near capital": 2}


def digest(key):
    return hashlib.sha256(key.encode()).hexdigest()


@pytest.fixture
def accepted(monkeypatch):
    """The package names the store the matcher accepts."""
    if not hasattr(vector_package, "ElasticsearchVectorDataStore"):
        monkeypatch.setattr(vector_package, "ElasticsearchVectorDataStore", ElasticsearchVectorDataStore,
                            raising=False)


@pytest.fixture
async def store(elasticsearch_client, accepted):
    name = own_index_name("semantic-keys")
    await elasticsearch_client.indices.create(index=name, mappings={"properties": {
        "text": {"type": "text"}, "vector": hnsw_vector(2), "metadata": {"type": "object"}}})
    embedding = FakeEMInvoker(2, vectors={key: angle(degrees) for key, degrees in KEYS.items()})
    try:
        yield ElasticsearchVectorDataStore(name, embedding=embedding, connection=elasticsearch_client)
    finally:
        await elasticsearch_client.indices.delete(index=name, ignore_unavailable=True)


async def refreshed(store):
    await store.vector_store.client.indices.refresh(index=store.index_name)


async def test_a_near_hit_and_far_misses(store):
    matcher = SemanticKeyMatcher(store)
    await matcher.store(NEAR_KEY)
    await refreshed(store)
    cached = {NEAR_KEY}
    assert await matcher.retrieve("what is the capital of frances", cached) == NEAR_KEY  # nearest, one edit
    assert await matcher.retrieve("banana bread recipe for today", cached) is None  # nearest, but far in text
    assert await matcher.retrieve("lookup near capital", cached) is None  # near in meaning, far in text
    assert await matcher.retrieve("what is the capital of frances", set()) is None  # no longer in the cache


@pytest.mark.parametrize("key", ["Two Words", "Capitalised Key"])
async def test_keys_stored_again_keep_one_document_and_come_back_after_their_document_went(store, key):
    matcher = SemanticKeyMatcher(store)
    await matcher.store(key)
    await matcher.store(key)
    await refreshed(store)
    assert await store.get_size() == 1
    [found] = await store.query_by_field({})
    assert (found.id, found.content) == (digest(key), key)
    assert await matcher.retrieve(key, {key}) == key
    await store.delete_chunks_by_ids(digest(key))  # the document the matcher's delete selects
    await refreshed(store)
    assert await matcher.retrieve(key, {key}) is None
    await matcher.store(key)
    await refreshed(store)
    assert await matcher.retrieve(key, {key}) == key


# --- deletes and clear (request level) -----------------------------------------------------------------------


async def matcher_requests(operation):
    def make(client):
        return SemanticKeyMatcher(ElasticsearchVectorDataStore("vorn-recorded", connection=client))

    requests = await recorded(make, operation)
    assert all((method, path) == ("POST", "/vorn-recorded/_delete_by_query") for method, path, _, _ in requests)
    return [body for _, _, _, body in requests]


async def test_delete_and_clear_requests(accepted):
    async def run(matcher):
        await matcher.delete("Two Words")
        await matcher.delete(["Two Words", "Capitalised Key"])
        await matcher.clear()

    bodies = await matcher_requests(run)
    assert bodies == [{"query": {"ids": {"values": [digest("Two Words")]}}},
                      {"query": {"ids": {"values": [digest("Two Words"), digest("Capitalised Key")]}}},
                      {"query": {"match_all": {}}}]


@pytest.mark.parametrize("keys, left", [(["Two Words"], ["Capitalised Key", "two"]),
                                        (["Two Words", "Capitalised Key"], ["two"]),
                                        (None, [])])
async def test_delete_and_clear_bodies_remove_exactly_their_keys_on_opensearch(opensearch_client, accepted, keys,
                                                                               left):
    async def run(matcher):
        await (matcher.clear() if keys is None else matcher.delete(keys))

    [body] = await matcher_requests(run)
    index = own_index_name("semantic-delete")
    try:
        for key in ["Two Words", "Capitalised Key", "two"]:  # "two": a token of a deleted key, kept
            await opensearch_client.index(index=index, id=digest(key), body={"text": key, "metadata": {}})
        await opensearch_client.indices.refresh(index=index)
        await opensearch_client.delete_by_query(index=index, body=body, refresh=True)
        hits = await opensearch_client.search(index=index, body={"query": {"match_all": {}}})
        assert sorted(h["_source"]["text"] for h in hits["hits"]["hits"]) == left
    finally:
        await opensearch_client.indices.delete(index=index, ignore_unavailable=True)
