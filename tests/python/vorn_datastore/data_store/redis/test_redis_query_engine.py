"""The Redis query layer against the search server: paging and its requests,
the deletion pass, the batched update, ids holding ":", the index read-back as
an ACL user, and filters refused before any request."""

import uuid

import pytest

from redis_support import create_index, drop_redis_index, own_index_name, recording_client, wait_indexed, write_chunks
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.redis import query
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator

pytestmark = pytest.mark.engine("redis-stack")

FIELDS = [
    {"name": "metadata.score", "type": "numeric"},
    {"name": "metadata.group", "type": "tag"},
    {"name": "metadata.note", "type": "text"},
]
MANY = 2500


@pytest.fixture
async def index(client):
    name = own_index_name("query")
    await create_index(client, name, FIELDS, vector_dim=2)
    try:
        yield name
    finally:
        await drop_redis_index(client, name)


def many_chunks(n=MANY):
    return [Chunk(id=f"c{i:05d}", content=f"chunk number {i}",
                  metadata={"score": (i * 7919) % n, "group": "even" if i % 2 == 0 else "odd", "note": "kept"})
            for i in range(n)]


async def load(client, index, chunks, vectors=None):
    await write_chunks(client, index, chunks, FIELDS, vectors)
    await wait_indexed(client, index, len(chunks))
    client.sent.clear()


def by_filter(f):
    return f.to_query_filter() if hasattr(f, "to_query_filter") else f


@pytest.fixture
def translator():
    return RedisQueryTranslator(lambda: FIELDS)


async def test_limited_search_is_one_request(client, index, translator):
    await load(client, index, many_chunks())
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")], limit=5, offset=2)
    result = await query.execute_query(client, index, translator, by_filter(F.eq("metadata.group", "even")), options)
    assert client.sent == ["FT.SEARCH"]
    chunks = query.parse_redis_documents(result.docs, index_name=index)
    # even chunks hold the even scores; the window skips the top two
    assert [c.metadata["score"] for c in chunks] == [2494, 2492, 2490, 2488, 2486]
    assert result.total == MANY // 2


async def test_unlimited_search_is_a_count_and_pages_in_one_order(client, index, translator):
    await load(client, index, many_chunks())
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="asc")])
    result = await query.execute_query(client, index, translator, None, options)
    assert client.sent == ["FT.SEARCH"] * 4  # the count, then pages at 0, 1000 and 2000
    scores = [c.metadata["score"] for c in query.parse_redis_documents(result.docs, index_name=index)]
    assert scores == list(range(MANY)) and result.total == MANY


async def test_fetch_all_sizes(client, index, translator):
    await load(client, index, many_chunks(1000))
    result = await query.execute_query(client, index, translator, None, None)
    assert client.sent == ["FT.SEARCH", "FT.SEARCH"] and len(result.docs) == 1000
    client.sent.clear()
    none = await query.execute_query(client, index, translator, by_filter(F.eq("metadata.group", "none")))
    assert client.sent == ["FT.SEARCH"] and none.total == 0 and none.docs == []
    zero = await query.execute_query(client, index, translator, None, QueryOptions(limit=0))
    assert zero.docs == [] and zero.total == 1000


async def test_id_retrieval_pages(client, index, translator):
    await load(client, index, many_chunks(250))
    batches = [b async for b in query.retrieve_document_ids_batched(client, index, translator)]
    assert [len(b) for b in batches] == [100, 100, 50] and client.sent == ["FT.SEARCH"] * 4
    assert sorted(sum(batches, [])) == [f"c{i:05d}" for i in range(250)]
    assert len(await query.collect_document_ids(client, index, translator, by_filter(F.eq("metadata.group", "odd")))) == 125
    pages = [p async for p in query._paginate_query(client, index, "*", 100, None, None, True)]
    assert [len(p) for p in pages] == [100, 100, 50]


async def test_deletion_pass_without_limit_removes_every_match(client, index, translator):
    await load(client, index, many_chunks())
    deleted = 0
    async for batch in query.iter_doc_ids_for_deletion(client, index, translator):
        deleted += await query.delete_keys_batched(client, index, batch)  # each batch gone before the next
    assert deleted == MANY
    assert [k async for k in client.scan_iter(match=f"{index}::*")] == []


async def test_deletion_pass_reaches_past_the_servers_result_cap(client, index, translator):
    # the server returns at most 10,000 results per search window
    await load(client, index, many_chunks(12000))
    async for batch in query.iter_doc_ids_for_deletion(client, index, translator, by_filter(F.gte("metadata.score", 0))):
        await query.delete_keys_batched(client, index, batch)
    assert [k async for k in client.scan_iter(match=f"{index}::*")] == []


async def test_a_pass_whose_batches_are_kept_ends(client, index, translator):
    await load(client, index, many_chunks(1500))
    batches = [b async for b in query.iter_doc_ids_for_deletion(client, index, translator)]
    assert [len(b) for b in batches] == [1000]  # the same first page again: nothing new, the pass ends
    assert len(await query.get_doc_ids_for_deletion(client, index, translator)) == 1500


async def test_deletion_with_limit_and_order_takes_the_first(client, index, translator):
    await load(client, index, many_chunks(50))
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")], limit=3)
    batches = [b async for b in query.iter_doc_ids_for_deletion(client, index, translator, None, options)]
    assert client.sent == ["FT.SEARCH"] and len(batches) == 1
    chunks = {c.id: c for c in many_chunks(50)}
    assert sorted(chunks[i].metadata["score"] for i in batches[0]) == [47, 48, 49]
    assert await query.get_doc_ids_for_deletion(client, index, translator, None, QueryOptions(limit=0)) == []


async def test_batched_update_keeps_other_fields_and_the_stored_vector(client, index, translator):
    chunks = many_chunks()
    vectors = [[float(i), 1.0] for i in range(MANY)]
    await load(client, index, chunks, vectors)
    before = {k: await client.hget(k, "vector") for k in (f"{index}::c00000", f"{index}::c02499")}
    ids = await query.get_doc_ids_for_deletion(client, index, translator, by_filter(F.eq("metadata.group", "odd")))
    assert len(ids) == MANY // 2
    updated = 0
    for start in range(0, len(ids), 100):
        updated += await query.process_update_batch(client=client, index_name=index, doc_ids=ids[start:start + 100],
                                                    update_values={"metadata": {"note": "changed"}, "extra": 1},
                                                    filterable_fields=FIELDS)
    assert updated == MANY // 2
    odd = await client.hgetall(f"{index}::c02499")
    assert odd[b"vector"] == before[f"{index}::c02499"]
    assert odd[b"metadata_note"] == b"changed" and odd[b"metadata_group"] == b"odd"
    assert odd[b"content"] == b"chunk number 2499" and odd[b"metadata_extra"] == b"1"
    even = await client.hgetall(f"{index}::c00000")
    assert even[b"vector"] == before[f"{index}::c00000"] and even[b"metadata_note"] == b"kept"

    async def fresh(batch):
        return [[9.0, 9.0]] + [None] * (len(batch) - 1)

    await query.process_update_batch(client=client, index_name=index, doc_ids=["c00001", "c00003"], update_values={},
                                     filterable_fields=FIELDS, get_vectors_func=fresh)
    assert await client.hget(f"{index}::c00001", "vector") == query.prepare_chunk_document(
        Chunk(content="x"), [], True, [9.0, 9.0])["vector"]
    assert await client.hget(f"{index}::c00003", "vector") == query.prepare_chunk_document(
        Chunk(content="x"), [], True, [3.0, 1.0])["vector"]


async def test_update_refused_by_a_numeric_field_writes_nothing(client, index):
    await load(client, index, many_chunks(3))
    with pytest.raises(ValueError, match="configured as numeric"):
        await query.process_update_batch(client, index, ["c00000"], {"score": "high"}, FIELDS)
    assert (await client.hget(f"{index}::c00000", "metadata_score")) == b"0"


async def test_an_id_holding_a_colon_is_its_own_chunk(client, index, translator):
    chunks = [Chunk(id="a:b", content="first", metadata={"score": 1, "group": "colon"}),
              Chunk(id="b", content="second", metadata={"score": 2, "group": "plain"})]
    await load(client, index, chunks)
    colon = by_filter(F.eq("metadata.group", "colon"))
    result = await query.execute_query(client, index, translator, colon)
    assert [c.id for c in query.parse_redis_documents(result.docs, index_name=index)] == ["a:b"]
    ids = await query.get_doc_ids_for_deletion(client, index, translator, colon)
    assert ids == ["a:b"]
    assert await query.process_update_batch(client, index, ids, {"content": "changed"}, FIELDS) == 1
    assert await client.hget(f"{index}::a:b", "content") == b"changed"
    assert await query.delete_keys_batched(client, index, ids) == 1
    assert not await client.exists(f"{index}::a:b")
    assert await client.hgetall(f"{index}::b") == {
        **{k.encode(): (str(v).encode() if not isinstance(v, bytes) else v)
           for k, v in query.prepare_chunk_document(chunks[1], FIELDS, index_name=index).items()}}


async def test_field_level_update_patches_hashes(client, index):
    await load(client, index, many_chunks(3), [[1.0, 0.0]] * 3)
    vector = await client.hget(f"{index}::c00001", "vector")
    count = await query._process_update_batch_via_build_commands(client, index, ["c00001", "missing"],
                                                                 {"content": "new", "metadata": {"note": "x"}}, FIELDS)
    assert count == 1 and not await client.exists(f"{index}::missing")
    stored = await client.hgetall(f"{index}::c00001")
    assert stored[b"content"] == b"new" and stored[b"metadata_note"] == b"x" and stored[b"vector"] == vector


async def test_filter_keys_carrying_query_syntax_are_refused_before_any_request(client, index, translator):
    await load(client, index, many_chunks(3))
    hostile = by_filter(F.eq("metadata.group} | @content:{*", "x"))
    for call in (query.execute_query(client, index, translator, hostile),
                 query.get_doc_ids_for_deletion(client, index, translator, hostile),
                 query.collect_document_ids(client, index, translator, hostile)):
        with pytest.raises(ValueError, match="Invalid filter field name"):
            await call
    two_keys = QueryOptions(order=[OrderSpec(field="metadata.score", direction="asc"),
                                   OrderSpec(field="metadata.group", direction="asc")])
    with pytest.raises(ValueError, match="sorts by one field only"):
        await query.execute_query(client, index, translator, None, two_keys)
    assert client.sent == []
    assert len(await client.keys(f"{index}::*")) == 3


async def test_index_exists(client, index):
    assert await query.check_index_exists(client, index) is True
    assert await query.check_index_exists(client, own_index_name("missing")) is False


async def test_schema_read_back_as_an_acl_user_with_signs_in_the_password(client, index):
    user = f"vorn_acl_{uuid.uuid4().hex[:10]}"
    password = "p@ss/w:rd#1"
    await client.execute_command("ACL", "SETUSER", user, "on", f">{password}", "~*", "&*", "+@all")
    try:
        as_user = recording_client(username=user)
        as_user.connection_pool.connection_kwargs["password"] = password
        try:
            fields = query.get_filterable_fields_from_index(index, as_user, excluded_fields={"content", "metadata"})
        finally:
            await as_user.aclose()
    finally:
        await client.execute_command("ACL", "DELUSER", user)
    assert [(f["name"], f["type"].lower()) for f in fields] == [
        ("metadata.score", "numeric"), ("metadata.group", "tag"), ("metadata.note", "text"), ("vector", "vector")]
    translator = RedisQueryTranslator(lambda: fields)  # the types as read back choose the syntax
    assert translator.translate(by_filter(F.eq("metadata.group", "a b"))) == "@metadata_group:{a\\ b}"
    cached = []
    assert query.get_filterable_fields_from_index(index, client, cached_fields=cached) is cached
