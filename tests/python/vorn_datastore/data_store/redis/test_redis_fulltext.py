"""RedisFulltextCapability against the search server: the index set-up (inferred,
default, adopted, concurrent), create with its checks, retrieval with filters,
sort and paging, fuzzy retrieval, batched update, delete by filter or window,
clear, and the key form that keeps "docs" away from "docs:old"."""

import asyncio
import logging

import pytest

from redis_support import create_index, wait_indexed
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F

pytestmark = pytest.mark.engine("redis-stack")

from vorn_datastore.data_store.redis import RedisDataStore  # noqa: E402
from vorn_datastore.data_store.redis.fulltext import FUZZY_MATCH_MAX_DISTANCE  # noqa: E402
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator  # noqa: E402


@pytest.fixture
def capability(client, names):
    return RedisDataStore(names(), client=client).with_fulltext().fulltext


def scored(n, **extra):
    return [Chunk(id=f"c{i:05d}", content=f"chunk number {i}",
                  metadata={"score": (i * 7919) % n, "group": "even" if i % 2 == 0 else "odd", **extra})
            for i in range(n)]


async def schema_of(client, name):
    info = await client.ft(name).info()
    return {a[1].decode() if isinstance(a[1], bytes) else a[1]: (a[5].decode() if isinstance(a[5], bytes) else a[5])
            for a in info["attributes"]}


async def keys_of(client, name):
    return sorted([k.decode() async for k in client.scan_iter(match=f"{name}::*")])


async def created(capability, chunks):
    await capability.create(chunks)
    await wait_indexed(capability.client, capability.index_name, len(chunks))


# --- index set-up and create ---------------------------------------------------------------------


async def test_first_create_infers_the_schema_and_later_values_are_checked(capability, client, caplog):
    with caplog.at_level(logging.INFO):
        await created(capability, [Chunk(id="a", content="first", metadata={"score": 5, "flag": True, "title": "x"}),
                                   Chunk(id="b", content="second")])
    name = capability.index_name
    assert await schema_of(client, name) == {"content": "TEXT", "metadata": "TEXT", "id": "TAG", "metadata_score": "NUMERIC",
                                             "metadata_flag": "TAG", "metadata_title": "TEXT"}
    assert (f"Creating Redis index '{name}' with inferred schema from chunks (3 filterable fields)."
            in caplog.messages)
    assert "Created 2 records in Redis." in caplog.messages
    assert await client.hgetall(f"{name}::a") == {
        b"id": b"a", b"content": b"first", b"metadata": b'{"score": 5, "flag": true, "title": "x"}',
        b"metadata_score": b"5", b"metadata_flag": b"1", b"metadata_title": b"x"}
    assert await client.hgetall(f"{name}::b") == {b"id": b"b", b"content": b"second", b"metadata": b"{}"}
    # a text value for the numeric field: nothing of that batch is written
    with pytest.raises(ValueError, match="Metadata field 'score' is configured as numeric but got value of type str: high"):
        await capability.create([Chunk(id="c", content="ok", metadata={"score": 1}),
                                 Chunk(id="d", content="bad", metadata={"score": "high"})])
    assert await keys_of(client, name) == [f"{name}::a", f"{name}::b"]


@pytest.mark.parametrize(
    "batch, message",
    [
        ([Chunk(id="a", content="x"), {"id": "b", "content": "y"}], "Expected Chunk or list[Chunk], got dict"),
        ([Chunk(id="a", content="   ")], "Chunk content cannot be empty."),
    ],
)
async def test_refused_batches_write_nothing_and_make_no_index(capability, client, batch, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
        await capability._create(batch)
    assert client.sent == []  # no FT.INFO, no FT.CREATE
    assert await keys_of(client, capability.index_name) == []


async def test_ids_with_the_index_prefix_share_one_key(capability, client):
    name = capability.index_name
    await capability.create([Chunk(id="abc", content="one"), Chunk(id=f"{name}::abc", content="two"),
                             Chunk(id="x:y", content="three")])
    assert await keys_of(client, name) == [f"{name}::abc", f"{name}::x:y"]
    found = {c.id: c.content for c in await capability.retrieve(options=QueryOptions(limit=10))}
    assert found == {"abc": "two", "x:y": "three"}


async def test_read_first_makes_the_default_index_and_the_first_batch_with_metadata_its_fields(
        capability, client, caplog):
    with caplog.at_level(logging.INFO):
        assert await capability.retrieve() == []
    name = capability.index_name
    assert f"Creating Redis index '{name}' with default schema (content and metadata only)." in caplog.messages
    await created(capability, [Chunk(id="bare", content="no metadata")])
    assert await schema_of(client, name) == {"content": "TEXT", "metadata": "TEXT", "id": "TAG"}
    await capability.create(scored(3))  # as if it had come first
    await capability.create([Chunk(id="later", content="x", metadata={"late": "x"})])  # the schema is fixed
    await wait_indexed(client, name, 5)
    assert await schema_of(client, name) == {"content": "TEXT", "metadata": "TEXT", "id": "TAG",
                                             "metadata_score": "NUMERIC", "metadata_group": "TEXT"}
    assert [c.id for c in await capability.retrieve(F.eq("metadata.score", 1))] == ["c00002"]
    assert client.sent.count("FT.CREATE") == 1


@pytest.mark.parametrize("operation", ["retrieve", "retrieve_fuzzy", "update", "delete"])
@pytest.mark.parametrize(("first", "filters", "key", "known"), [
    # read first: the first batch with metadata (the later chunk) made the fields
    ([], F.eq("metadata.group", "odd"), "metadata.group", "metadata.score, metadata.late"),
    # the first batch fixed the schema; a later batch's new key stays unindexed
    (scored(2), F.or_(F.eq("metadata.group", "odd"), F.eq("metadata.late", "x")), "metadata.late",
     "metadata.score, metadata.group"),
])
async def test_a_filter_on_a_key_the_index_lacks_is_refused_before_any_request(
        capability, client, operation, first, filters, key, known):
    await capability.create(first) if first else await capability.retrieve()
    await capability.create([Chunk(id="later", content="a later chunk", metadata={"score": 1, "late": "x"})])
    await wait_indexed(client, capability.index_name, len(first) + 1)
    before = await keys_of(client, capability.index_name)
    client.sent.clear()
    calls = {"retrieve": lambda: capability.retrieve(filters),
             "retrieve_fuzzy": lambda: capability.retrieve_fuzzy("chunk", 1, filters),
             "update": lambda: capability.update({"content": "changed"}, filters),
             "delete": lambda: capability.delete(filters)}
    name = capability.index_name
    with pytest.raises(ValueError) as refused:
        await calls[operation]()
    assert str(refused.value) == (f"Filter key '{key}' is not a field of Redis index '{name}'; "
                                  f"its filterable metadata fields: {known}.")
    assert "FT.SEARCH" not in client.sent and "FT.AGGREGATE" not in client.sent
    assert await keys_of(client, name) == before
    assert [c.content for c in await capability.retrieve(F.eq("content", "later"))] == ["a later chunk"]


async def test_an_existing_index_is_adopted_with_its_fields(client, names, caplog):
    name = names()
    await create_index(client, name, [{"name": "metadata.score", "type": "numeric"}])
    capability = RedisDataStore(name, client=client).with_fulltext().fulltext
    with caplog.at_level(logging.INFO):
        fields = await capability._ensure_index_exists()
    assert [(f["name"], getattr(f["type"], "value", f["type"]).lower()) for f in fields] == [("metadata.score", "numeric")]
    assert f"Auto-detected 1 filterable fields from existing index '{name}'." in caplog.messages
    client.sent.clear()
    assert await capability._ensure_index_exists() == fields
    assert client.sent == []


async def test_adopting_create_adds_the_fields_the_index_lacks(client, names):
    # an index another writer made without metadata fields (the vector capability, say)
    name = names()
    await create_index(client, name, [])
    capability = RedisDataStore(name, client=client).with_fulltext().fulltext
    await created(capability, scored(6))
    assert await schema_of(client, name) == {"content": "TEXT", "metadata": "TEXT", "id": "TAG", "metadata_score": "NUMERIC",
                                             "metadata_group": "TEXT"}
    found = await capability.retrieve(F.gte("metadata.score", 3), QueryOptions(limit=10))
    assert sorted(c.metadata["score"] for c in found) == [3, 4, 5]


async def test_fields_another_capability_adds_reach_the_cached_list(client, names):
    name = names()
    reader = RedisDataStore(name, client=client).with_fulltext().fulltext
    assert await reader.retrieve() == []  # the default index; its field list is empty
    writer = RedisDataStore(name, client=client).with_fulltext().fulltext
    await created(writer, scored(5, flag=True))  # adopts the index and adds the inferred fields
    # a boolean reads as a TAG clause only with the field's type known
    assert len(await reader.retrieve(F.eq("metadata.flag", True))) == 5
    assert [f["name"] for f in reader._filterable_fields] == ["metadata.score", "metadata.group", "metadata.flag"]


async def test_ten_concurrent_first_creates_all_succeed(client, names):
    name = names()
    store = RedisDataStore(name, client=client)
    capabilities = [store.with_fulltext().fulltext for _ in range(10)]
    await asyncio.gather(*(c.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={"n": i})])
                           for i, c in enumerate(capabilities)))
    await wait_indexed(client, name, 10)
    assert all(c._index_ensured for c in capabilities)
    assert len(await capabilities[0].retrieve(F.gte("metadata.n", 0), QueryOptions(limit=100))) == 10


# --- retrieval -----------------------------------------------------------------------------------


MANY = 2500


@pytest.fixture
async def many(capability, client):
    await created(capability, scored(MANY))
    client.sent.clear()
    return capability


@pytest.mark.parametrize(
    "filters, options, expected",
    [
        (None, None, 10),
        (None, QueryOptions(limit=0), 0),
        (F.eq("metadata.group", "even"), QueryOptions(limit=5, offset=2,
                                                      order=[OrderSpec(field="metadata.score", direction="desc")]),
         [2494, 2492, 2490, 2488, 2486]),
        (F.lt("metadata.score", 3), QueryOptions(order=[OrderSpec(field="metadata.score", direction="asc")]), [0, 1, 2]),
        (F.and_(F.gte("metadata.score", 10), F.lt("metadata.score", 13)), QueryOptions(order_by="metadata.score"),
         [10, 11, 12]),
        (F.in_("metadata.group", []), QueryOptions(limit=5), 0),
    ],
)
async def test_retrieval_filters_sorts_and_pages(many, filters, options, expected):
    found = await many.retrieve(filters, options)
    if isinstance(expected, int):
        assert len(found) == expected
    else:
        assert [c.metadata["score"] for c in found] == expected
    assert all(c.score is None for c in found)


async def test_unlimited_sorted_retrieval_is_a_count_and_three_pages(many, client):
    found = await many.retrieve(options=QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")]))
    assert [c.metadata["score"] for c in found] == list(range(MANY - 1, -1, -1))
    assert client.sent == ["FT.SEARCH"] * 4


async def test_a_clause_and_its_filter_agree(many):
    clause = F.eq("metadata.group", "odd")
    one = await many.retrieve(clause, QueryOptions(limit=2000))
    other = await many.retrieve(clause.to_query_filter(), QueryOptions(limit=2000))
    assert len(one) == MANY // 2 and {c.id for c in one} == {c.id for c in other}


async def test_bad_metadata_text_drops_that_chunk_only(capability, client, caplog):
    await created(capability, scored(3))
    await client.hset(f"{capability.index_name}::c00001", "metadata", "not json")
    with caplog.at_level(logging.WARNING):
        found = await capability.retrieve()
    assert sorted(c.id for c in found) == ["c00000", "c00002"]
    assert any(m.startswith("Failed to parse metadata for doc c00001: ") for m in caplog.messages)


# --- fuzzy retrieval -----------------------------------------------------------------------------


async def test_fuzzy_retrieval(capability):
    await created(capability, [Chunk(id=f"w{i}", content=f"the quick {word} jumps", metadata={"n": i})
                               for i, word in enumerate(["brown", "brownz", "crown", "brwn", "clowd", "blue"] * 3)])
    words = lambda found: sorted({c.content.split()[2] for c in found})  # noqa: E731
    opts = QueryOptions(limit=100)
    assert words(await capability.retrieve_fuzzy("brown", 0, options=opts)) == ["brown"]
    assert words(await capability.retrieve_fuzzy("brown", 1, options=opts)) == ["brown", "brownz", "brwn", "crown"]
    assert "clowd" in words(await capability.retrieve_fuzzy("brown", 3, options=opts))
    # a filter narrows the match; no options: the search's page of 10
    narrowed = await capability.retrieve_fuzzy("brown", 1, filters=F.lt("metadata.n", 6), options=opts)
    assert sorted(c.id for c in narrowed) == ["w0", "w1", "w2", "w3"]
    assert len(await capability.retrieve_fuzzy("brown", 2)) == 10
    assert await capability.retrieve_fuzzy("brown", 1, filters=QueryFilter(filters=[]), options=opts)
    with pytest.raises(ValueError, match=f"^max_distance must be {FUZZY_MATCH_MAX_DISTANCE} or less$"):
        await capability.retrieve_fuzzy("brown", 4)
    # reserved signs are escaped, not read as query syntax
    assert await capability.retrieve_fuzzy("foo-bar baz)", 1, options=opts) == []


# --- update --------------------------------------------------------------------------------------


async def test_update_in_batches_keeps_untouched_fields(capability, client, caplog):
    await created(capability, scored(250, note="kept"))
    client.sent.clear()
    with caplog.at_level(logging.INFO):
        await capability.update({"metadata": {"a": 1}, "b": 2}, filters=F.gte("metadata.score", 0))
    assert "Updated 250 records in Redis." in caplog.messages
    # the ids through one aggregation cursor, then three batches of 100, 100 and 50
    # (pipelines are not recorded)
    assert client.sent == ["FT.AGGREGATE"]
    name = capability.index_name
    stored = await client.hgetall(f"{name}::c00007")
    assert stored[b"metadata_note"] == b"kept" and stored[b"metadata_a"] == b"1" and stored[b"metadata_b"] == b"2"
    [chunk] = await capability.retrieve(F.eq("metadata.score", (7 * 7919) % 250))
    assert chunk.metadata == {"score": (7 * 7919) % 250, "group": "odd", "note": "kept", "a": 1, "b": 2}


async def test_update_reaches_matches_beyond_the_search_result_cap(capability, client, caplog):
    from redis.commands.search.query import Query

    # the server caps search windows at 10,000 results (MAXSEARCHRESULTS)
    count = 10_500
    await capability._ensure_index_exists([{"name": "metadata.score", "type": "numeric"}], False)
    async with client.pipeline(transaction=False) as pipe:
        for i in range(count):
            pipe.hset(f"{capability.index_name}::c{i:05d}", mapping={
                "id": f"c{i:05d}", "content": "old words", "metadata": '{"score": 0}', "metadata_score": 0})
        await pipe.execute()
    await wait_indexed(client, capability.index_name, count)
    with caplog.at_level(logging.INFO):
        await capability.update({"content": "rewritten"}, filters=F.eq("metadata.score", 0), batch_size=1000)
    assert f"Updated {count} records in Redis." in caplog.messages
    search = client.ft(capability.index_name)
    assert (await search.search(Query("@content:rewritten").paging(0, 0))).total == count
    assert (await search.search(Query("@content:old").paging(0, 0))).total == 0


async def test_update_refusals_and_no_ops(capability, client, caplog):
    await created(capability, scored(4))
    name = capability.index_name
    before = {k: await client.hgetall(k) for k in await keys_of(client, name)}
    with caplog.at_level(logging.INFO):
        await capability.update({"content": "x"})
        await capability.update({"content": "x"}, filters=F.eq("metadata.group", "none"))
        with pytest.raises(ValueError, match="Content must be a string, got int"):
            await capability.update({"content": 5}, filters=F.gte("metadata.score", 0))
        with pytest.raises(ValueError, match="configured as numeric"):
            await capability.update({"score": "high"}, filters=F.gte("metadata.score", 0))
    assert "No filters provided for update operation. Skipping update." in caplog.messages
    assert "No records found matching the filters." in caplog.messages
    assert any(m.startswith("Failed to update records in Redis: Content must be a string") for m in caplog.messages)
    assert {k: await client.hgetall(k) for k in await keys_of(client, name)} == before


async def test_empty_filter_updates_every_chunk(capability):
    await created(capability, scored(5))
    await capability.update({"content": "same"}, filters=QueryFilter(filters=[]))
    assert {c.content for c in await capability.retrieve()} == {"same"}


# --- delete and clear ----------------------------------------------------------------------------


DESC = [OrderSpec(field="metadata.score", direction="desc")]


@pytest.mark.parametrize(
    "filters, options, gone",
    [
        (None, QueryOptions(limit=5, order=DESC), list(range(MANY - 5, MANY))),
        (None, QueryOptions(limit=5, offset=10, order=DESC), list(range(MANY - 15, MANY - 10))),
        (F.eq("metadata.group", "even"), QueryOptions(limit=3, order=[OrderSpec(field="metadata.score", direction="asc")]), [0, 2, 4]),
        (F.lt("metadata.score", 7), None, list(range(7))),
    ],
)
async def test_delete_removes_exactly_the_selected_chunks(many, filters, options, gone):
    await many.delete(filters=filters, options=options)
    await asyncio.sleep(0.05)
    left = {c.metadata["score"] for c in await many.retrieve(options=QueryOptions())}
    assert left == set(range(MANY)) - set(gone)


@pytest.mark.parametrize("how", ["order only", "empty filter", "match all"])
async def test_delete_without_a_limit_removes_every_match(many, client, how, caplog):
    request = {"order only": {"options": QueryOptions(order=DESC)},
               "empty filter": {"filters": QueryFilter(filters=[])},
               "match all": {"filters": F.gte("metadata.score", 0)}}[how]
    with caplog.at_level(logging.INFO):
        await many.delete(**request)
    assert f"Deleted {MANY} chunks from Redis store." in caplog.messages
    assert await keys_of(client, many.index_name) == []


async def test_delete_no_ops_and_refusals(capability, client, names, caplog):
    with caplog.at_level(logging.INFO):
        await capability.delete()
    assert "No filters or options provided, delete is a no-op." in caplog.messages
    assert client.sent == []  # not even the index is set up
    await created(capability, scored(4))
    with caplog.at_level(logging.INFO):
        await capability.delete(filters=F.eq("metadata.group", "none"))
        await capability.delete(options=QueryOptions(limit=0))
        with pytest.raises(ValueError, match="Invalid batch_size=0"):
            await capability.delete(filters=F.gte("metadata.score", 0), batch_size=0)
    assert caplog.messages.count("No chunks matched for deletion.") == 2
    assert any(m.startswith("Failed to delete records from Redis: Invalid batch_size=0") for m in caplog.messages)
    assert len(await keys_of(client, capability.index_name)) == 4


async def test_a_substring_of_several_words_stays_in_its_field(capability, client):
    """Every word of a TEXT_CONTAINS value is matched in the filter's field only,
    in the server's default query dialect too (where white space used to end the
    field scope): a chunk holding the second word in another field is neither
    found nor deleted."""
    await created(capability, [Chunk(id="both", content="filed", metadata={"title": "quarterly report"}),
                               Chunk(id="split", content="report of the year", metadata={"title": "quarterly"})])
    text = RedisQueryTranslator(lambda: []).translate(F.text_contains("metadata.title", "quarterly report").to_query_filter())
    reply = await client.execute_command("FT.SEARCH", capability.index_name, text, "NOCONTENT")
    found = reply[1:] if isinstance(reply, list) else [item[b"id"] for item in reply[b"results"]]
    assert [key.decode() for key in found] == [f"{capability.index_name}::both"]
    words = F.text_contains("metadata.title", "quarterly\treport ")
    assert [c.id for c in await capability.retrieve(filters=words)] == ["both"]
    with pytest.raises(ValueError, match="^TEXT_CONTAINS operator requires a value with a character other than white"):
        await capability.delete(filters=F.text_contains("metadata.title", ""))
    await capability.delete(filters=words)
    assert await keys_of(client, capability.index_name) == [f"{capability.index_name}::split"]


async def test_clear_removes_every_chunk_hash_and_keeps_the_index(capability, client, caplog):
    await created(capability, scored(250))
    with caplog.at_level(logging.INFO):
        await capability.clear()
        await capability.clear()
    assert caplog.messages.count("Cleared 250 records from Redis store.") == 1
    assert not any(m.startswith("Cleared 0") for m in caplog.messages)
    assert await keys_of(client, capability.index_name) == []
    assert await capability.retrieve() == []  # the index answers, empty


async def test_neighbouring_names_stay_apart(client, names):
    """"docs" never reaches the chunks of "docs:old", nor a name holding "*" those of "docs"."""
    base = names()
    old, star = names(name=f"{base}:old"), names(name=f"{base[:-2]}*{base[-1]}")  # the glob would match base
    stores = {n: RedisDataStore(n, client=client).with_fulltext().fulltext for n in (base, old, star)}
    for capability in stores.values():
        await created(capability, [Chunk(id=f"k{i}", content=f"shared word {i}", metadata={"n": i}) for i in range(3)])
    await stores[star].clear()
    assert len(await keys_of(client, base)) == 3 and len(await keys_of(client, old)) == 3
    docs = stores[base]
    assert len(await docs.retrieve(options=QueryOptions())) == 3
    assert len(await docs.retrieve_fuzzy("shared", 0, options=QueryOptions(limit=100))) == 3
    await docs.delete(filters=F.gte("metadata.n", 0))
    assert await keys_of(client, base) == [] and len(await keys_of(client, old)) == 3
    await docs.create([Chunk(id="again", content="shared word")])
    await docs.clear()
    assert await keys_of(client, base) == []
    assert len(await stores[old].retrieve(options=QueryOptions())) == 3
