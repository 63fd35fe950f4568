"""RedisVectorDataStore: construction, the escaping and filter helpers, and
(against the server with the search module) chunk writes, similarity and id
lookups, deletes, clearing, the cache operations and VectorCache over it."""

import asyncio
import sys
import uuid

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk

DIMENSION = 4


def unit(*values):
    return list(values) + [0.0] * (DIMENSION - len(values))


def make_store(url, name, vectors=None, **options):
    from vorn_datastore.vector_data_store.redis_vector_data_store import RedisVectorDataStore

    return RedisVectorDataStore(name, url=url, embedding=FakeEMInvoker(DIMENSION, vectors=vectors), **options)


@pytest.fixture
def store(redis_vector_cache):
    url, name, _ = redis_vector_cache
    return make_store(url, name)


# --- without the engine -----------------------------------------------------------------------------


def test_wrong_invoker_type_is_refused_before_the_package_check(monkeypatch):
    from vorn_datastore.vector_data_store.redis_vector_data_store import RedisVectorDataStore

    monkeypatch.setitem(sys.modules, "redisvl", None)  # the Redis libraries "missing"
    with pytest.raises(TypeError, match=r"^`embedding` must be an instance of `BaseEMInvoker`, got dict$"):
        RedisVectorDataStore("idx", embedding={})
    with pytest.raises(ImportError, match="redis"):
        RedisVectorDataStore("idx", embedding=FakeEMInvoker(DIMENSION))


@pytest.mark.parametrize(
    ("key", "escaped"),
    [
        ("plain_key#?'^", "plain_key#?'^"),
        ("two words", "two\\ words"),
        ("back\\slash", "back\\\\slash"),
        ("v1.2-rc", "v1\\.2\\-rc"),
        ("a*|@(x)", "a\\*\\|\\@\\(x\\)"),
        ("é ü", "é\\ ü"),
    ],
)
def test_sanitize_key(key, escaped):
    from vorn_datastore.vector_data_store.redis_vector_data_store import RedisVectorDataStore

    store = RedisVectorDataStore.__new__(RedisVectorDataStore)
    assert store._sanitize_key(key) == escaped


def test_module_constant():
    from vorn_datastore.vector_data_store import redis_vector_data_store

    assert redis_vector_data_store.FUZZY_MATCH_MAX_DISTANCE == 3


# --- construction and helpers on the engine ---------------------------------------------------------


async def test_construction_and_refusals(redis_vector_cache):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, additional_filter_fields=[{"name": "topic", "type": "tag"}])
    assert (store.index_name, store.url, store.client) == (name, url, None)
    assert store.filterable_fields == [{"name": "topic", "type": "tag"}, {"name": "chunk_id", "type": "text"}]
    assert store.embedding is store._embedding
    with pytest.raises(NotImplementedError, match=r"^The method `RedisVectorDataStore.get_size` is not implemented"):
        await store.get_size()
    for hook, args in [("delete_expired_entries", (None,)), ("delete_least_frequently_used_entries", (1,)),
                       ("delete_least_recently_used_entries", (1,))]:
        with pytest.raises(NotImplementedError):
            await getattr(store, hook)(*args)


async def test_filter_expression(redis_vector_cache):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, additional_filter_fields=[{"name": "topic", "type": "text"},
                                                            {"name": "year", "type": "numeric"}])
    assert store._generate_filter_expression(None) is None
    assert store._generate_filter_expression({}) is None
    assert str(store._generate_filter_expression({"topic": "ai"})) == '@topic:("ai")'
    both = str(store._generate_filter_expression({"topic": "ai", "year": 2024}))
    assert both.index("@topic") < both.index("@year")
    with pytest.raises(ValueError, match="^Unsupported metadata value type for key 'topic': list"):
        store._generate_filter_expression({"topic": ["ai"]})
    # a key that is not a declared field is refused before any request
    with pytest.raises(ValueError, match="'colour' is not one of the store's filterable fields"):
        await store.exact_match("k", metadata={"colour": "red"})


async def test_construction_with_a_client(redis_vector_cache):
    import redis

    url, name, _ = redis_vector_cache
    client = redis.Redis.from_url(url)
    try:
        store = make_store(None, name, client=client)
        await store.add_chunks(Chunk(id="c1", content="hello"))
        assert [c.id for c in await store.query_by_id("c1")] == ["c1"]
    finally:
        client.close()


# --- chunks -----------------------------------------------------------------------------------------


async def test_add_then_query_under_a_filter_nearest_first(redis_vector_cache):
    from redisvl.query.filter import Text

    url, name, _ = redis_vector_cache
    near, nearer = unit(1.0, 0.3), unit(1.0, 0.1)
    store = make_store(url, name, vectors={"fruit": unit(1.0), "apple": nearer, "pear": near, "car": unit(0, 0, 1.0)})
    ids = await store.add_chunks([Chunk(id="c1", content="pear", metadata={"kind": "p"}),
                                  Chunk(id="c2", content="apple"), Chunk(id="c3", content="car")])
    assert ids == ["c1", "c2", "c3"]
    found = await store.query("fruit", top_k=5)
    assert [c.id for c in found] == ["c2", "c1"]  # "car" lies beyond the cache's threshold
    assert found[0].content == "apple" and found[1].metadata == {"kind": "p"}
    assert found[0].score > found[1].score
    assert all(0.95 < c.score <= 1.0 for c in found)
    filtered = await store.query("fruit", top_k=5, retrieval_params={"filter": Text("chunk_id") == "c1"})
    assert [c.id for c in filtered] == ["c1"]
    assert await store.query("fruit", top_k=1) == found[:1]


async def test_ids_are_matched_whole(store):
    """UUIDs (split by the engine at hyphens), stop words, one-letter and
    syntax-bearing ids are found exactly, and only they are deleted."""
    uuids = [str(uuid.uuid4()) for _ in range(25)]
    others = ["a", "b", "A", "the", "x|y", "a*b", "a-b", "b-a", "ab", "123", "0", "Ab-12", "id_1", "é"]
    await store.add_chunks([Chunk(id=i, content=f"text {i}") for i in uuids + others])

    assert sorted(c.id for c in await store.query_by_id(uuids)) == sorted(uuids)
    for id_, expected in [("a", ["a"]), ("b", ["b"]), ("a-b", ["a-b"]), ("x|y", ["x|y"]), ("a*", []),
                          ("@chunk_id:*", [])]:
        assert [c.id for c in await store.query_by_id(id_)] == expected, id_
    [chunk] = await store.query_by_id("b")
    assert chunk.content == "text b" and chunk.score is None and chunk.metadata["entry_id"]

    await store.delete_chunks_by_ids(["a*", "x"])
    await store.delete_chunks_by_ids([])
    assert len(await store.query_by_id(uuids + others)) == len(uuids + others)
    await store.delete_chunks_by_ids(uuids + ["a"])
    assert await store.query_by_id(uuids + ["a"]) == []
    assert sorted(c.id for c in await store.query_by_id(others)) == sorted(set(others) - {"a"})


async def test_many_hits_are_paged(store):
    ids = [f"chunk-{n}" for n in range(1030)]
    store_call = store.cache_store.astore
    for id_ in ids:  # given vectors: the paging is what is tested here
        await store_call(prompt=id_, response=id_, vector=unit(1.0), metadata={}, filters={"chunk_id": id_})
    assert len(await store.query_by_id(ids)) == 1030
    await store.delete_chunks("*")
    assert await store.query_by_id(ids) == []


async def test_clear_leaves_a_working_store(store):
    await store.add_chunks([Chunk(id="c1", content="one"), Chunk(id="c2", content="two")])
    assert await store.clear() is None
    assert await store.query_by_id(["c1", "c2"]) == []
    assert await store.add_chunks(Chunk(id="c3", content="three")) == ["c3"]
    assert [c.id for c in await store.query_by_id("c3")] == ["c3"]
    assert [c.id for c in await store.query("three")] == ["c3"]


async def test_bad_arguments(store):
    with pytest.raises(TypeError, match="Chunk"):
        await store.add_chunks(["not a chunk"])
    with pytest.raises(TypeError, match="id_"):
        await store.query_by_id(5)
    with pytest.raises(TypeError, match="'ids'"):
        await store.delete_chunks_by_ids("c1", ids=["x"])


# --- cache operations -------------------------------------------------------------------------------


async def test_exact_lookups_match_the_whole_key(store):
    for key, value in [("apple", "fruit"), ("red apple pie", "dessert"), ("v1.2-rc", "tag"), ("a", "letter")]:
        await store.store_cache(key, value)
    for key, expected in [("apple", "fruit"), ("Apples", None), ("APPLE", None), ("apples", None),
                          ("red apple pie", "dessert"), ("red apple", None), ("v1.2-rc", "tag"), ("a", "letter"),
                          ("missing", None)]:
        assert await store.exact_match(key) == expected, key


async def test_exact_lookup_under_metadata(redis_vector_cache):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, additional_filter_fields=[{"name": "colour", "type": "text"}])
    await store.store_cache("k", "red value", metadata={"colour": "red"})
    await store.store_cache("k", "blue value", metadata={"colour": "blue"})
    assert await store.exact_match("k", metadata={"colour": "blue"}) == "blue value"


TENANT_FIELDS = [{"name": "tenant", "type": "text"}, {"name": "user", "type": "text"}]

# Conditions a caller may pass that the query syntax gives meaning to: none
# may reach another tenant's entry, break the query or match what the plain
# words do not.
INJECTED = [
    {"tenant": "nobody\\", "user": ") | @tenant:alpha | @user:(x\\"},
    {"tenant": "nobody\\"},
    {"tenant": "alpha\\\" | @tenant:(alpha"},
    {"tenant": "*"},
    {"tenant": "alph*"},
    {"tenant": "%alphx%"},
    {"tenant": "x) | (@tenant:alpha"},
    {"tenant": "-nobody"},
    {"tenant": ""},  # an empty phrase: the query syntax would read "every document"
    {"tenant": "\\\\"},
    {"tenant": "()"},
]


@pytest.mark.parametrize("conditions", INJECTED)
@pytest.mark.parametrize("lookup", ["exact", "fuzzy", "semantic"])
async def test_condition_values_stay_inside_their_phrase(redis_vector_cache, conditions, lookup):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, additional_filter_fields=TENANT_FIELDS)
    await store.store_cache("shared question", "alpha's answer", metadata={"tenant": "alpha", "user": "ann"})
    match = {"exact": store.exact_match, "fuzzy": store.fuzzy_match, "semantic": store.semantic_match}[lookup]
    assert await match("shared question", metadata=conditions) is None


@pytest.mark.parametrize("tenant", ["en-US", "ann@example.org", "x|y", "100%", "(q)", "semi;colon", "back\\slash"])
async def test_condition_values_with_punctuation_still_match(redis_vector_cache, tenant):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, additional_filter_fields=TENANT_FIELDS)
    await store.store_cache("shared question", "their answer", metadata={"tenant": tenant})
    assert await store.exact_match("shared question", metadata={"tenant": tenant}) == "their answer"


@pytest.mark.parametrize(("key", "max_distance", "expected"),
                         [("hello", 0, "greeting"), ("helo", 1, "greeting"), ("hxllo", 2, "greeting"),
                          ("hxxlo", 3, "greeting"), ("hexxxx", 1, None)])
async def test_fuzzy_lookups(store, key, max_distance, expected):
    await store.store_cache("hello", "greeting")
    assert await store.fuzzy_match(key, max_distance=max_distance) == expected


async def test_fuzzy_distance_above_three_is_refused(store):
    with pytest.raises(ValueError, match="^max_distance must be 3 or less$"):
        await store.fuzzy_match("hello", max_distance=4)


async def test_semantic_lookup_at_the_threshold(redis_vector_cache):
    url, name, _ = redis_vector_cache
    # cosine distance 1 - 0.8 = 0.2 between the stored key and the query
    store = make_store(url, name, vectors={"stored": unit(1.0), "query": unit(0.8, 0.6)})
    await store.store_cache("stored", "value")
    assert await store.semantic_match("query", min_similarity=0.9) == "value"  # threshold 0.2
    assert await store.semantic_match("query", min_similarity=0.95) is None  # threshold 0.1


async def test_entry_with_ttl_expires_in_redis(redis_vector_cache):
    url, name, client = redis_vector_cache
    store = make_store(url, name)
    await store.store_cache("short", "lived", metadata={"ttl": 60})
    await store.store_cache("long", "lived")
    ttls = {}
    async for key in client.scan_iter(match=f"{name}:*"):
        prompt = await client.hget(key, "prompt")
        ttls[prompt.decode()] = await client.ttl(key)
    assert 0 < ttls["short"] <= 60 and ttls["long"] == -1


async def test_delete_entries_by_key(store, caplog):
    for key in ["apple", "apples", "pear", "two words", "a"]:
        await store.store_cache(key, key.upper())
    await store.delete_entries_by_key(["apple", "two words", "a"], metadata={"x": 1})
    assert "Metadata filter is not supported for RedisVectorDataStore" in caplog.text
    for key, expected in [("apple", None), ("two words", None), ("a", None), ("apples", "APPLES"), ("pear", "PEAR")]:
        assert await store.exact_match(key) == expected, key
    await store.delete_entries_by_key([])
    await store.delete_entries_by_key("pear")
    assert await store.exact_match("pear") is None


async def test_vector_cache_hits_with_every_strategy(redis_vector_cache):
    url, name, _ = redis_vector_cache
    store = make_store(url, name, vectors={"capital": unit(1.0), "capitol": unit(1.0, 0.1)})
    cache = store.as_cache()
    await cache.store("capital", '"Paris"')
    assert await cache.retrieve("capital", "exact") == "Paris"
    assert await cache.retrieve("capitel", "fuzzy") == "Paris"
    assert await cache.retrieve("capitol", "semantic") == "Paris"
    await cache.delete("capital")
    assert await cache.retrieve("capital", "exact") is None


# --- event loops ------------------------------------------------------------------------------------


def test_works_on_uvloop_and_leaves_asyncio_unpatched(redis_vector_cache_sync):
    uvloop = pytest.importorskip("uvloop")
    url, name = redis_vector_cache_sync
    run_before = asyncio.run

    async def scenario():
        store = make_store(url, name, vectors={"q": unit(1.0), "doc": unit(1.0)})  # constructed on the running loop
        await store.add_chunks(Chunk(id="c1", content="doc"))
        return [c.id for c in await store.query("q")], await store.query_by_id("c1")

    ids, by_id = uvloop.run(scenario())
    assert ids == ["c1"] and [c.id for c in by_id] == ["c1"]
    assert asyncio.run is run_before and not hasattr(asyncio, "_nest_patched")


def test_sync_bridge_off_and_on_a_running_loop(redis_vector_cache_sync):
    url, name = redis_vector_cache_sync
    store = make_store(url, name, vectors={"x": unit(0.0, 1.0)})
    assert list(store._generate_embedding("x")) == unit(0.0, 1.0)

    async def on_loop():
        return store._generate_embedding("x")

    assert list(asyncio.run(on_loop())) == unit(0.0, 1.0)


@pytest.mark.parametrize("write", ["chunk", "entry"])
async def test_a_vector_of_the_wrong_dimension_is_refused_at_write(redis_vector_cache, write):
    url, name, client = redis_vector_cache
    store = make_store(url, name, vectors={"short": [1.0, 0.0, 0.0]})
    with pytest.raises(ValueError, match="dimension"):
        if write == "chunk":
            await store.add_chunks(Chunk(id="c1", content="short"))
        else:
            await store.store_cache("short", "value")
    assert [key async for key in client.scan_iter(match=f"{name}:*")] == []
