"""The Milvus store and full-text capability against the Milvus engine (its
token-checking launcher): lazy creation, retrieval with and without server
limits, in-process ordering and paging, fuzzy matching, updates, deletes,
clears, counts and encryption."""

import logging
import os

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.encryptor import AESGCMEncryptor

BIG = 20_000


def chunks(n, start=0):
    return [Chunk(id=f"c{i:05d}", content=f"note number {i}", metadata={"n": i, "group": "ab"[i % 2]})
            for i in range(start, start + n)]


async def raw_rows(store, name=None, expr="", fields=("id", "content", "metadata", "sparse_vector")):
    return await store.client.query(collection_name=name or store.collection_name, filter=expr,
                                    output_fields=list(fields), limit=16384)


async def test_first_write_creates_the_collection_through_the_token_check(make_store, caplog):
    store = make_store().with_fulltext()
    assert not await store.client.has_collection(store.collection_name)
    with caplog.at_level(logging.INFO, logger="MilvusFulltextCapability"):
        await store.fulltext.create(Chunk(id="a", content="hello", metadata={}))
    assert await store.client.has_collection(store.collection_name)
    assert await store.client.list_indexes(store.collection_name) == ["sparse_vector"]
    described = await store.client.describe_collection(store.collection_name)
    assert [f["name"] for f in described["fields"]] == ["id", "content", "sparse_vector", "metadata"]
    records = [r for r in caplog.records if r.getMessage() == "Created and loaded collection with fulltext schema"]
    assert records and records[0].collection == store.collection_name
    # the sparse field holds one placeholder entry, never read by a search
    [row] = await raw_rows(store)
    assert len(row["sparse_vector"]) == 1


async def test_a_refused_token_fails_every_request(make_store):
    from pymilvus import MilvusException

    store = make_store(token="root:wrong").with_fulltext()
    with pytest.raises((MilvusException, RuntimeError)):
        await store.fulltext.create(Chunk(id="a", content="x"))


async def test_a_failed_load_of_an_existing_collection_is_raised(make_store, caplog):
    store = make_store().with_fulltext()
    await store.fulltext.ensure_index()
    client = store.client

    async def refuse(*args, **kwargs):
        raise RuntimeError("load refused")

    fulltext = store.fulltext
    original = client.load_collection
    client.load_collection = refuse
    try:
        with pytest.raises(RuntimeError, match="load refused"):
            await fulltext.ensure_index()
    finally:
        client.load_collection = original
    assert any(r.getMessage() == "Failed to load existing collection" and r.levelno == logging.ERROR
               for r in caplog.records)


async def test_retrieval_over_more_rows_than_one_request_returns(make_store):
    store = make_store().with_fulltext()
    await store.fulltext.create(chunks(BIG), batch_size=5000)
    queries = []
    query = store.client.query

    async def spy(**kwargs):
        queries.append(kwargs)
        return await query(**kwargs)

    store.client.query = spy
    everything = await store.fulltext.retrieve()
    assert len(everything) == BIG and len({c.id for c in everything}) == BIG
    assert len(await store.fulltext.retrieve(options=QueryOptions(limit=7))) == 7
    page = await store.fulltext.retrieve(
        F.eq("metadata.group", "a"), QueryOptions(order=[OrderSpec(field="metadata.n", direction="desc")],
                                                  offset=3, limit=4))
    assert [c.metadata["n"] for c in page] == [BIG - 8, BIG - 10, BIG - 12, BIG - 14]
    ordered = await store.fulltext.retrieve(options=QueryOptions(order_by="id", offset=BIG - 2, limit=5))
    assert [c.id for c in ordered] == [f"c{BIG - 2:05d}", f"c{BIG - 1:05d}"]
    assert await store.get_size() == BIG
    # a server refuses the empty expression without a limit
    assert queries and not [q for q in queries
                            if not q["filter"] and q.get("limit") is None and q["output_fields"] != ["count(*)"]]
    await store.fulltext.clear()
    assert await store.get_size() == 0
    assert await store.fulltext.retrieve() == []


async def test_fuzzy_matching_reads_words_windows(make_store):
    store = make_store().with_fulltext()
    await store.fulltext.create([
        Chunk(id="fox", content="The quick, brown fox", metadata={"k": 2}),
        Chunk(id="foxes", content="Foxes", metadata={"k": 1}),
        Chunk(id="far", content="slow green turtle", metadata={"k": 0}),
        Chunk(id="hello", content="Hello, world!", metadata={"k": 3}),
    ])
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("Quick-brown")] == ["fox"]
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("fox")] == ["fox", "foxes"]
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("fox", max_distance=1)] == ["fox"]
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("hello world", max_distance=0)] == ["hello"]
    assert await store.fulltext.retrieve_fuzzy("  ,; ") == []
    ordered = await store.fulltext.retrieve_fuzzy("fox", options=QueryOptions(order_by="metadata.k", limit=5))
    assert [c.id for c in ordered] == ["foxes", "fox"]
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("fox", filters=F.eq("metadata.k", 1))] == ["foxes"]


async def test_update_rewrites_text_and_metadata_and_keeps_the_sparse_field(make_store):
    store = make_store().with_fulltext(default_batch_size=2)
    await store.fulltext.create(chunks(5))
    before = {r["id"]: r["sparse_vector"] for r in await raw_rows(store)}
    await store.fulltext.update({"content": "renamed", "metadata": {"a": 1}, "a": 2, "id": "other"},
                                F.eq("metadata.group", "a"))
    found = {c.id: c for c in await store.fulltext.retrieve()}
    assert {i for i, c in found.items() if c.content == "renamed"} == {"c00000", "c00002", "c00004"}
    assert found["c00002"].metadata == {"n": 2, "group": "a", "a": 2, "id": "other"}
    assert found["c00001"].content == "note number 1" and "a" not in found["c00001"].metadata
    assert {r["id"]: r["sparse_vector"] for r in await raw_rows(store)} == before


async def test_skipped_updates_and_deletes_change_nothing(make_store, caplog):
    store = make_store().with_fulltext()
    await store.fulltext.create(chunks(3))
    with caplog.at_level(logging.INFO):
        await store.fulltext.update({"content": "x"})
        await store.fulltext.update({"content": "x"}, F.and_())
        await store.fulltext.update({"content": "x"}, F.eq("metadata.n", 99))
        await store.fulltext.delete(options=QueryOptions(limit=1))
    messages = [r.getMessage() for r in caplog.records]
    for expected in ("No filters provided for update operation. Skipping update.",
                     "Empty filter expression for update operation. Skipping update.",
                     "No records found matching the filters.",
                     "No filters provided for delete operation. Skipping deletion."):
        assert expected in messages
    assert {c.content for c in await store.fulltext.retrieve()} == {f"note number {i}" for i in range(3)}


async def test_deletes_by_filter_options_and_ids_and_exact_counts(make_store):
    from vorn_datastore.data_store.milvus.query import delete_by_ids

    store = make_store().with_fulltext()
    await store.fulltext.create(chunks(10))
    await store.fulltext.delete(F.gte("metadata.n", 8))
    assert await store.get_size() == 8
    assert await store.get_size(F.eq("metadata.group", "a")) == 4
    await store.fulltext.delete(F.lt("metadata.n", 8), QueryOptions(order_by="metadata.n", order_desc=True, limit=2))
    assert sorted(c.metadata["n"] for c in await store.fulltext.retrieve()) == [0, 1, 2, 3, 4, 5]
    await delete_by_ids(store.client, store.collection_name, [Chunk(id="c00000", content="")],
                        logging.getLogger("t"))
    assert await store.get_size() == 5
    with pytest.raises(RuntimeError, match="^Failed to get size: "):
        await store.get_size(F.any_("metadata.tags", ["a"]))


@pytest.mark.parametrize(("filters", "expected"), [
    # a key the record lacks and a JSON null both count as null
    (F.eq("metadata.note", None), ["a", "c"]),
    (F.ne("metadata.note", None), ["b"]),
    (F.and_(F.eq("metadata.note", None), F.gt("metadata.n", 0)), ["c"]),
])
async def test_a_none_value_tests_nullness_on_the_engine(make_store, filters, expected):
    store = make_store().with_fulltext()
    await store.fulltext.create([Chunk(id="a", content="first", metadata={"n": 0}),
                                 Chunk(id="b", content="second", metadata={"n": 1, "note": "kept"}),
                                 Chunk(id="c", content="third", metadata={"n": 2, "note": None})])
    found = await store.fulltext.retrieve(filters, QueryOptions(order_by="id"))
    assert [c.id for c in found] == expected
    assert await store.get_size(filters) == len(expected)
    await store.fulltext.delete(filters)
    assert sorted(c.id for c in await store.fulltext.retrieve()) == sorted({"a", "b", "c"} - set(expected))


async def test_text_contains_matches_percent_and_underscore_as_themselves(make_store):
    store = make_store().with_fulltext()
    await store.fulltext.create([Chunk(id="u", content="a_b"), Chunk(id="x", content="axb"),
                                 Chunk(id="p", content="50% off"), Chunk(id="q", content="say \"hi\"")])
    assert {c.id for c in await store.fulltext.retrieve(F.text_contains("content", "a_b"))} == {"u"}
    assert {c.id for c in await store.fulltext.retrieve(F.text_contains("content", "%"))} == {"p"}
    assert {c.id for c in await store.fulltext.retrieve(F.text_contains("content", '"hi"'))} == {"q"}
    await store.fulltext.delete(F.text_contains("content", "%"))
    assert {c.id for c in await store.fulltext.retrieve()} == {"u", "x", "q"}


@pytest.mark.xfail(strict=True, reason="milvus-lite ignores like escapes on JSON paths (docs/engines.md)")
async def test_text_contains_on_metadata_with_an_underscore(make_store):
    store = make_store().with_fulltext()
    await store.fulltext.create([Chunk(id="u", content="", metadata={"t": "a_b"}), Chunk(id="x", content="", metadata={"t": "axb"})])
    assert {c.id for c in await store.fulltext.retrieve(F.text_contains("metadata.t", "a_b"))} == {"u"}


async def test_encryption_stores_ciphertext_and_returns_plaintext(make_store):
    store = make_store().with_encryption(AESGCMEncryptor(os.urandom(32)), ["content"]).with_fulltext()
    sent = []
    upsert = store.client.upsert

    async def spy(**kwargs):
        sent.extend(kwargs["data"])
        return await upsert(**kwargs)

    store.client.upsert = spy
    await store.fulltext.create([Chunk(id="a", content="secret text", metadata={"k": 1})])
    assert sent and sent[0]["content"] != "secret text"
    await store.fulltext.update({"content": "new secret"}, F.eq("id", "a"))
    [row] = await raw_rows(store)
    assert row["content"] not in ("secret text", "new secret")
    [chunk] = await store.fulltext.retrieve()
    assert chunk.content == "new secret"


async def test_store_surface(make_store):
    from vorn_datastore.data_store.milvus import MilvusDataStore

    store = make_store(timeout=12)
    assert store.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.HYBRID, CapabilityType.VECTOR]
    assert store.timeout == 12
    with pytest.raises(ValueError, match="Batch size must be a positive integer, got 0"):
        store.with_fulltext(default_batch_size=0)
    assert store.with_fulltext(collection_name="") is store
    assert store.fulltext.collection_name == store.collection_name
    other = store.with_fulltext(collection_name="vorn_mv_other_" + store.collection_name[-12:])
    assert other.fulltext.collection_name != store.collection_name
    assert MilvusDataStore.translate_query_filter(None) is None
    assert MilvusDataStore.translate_query_filter(F.eq("id", "a")) == 'id == "a"'
    with pytest.raises(KeyError, match="client"):
        store._initialize_fulltext_capabilities(collection_name="x", uri="u")
