"""VectorCache on the Elasticsearch vector store: the three lookups (a long
key, fuzzy with and without a filter, the semantic threshold), expiry under
the in-process eviction manager, the size-bounded deletions on the node, and
deletion by key and clear without delete-by-query (the node lacks it)."""

import asyncio
import datetime
import logging

import pytest
from elasticsearch import AsyncElasticsearch
from vorn_core.schema import Chunk

from elastic_vector_support import SEARCH_HITS, node_answers, recorded
from elasticsearch_vectors import es_stores, exact_vectors_mapping, placed, refreshed
from engines.search_support import own_index_name
from vorn_datastore.cache.vector_cache.eviction_manager import AsyncIOEvictionManager
from vorn_datastore.cache.vector_cache.eviction_strategy import TTLEvictionStrategy
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore


@pytest.fixture
async def make_store(elasticsearch_client):
    async with es_stores(elasticsearch_client) as make:
        yield make


async def keys_left(store):
    await refreshed(store)
    response = await store.vector_store.client.search(index=store.index_name, size=100,
                                                      query={"match_all": {}})
    return sorted(h["_source"]["text"] for h in response["hits"]["hits"])


def at(minute, second=0):
    return datetime.datetime(2026, 1, 1, 12, minute, second).isoformat()


async def entry(store, key, **metadata):
    """A cache entry written as store_cache writes one, with chosen reserved members."""
    metadata = {"original_key": key, "cache_value": f"v-{key}", "cache_created": at(0), **metadata}
    await store._store_cache(key, metadata["cache_value"], metadata)


# --- metadata filter ----------------------------------------------------------------------------------------


async def test_metadata_filter_clauses():
    client = AsyncElasticsearch("http://127.0.0.1:9")
    store = ElasticsearchVectorDataStore("idx", connection=client)
    try:
        assert await store._create_metadata_filter(None) is None
        assert await store._create_metadata_filter({}) is None
        clauses = await store._create_metadata_filter({"tags": ["a", "b"], "colour": "red", "n": 2, "on": True})
        assert clauses == [{"terms": {"metadata.tags": ["a", "b"]}}, {"term": {"metadata.colour.keyword": "red"}},
                           {"term": {"metadata.n": 2}}, {"term": {"metadata.on": True}}]
        for bad in (0, -1):
            with pytest.raises(ValueError, match="^Number of entries must be greater than 0.$"):
                await store.delete_least_frequently_used_entries(bad)
            with pytest.raises(ValueError, match="^Number of entries must be greater than 0.$"):
                await store.delete_least_recently_used_entries(bad)
    finally:
        await client.close()


# --- lookups ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("index_first", [False, True], ids=["index-made-by-the-first-entry", "index-there-before"])
async def test_an_exact_hit_for_a_long_key(make_store, index_first):
    store = await make_store()
    if index_first:  # an index whose original_key got the dynamic mapping (256 characters) before
        await store.add_chunks([Chunk(id="c", content="chunk", metadata={"original_key": "short"})])
    cache = store.as_cache()
    long_key, other = "k" * 300, "k" * 299 + "x"
    await cache.store(long_key, '"long"')
    await cache.store(other, '"other"')
    await cache.store("short", '{"a": 1}', metadata={"colour": "red"})
    await refreshed(store)
    assert await cache.retrieve(long_key, "exact") == "long"
    assert await cache.retrieve(other, "exact") == "other"
    assert await cache.retrieve("short", "exact", {"metadata": {"colour": "red"}}) == {"a": 1}
    assert await cache.retrieve("short", "exact", {"metadata": {"colour": "blue"}}) is None
    assert await cache.retrieve("k" * 301, "exact") is None


async def test_an_index_mapping_the_key_otherwise_keeps_its_mapping_and_takes_entries(make_store):
    mapping = {"properties": {"metadata": {"properties": {"original_key": {"type": "keyword"}}}}}
    store = await make_store(mapping=mapping)
    cache = store.as_cache()
    await cache.store("k", '"v"')
    await refreshed(store)
    mapped = await store.vector_store.client.indices.get_mapping(index=store.index_name)
    assert mapped[store.index_name]["mappings"]["properties"]["metadata"]["properties"]["original_key"] == {
        "type": "keyword"}
    assert await store.get_size() == 1


async def test_fuzzy_lookups_with_and_without_a_filter(make_store):
    store = await make_store()
    cache = store.as_cache(matching_strategy="fuzzy")
    await cache.store("apple pie", '"pie"', metadata={"tag": "t"})
    await cache.store("banana bread", '"bread"', metadata={"tag": "t"})
    await refreshed(store)
    cases = [("aple pie", None, "pie"), ("bananna bread", None, "bread"), ("zzzz qqqq", None, None),
             ("aple pie", {"tag": "t"}, "pie"),
             ("zzzz qqqq", {"tag": "t"}, None),  # a far key is not served, filter or not
             ("aple pie", {"tag": "u"}, None)]
    for key, metadata, expected in cases:
        config = {"metadata": metadata} if metadata else None
        assert await cache.retrieve(key, "fuzzy", config) == expected, (key, metadata)
    assert await cache.retrieve("appl pi", "fuzzy", {"max_distance": 0}) is None  # no analysed token matches


async def test_semantic_lookups_at_and_below_the_threshold(make_store):
    store = await make_store(placed(capital=0, near=60, far=120, chunk=100), mapping=exact_vectors_mapping())
    cache = store.as_cache(matching_strategy="semantic")
    await cache.store("capital", '"Paris"', metadata={"lang": "fr"})
    await refreshed(store)
    score = (await store.query("near", top_k=1))[0].score  # 0.75 by the angle
    assert score == pytest.approx(0.75, abs=1e-6)
    assert await cache.retrieve("near", "semantic", {"min_similarity": score}) == "Paris"
    assert await cache.retrieve("near", "semantic", {"min_similarity": score + 1e-6}) is None
    assert await cache.retrieve("far", "semantic") is None  # 0.25 against the default 0.8
    assert await cache.retrieve("near", "semantic", {"min_similarity": 0.5, "metadata": {"lang": "fr"}}) == "Paris"
    assert await cache.retrieve("near", "semantic", {"min_similarity": 0.5, "metadata": {"lang": "de"}}) is None
    # the nearest document is a chunk, not an entry: nothing is served
    await store.add_chunks([Chunk(id="c", content="chunk")])
    await refreshed(store)
    assert await cache.retrieve("far", "semantic", {"min_similarity": 0.0}) is None


async def test_a_lookup_on_a_missing_index_is_the_engines_error(make_store):
    from elasticsearch import NotFoundError

    store = await make_store()
    with pytest.raises(NotFoundError):
        await store.exact_match("k")


# --- deletions on the node ---------------------------------------------------------------------------------------


async def test_the_ttl_strategy_under_the_in_process_manager_removes_exactly_the_expired(make_store, caplog):
    store = await make_store()
    strategy = TTLEvictionStrategy(ttl=3600)
    manager = AsyncIOEvictionManager(store, strategy, check_interval=3600)
    cache = store.as_cache(eviction_manager=manager)
    past = (datetime.datetime.now() - datetime.timedelta(minutes=5)).isoformat()
    await cache.store("gone-1", '"1"', metadata={"expire_at": past})
    await cache.store("gone-2", '"2"', metadata={"expire_at": past})
    await cache.store("kept", '"3"')  # expires in an hour
    await store.store_cache("no-expiry", '"4"')
    await refreshed(store)
    with caplog.at_level(logging.INFO, logger="AsyncIOEvictionManager"):
        manager.start()  # one pass, then a wait of an hour
        for _ in range(500):
            if "Waiting for next eviction iteration" in caplog.text:
                break
            await asyncio.sleep(0.01)
        await manager.close()
    assert "Error in eviction manager task" not in caplog.text
    assert await keys_left(store) == ["kept", "no-expiry"]


async def test_expiry_is_strictly_before_now_and_bounded_by_max_size(make_store):
    store = await make_store()
    for key, minute in [("a", 1), ("b", 2), ("c", 3), ("at-now", 10), ("later", 20)]:
        await entry(store, key, expire_at=at(minute))
    await refreshed(store)
    await store.delete_expired_entries(datetime.datetime(2026, 1, 1, 12, 10), max_size=2)
    left = await keys_left(store)
    assert len(left) == 3 and {"at-now", "later"} <= set(left)
    await store.delete_expired_entries(datetime.datetime(2026, 1, 1, 12, 10))
    assert await keys_left(store) == ["at-now", "later"]


@pytest.mark.parametrize("operation, member, values", [
    ("delete_least_frequently_used_entries", "access_count", [5, 1, 1, 2, 1]),
    ("delete_least_recently_used_entries", "last_used_at", [at(9), at(1), at(1), at(2), at(1)]),
])
async def test_size_bounded_deletions_remove_exactly_n_in_order(make_store, operation, member, values):
    store = await make_store()
    # e1..e5 created at minutes 5, 4, 3, 2, 1; among the equal lowest (e2, e3, e5) the earliest created go first
    for i, value in enumerate(values, start=1):
        await entry(store, f"e{i}", **{member: value, "cache_created": at(6 - i)})
    await entry(store, "without", cache_created=at(0))
    await refreshed(store)
    await getattr(store, operation)(2)
    assert await keys_left(store) == ["e1", "e2", "e4", "without"]
    await getattr(store, operation)(10)
    assert await keys_left(store) == ["without"]


# --- delete by key and clear ------------------------------------------------------------------------------------
# Without delete-by-query (the node lacks it): the ids the query selects are
# read through a scroll and deleted by id in bulk, then the index is refreshed.

TERM = {"term": {"metadata.original_key.keyword": "k1"}}
KEY_CASES = [
    ("k1", None, [TERM]),
    (["k1"], None, [TERM]),
    (["k1", "k2"], None, [{"terms": {"metadata.original_key.keyword": ["k1", "k2"]}}]),
    ([], None, [{"terms": {"metadata.original_key.keyword": []}}]),
    ("k1", {"colour": "red", "tags": ["a"]},
     [{"term": {"metadata.colour.keyword": "red"}}, {"terms": {"metadata.tags": ["a"]}}, TERM]),
]


def one_page_of_ids(method, path):
    """A node whose selection is one page of two ids."""
    if path.endswith("/_search/scroll") and method != "DELETE":
        return 200, {"_scroll_id": "s2", "hits": {"hits": []}}
    if path.endswith("/_search"):
        return 200, {**SEARCH_HITS, "_scroll_id": "s1"}
    return node_answers(method, path)


async def delete_by_key_requests(operation):
    return await recorded(lambda c: ElasticsearchVectorDataStore("vorn-recorded", connection=c), operation,
                          answer=one_page_of_ids)


@pytest.mark.parametrize("key, metadata, must", KEY_CASES)
async def test_delete_entries_by_key_requests(key, metadata, must):
    requests = await delete_by_key_requests(lambda store: store.delete_entries_by_key(key, metadata=metadata))
    (method, path, query, body), *rest = requests
    assert (method, path) == ("POST", "/vorn-recorded/_search") and "scroll=1m" in query
    assert body == {"query": {"bool": {"must": must}}, "_source": False, "size": 1000}
    bulk = next(b for _, p, _, b in rest if p == "/_bulk")
    assert bulk == [{"delete": {"_index": "vorn-recorded", "_id": "c3"}},
                    {"delete": {"_index": "vorn-recorded", "_id": "c1"}}]
    assert [p for _, p, _, _ in rest if "delete_by_query" in p] == []
    assert rest[-1][:2] == ("POST", "/vorn-recorded/_refresh")


async def test_the_cache_delete_sends_the_key_and_its_metadata():
    requests = await delete_by_key_requests(lambda store: store.as_cache().delete("k1", metadata={"colour": "red"}))
    assert requests[0][3]["query"] == {"bool": {"must": [{"term": {"metadata.colour.keyword": "red"}}, TERM]}}


@pytest.mark.parametrize("key, metadata, left", [
    ("k1", None, ["k2", "k3"]),
    (["k1", "k2"], None, ["k3"]),
    ("k1", {"colour": "red"}, ["k1", "k2", "k3"]),
    ([], None, ["k1", "k1", "k2", "k3"]),
])
async def test_delete_entries_by_key_deletes_exactly_their_entries(make_store, key, metadata, left):
    store = await make_store()
    for k, colour in [("k1", "red"), ("k2", "red"), ("k3", "blue"), ("k1", "blue")]:
        await entry(store, k, colour=colour)
    await store.delete_entries_by_key(key, metadata=metadata)
    assert await keys_left(store) == left


async def test_a_deleted_key_misses_at_once_and_the_other_keys_stay(make_store):
    store = await make_store()
    cache = store.as_cache()
    for key in ("a key", "b key", "c key"):
        await cache.store(key, f'"{key}"')
    await refreshed(store)
    await cache.delete("a key")  # no refresh of the test's own: the delete makes its deletions visible
    assert [await cache.retrieve(k, "exact") for k in ("a key", "b key", "c key")] == [None, "b key", "c key"]
    await cache.clear()
    assert await store.get_size() == 0 and await cache.retrieve("c key", "exact") is None


async def test_clear_deletes_more_than_one_page_and_the_store_stays_usable(make_store):
    store = await make_store()
    await store.add_chunks([Chunk(id=f"c{i}", content=f"text {i}") for i in range(2500)])
    await refreshed(store)
    assert await store.get_size() == 2500
    await store.clear()
    assert await store.get_size() == 0
    await store.add_chunks([Chunk(id="again", content="again")])
    await refreshed(store)
    assert await store.get_size() == 1


async def test_delete_and_clear_on_an_index_not_made_yet_delete_nothing(make_store):
    store = await make_store()
    await store.delete_entries_by_key("k1")
    await store.clear()
    assert not await store.vector_store.client.indices.exists(index=store.index_name)
