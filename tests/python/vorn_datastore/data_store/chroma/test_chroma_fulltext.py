"""The Chroma full-text capability on each client type: records written
without vectors (the collection's deterministic embedding function embeds
them), filtered, ordered and paged retrieval, fuzzy retrieval in the
candidate window, updates that merge, deletes by filter and by options, clear,
and the empty id set that touches nothing."""

import logging

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.chroma import ChromaFulltextCapability

pytestmark = pytest.mark.engine("chroma")

NOTHING = [F.in_("id", []), F.and_(F.eq("id", "r1"), F.eq("id", "r2")), F.and_(F.in_("id", []), F.eq("kind", "a"))]


def records():
    return [
        Chunk(id="r1", content="alpha one", metadata={"kind": "a", "rank": 1, "tags": ["x", "y"], "v": 3}),
        Chunk(id="r2", content="beta two", metadata={"kind": "b", "rank": 2, "cfg": {"deep": True}, "v": None}),
        Chunk(id="r3", content="alpha three", metadata={"kind": "a", "rank": 3, "v": "b"}),
        Chunk(id="r4", content="gamma four", metadata={"kind": "c", "rank": 4, "v": True}),
        Chunk(id="r5", content="delta five", metadata={"kind": "c", "rank": 5, "v": 1.5}),
    ]


async def loaded(make_store, **registration):
    store = make_store(prepared=True).with_fulltext(**registration)
    await store.fulltext.create(records())
    return store


def ids(chunks):
    return [c.id for c in chunks]


async def test_a_create_of_stored_ids_is_refused_and_writes_nothing(make_store, caplog):
    store = await loaded(make_store)
    name = store.fulltext.collection_name
    batch = [Chunk(id="r9", content="new nine"), Chunk(id="r4", content="new four"),
             Chunk(id="r2", content="new two"), Chunk(id="r4", content="again four")]
    message = f"Failed to create records: ids already stored in collection '{name}': 'r4', 'r2'"
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError) as refused:
        await store.fulltext.create(batch)
    assert str(refused.value) == message
    assert message in caplog.messages
    kept = await store.fulltext.retrieve(options=QueryOptions(order_by="id"))
    assert [(c.id, c.content) for c in kept] == [(c.id, c.content) for c in records()]


async def test_records_are_embedded_by_the_collections_own_function(make_store):
    from engines.chroma_support import VornTestHashEmbedding

    store = await loaded(make_store)
    got = store.fulltext.collection.get(ids=["r1"], include=["embeddings", "documents", "metadatas"])
    assert list(got["embeddings"][0]) == pytest.approx(VornTestHashEmbedding()(["alpha one"])[0], abs=1e-6)
    assert got["metadatas"][0]["tags"] == '__chroma_json:{"__tag__": true, "data": ["x", "y"]}'
    assert store.fulltext.get_size() == 5 and await store.get_size() == 5


async def test_retrieve_by_filter_order_and_page(make_store):
    store = await loaded(make_store)
    ft = store.fulltext
    everything = await ft.retrieve()
    assert sorted(ids(everything)) == ["r1", "r2", "r3", "r4", "r5"]
    r1 = next(c for c in everything if c.id == "r1")
    assert r1.content == "alpha one" and r1.metadata["tags"] == ["x", "y"] and r1.score is None
    assert sorted(ids(await ft.retrieve(F.eq("metadata.kind", "a")))) == ["r1", "r3"]
    assert sorted(ids(await ft.retrieve(F.and_(F.gte("rank", 2), F.nin("kind", ["c"]))))) == ["r2", "r3"]
    assert ids(await ft.retrieve(F.in_("id", ["r4", "zz"]))) == ["r4"]
    # mixed kinds and nulls: booleans, numbers, strings, then nulls
    ordered = await ft.retrieve(options=QueryOptions(order=[OrderSpec(field="metadata.v", direction="asc")]))
    assert ids(ordered) == ["r4", "r5", "r1", "r3", "r2"]
    ordered = await ft.retrieve(options=QueryOptions(order_by="metadata.rank", order_desc=True, limit=2, offset=1))
    assert ids(ordered) == ["r4", "r3"]
    page = await ft.retrieve(F.gte("rank", 1), QueryOptions(limit=2, offset=1))
    assert len(page) == 2
    assert await ft.retrieve(options=QueryOptions(limit=0, order=[OrderSpec(field="id", direction="asc")])) == []
    for f in NOTHING:
        assert await ft.retrieve(f) == []


async def test_unsupported_filters_and_options_are_refused_before_any_request(make_store):
    store = make_store(prepared=True).with_fulltext()
    with pytest.raises(ValueError, match="Unsupported filter operator 'text_contains' for retrieve. Operators: "
                                         "!=, <, <=, ==, >, >=, array_contains, in, nin."):
        await store.fulltext.retrieve(F.text_contains("content", "alpha"))
    with pytest.raises(ValueError, match="Unsupported query option 'include_fields' for retrieve. Options: limit, "
                                         "offset, order, order_by, order_desc."):
        await store.fulltext.retrieve(options=QueryOptions(include_fields=["content"]))
    with pytest.raises(NotImplementedError, match="array membership"):
        await store.fulltext.retrieve(F.array_contains("tags", "x"))


async def test_fuzzy_finds_within_the_candidate_window_and_misses_beyond(make_store):
    store = make_store(prepared=True).with_fulltext(num_candidates=5)
    ft = store.fulltext
    # no metadata at all: Chroma refuses an empty mapping, the capability writes none
    await ft.create([Chunk(id=f"f{i:02d}", content=f"filler text {i:02d}") for i in range(12)])
    assert all(c.metadata == {} for c in await ft.retrieve())
    first = ids(await ft.retrieve(options=QueryOptions(limit=5)))
    outside = next(i for i in ids(await ft.retrieve()) if i not in first)
    content_outside = f"filler text {outside[1:]}"
    content_inside = f"filler text {first[0][1:]}"
    assert ids(await ft.retrieve_fuzzy(content_inside, max_distance=0)) == [first[0]]
    assert await ft.retrieve_fuzzy(content_outside, max_distance=0) == []
    near = await ft.retrieve_fuzzy(content_inside, max_distance=2)
    assert near[0].id == first[0] and set(ids(near)) <= set(first)
    assert ids(await ft.retrieve_fuzzy(content_inside.upper(), max_distance=0)) == []
    assert await ft.retrieve_fuzzy("x", max_distance=-1) == []
    assert len(await ft.retrieve_fuzzy(content_inside, max_distance=2, options=QueryOptions(limit=1, offset=1))) <= 1
    for f in NOTHING:
        assert await ft.retrieve_fuzzy(content_inside, filters=f) == []


async def test_update_merges_and_keeps_lists(make_store, caplog):
    store = await loaded(make_store)
    ft = store.fulltext
    await ft.update({"metadata": {"rank": 10, "extra": {"n": [1, 2]}}, "status": "seen"}, F.eq("kind", "a"))
    updated = {c.id: c for c in await ft.retrieve(F.eq("kind", "a"))}
    assert updated["r1"].metadata == {"kind": "a", "rank": 10, "tags": ["x", "y"], "v": 3, "extra": {"n": [1, 2]},
                                      "status": "seen"}
    assert updated["r3"].content == "alpha three"
    await ft.update({"content": "changed", "metadata": {"rank": 7}, "rank": 8}, F.eq("id", "r2"))
    (r2,) = await ft.retrieve(F.eq("id", "r2"))
    assert r2.content == "changed" and r2.metadata["rank"] == 8 and r2.metadata["cfg"] == {"deep": True}
    before = {c.id: (c.content, c.metadata) for c in await ft.retrieve()}
    caplog.set_level(logging.INFO)
    for f in [None, QueryFilter(filters=[]), *NOTHING]:
        await ft.update({"content": "must not land"}, f)
    assert {c.id: (c.content, c.metadata) for c in await ft.retrieve()} == before
    assert "No filters provided for update operation. No operation will be performed." in caplog.text
    assert "No records found matching the filters." in caplog.text


async def test_update_in_batches(make_store):
    store = await loaded(make_store)
    ft = store.fulltext
    await ft.update({"metadata": {"batched": True}}, F.gte("rank", 1), batch_size=2)
    assert all(c.metadata["batched"] is True for c in await ft.retrieve())


async def test_deletes_by_filter_by_options_and_nothing(make_store, caplog):
    store = await loaded(make_store)
    ft = store.fulltext
    caplog.set_level(logging.INFO)
    for f in [None, QueryFilter(filters=[]), *NOTHING]:
        await ft.delete(f)
    assert ft.get_size() == 5
    assert "No filters or options provided, delete is a no-op." in caplog.text
    await ft.delete(F.eq("kind", "c"))
    assert sorted(ids(await ft.retrieve())) == ["r1", "r2", "r3"]
    await ft.delete(options=QueryOptions(order=[OrderSpec(field="metadata.rank", direction="desc")], limit=1))
    assert sorted(ids(await ft.retrieve())) == ["r1", "r2"]
    await ft.delete(F.eq("kind", "zz"), QueryOptions(limit=3))
    assert "No records found matching the filters and options." in caplog.text
    await ft.delete(options=QueryOptions(limit=1))
    assert ft.get_size() == 1
    await ft.clear()
    assert ft.get_size() == 0
    await ft.clear()  # an empty collection: one read, no delete


async def test_registration_picks_the_collection_and_candidates(make_store):
    store = make_store(prepared=True)
    other, other_name = make_store.collection(store)
    store.with_fulltext(num_candidates=10)
    assert store.fulltext.num_candidates == 10 and store.fulltext.collection_name == store.collection_name
    store.with_fulltext(collection_name="")
    assert store.fulltext.num_candidates == 50 and store.fulltext.collection_name == store.collection_name
    store.with_fulltext(collection_name=other_name)
    await store.fulltext.create([Chunk(id="o1", content="elsewhere")])
    assert other.count() == 1 and await store.get_size() == 0
    assert isinstance(store.fulltext, ChromaFulltextCapability)
    with pytest.raises(ValueError, match="Default batch size must be a positive integer."):
        ChromaFulltextCapability(store.collection_name, store.client, default_batch_size=0)


@pytest.mark.parametrize("encrypt_first", [True, False])
async def test_encryption_before_or_after_registration(make_store, encrypt_first):
    from vorn_datastore.encryptor import AESGCMEncryptor

    encryptor = AESGCMEncryptor(b"k" * 32)
    store = make_store(prepared=True)
    if encrypt_first:
        store.with_encryption(encryptor, ["content"]).with_fulltext()
    else:
        store.with_fulltext().with_encryption(encryptor, ["content"])
    await store.fulltext.create([Chunk(id="s1", content="secret words", metadata={"kind": "a"})])
    stored = store.fulltext.collection.get(ids=["s1"], include=["documents"])["documents"][0]
    assert "secret" not in stored and encryptor.decrypt(stored) == "secret words"
    (back,) = await store.fulltext.retrieve(F.eq("kind", "a"))
    assert back.content == "secret words"
