"""The Redis vector capability against the search server: the index set-up
(one probe, FLAT cosine field, adoption, concurrent first use), similarity
search with filters, paging and ordering, the filter-only read, updates that
keep, replace or recompute vectors, deletes by order and of every match,
clear, the key form, and encryption."""

import asyncio
import os
import struct

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.redis.vector import RedisVectorCapability
from vorn_datastore.encryptor import AESGCMEncryptor

pytestmark = pytest.mark.engine("redis-stack")

DIM = 4
QUERY = [1.0, 0.0, 0.0, 0.0]


def ranked_vector(i):
    """Vectors whose cosine distance to QUERY grows with i."""
    return [1.0, 0.25 * i, 0.0, 0.0]


def ranked(n=10, prefix="c"):
    return [(Chunk(id=f"{prefix}{i}", content=f"chunk number {i}",
                   metadata={"score": i, "group": "even" if i % 2 == 0 else "odd"}), ranked_vector(i))
            for i in range(n)]


def capability(client, name, invoker=None, **kwargs):
    return RedisVectorCapability(name, client, invoker or FakeEMInvoker(DIM), **kwargs)


async def keys_of(client, name):
    return {k.decode() async for k in client.scan_iter(match=f"{name}::*", count=1000)}


async def index_info(client, name):
    info = await client.ft(name).info()
    return info


def attributes(info):
    out = {}
    for entry in info["attributes"]:
        entry = dict(zip(entry[::2], entry[1::2])) if isinstance(entry, list) else entry
        decoded = {(k.decode() if isinstance(k, bytes) else k): (v.decode() if isinstance(v, bytes) else v)
                   for k, v in entry.items()}
        out[decoded["attribute"]] = decoded
    return out


# --- set-up --------------------------------------------------------------------------------------


async def test_concurrent_first_calls_probe_once_and_make_a_flat_cosine_index(client, names):
    name = names("vec")
    invoker = FakeEMInvoker(DIM)
    cap = capability(client, name, invoker)
    results = await asyncio.gather(*(cap.retrieve_by_vector(QUERY) for _ in range(10)))
    assert results == [[]] * 10
    assert invoker.calls == ["test"]
    info = await index_info(client, name)
    fields = attributes(info)
    assert set(fields) == {"id", "content", "vector"}
    vector = {k.lower(): v for k, v in fields["vector"].items()}
    assert (vector["type"], vector["algorithm"], vector["distance_metric"], int(vector["dim"])) == (
        "VECTOR", "FLAT", "COSINE", DIM)
    prefixes = [p.decode() if isinstance(p, bytes) else p for p in dict(
        zip(info["index_definition"][::2], info["index_definition"][1::2]))["prefixes"]] \
        if isinstance(info["index_definition"], list) else info["index_definition"]["prefixes"]
    assert prefixes == [f"{name}::"]


async def test_ten_capabilities_creating_first_all_succeed(client, names):
    name = names("vec")
    caps = [capability(client, name) for _ in range(10)]
    await asyncio.gather(*(cap.create_from_vector(ranked(3, prefix=f"w{i}_")) for i, cap in enumerate(caps)))
    assert len(await keys_of(client, name)) == 30
    found = await caps[0].retrieve_by_vector(QUERY, options=QueryOptions(limit=100))
    assert len(found) == 30


async def test_a_ready_index_is_adopted_unchanged(client, names):
    name = names("vec")
    first = capability(client, name)
    await first.create_from_vector(ranked(4))
    client.sent.clear()
    second = capability(client, name)
    await second.ensure_index([{"name": "metadata.other", "type": "numeric"}])
    assert "FT.CREATE" not in client.sent and "FT.ALTER" not in client.sent
    assert sorted(f["name"] for f in second._filterable_fields) == ["metadata.group", "metadata.score"]
    assert set(attributes(await index_info(client, name))) == {
        "id", "content", "vector", "metadata_score", "metadata_group"}
    found = await second.retrieve_by_vector(QUERY, filters=F.eq("metadata.group", "odd"))
    assert [c.id for c in found] == ["c1", "c3"]


async def test_ensure_index_reports_a_failing_probe_and_recovers(client, names):
    name = names("vec")
    cap = capability(client, name, FakeEMInvoker(DIM, fail_times=1))
    with pytest.raises(RuntimeError, match=f"Failed to ensure Redis vector index '{name}': fake embedding failure"):
        await cap.ensure_index()
    assert not await client.exists(name) and cap._vector_dim is None
    await cap.ensure_index()
    assert cap._vector_dim == DIM and cap._index_ensured


# --- create and search -------------------------------------------------------------------------


async def test_search_is_nearest_first_with_scores_and_filters(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked())
    found = await cap.retrieve_by_vector(QUERY, filters=F.eq("metadata.group", "even"))
    assert [c.id for c in found] == ["c0", "c2", "c4", "c6", "c8"]
    scores = [c.score for c in found]
    assert all(0.0 <= s <= 1.0 for s in scores) and scores == sorted(scores, reverse=True)
    assert scores[0] == pytest.approx(1.0)
    assert found[1].metadata == {"score": 2, "group": "even"} and found[1].content == "chunk number 2"
    numeric = await cap.retrieve_by_vector(QUERY, filters=F.gt("metadata.score", 6))
    assert [c.id for c in numeric] == ["c7", "c8", "c9"]


def with_metadata_ids():
    # ids with signs the tag syntax reserves, and a metadata key "id" of its own (numeric)
    ids = ["c0", "c-1", "c 2", "c3"]
    return [(Chunk(id=cid, content=f"chunk {i}", metadata={"id": i, "group": "g"}), ranked_vector(i))
            for i, cid in enumerate(ids)]


@pytest.mark.parametrize(("filters", "expected"), [
    (F.eq("id", "c-1"), ["c-1"]),
    (F.ne("id", "c0"), ["c-1", "c 2", "c3"]),
    (F.in_("id", ["c 2", "c3", "zz"]), ["c 2", "c3"]),
    (F.nin("id", ["c0", "c 2"]), ["c-1", "c3"]),
    (F.or_(F.eq("id", "c0"), F.eq("metadata.id", 3)), ["c0", "c3"]),
    (F.eq("metadata.id", 2), ["c 2"]),
    (F.gte("metadata.id", 2), ["c 2", "c3"]),
])
async def test_filters_on_the_chunk_id_and_a_metadata_id(client, names, filters, expected):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(with_metadata_ids())
    found = await cap.retrieve_by_vector(QUERY, filters=filters)
    assert [c.id for c in found] == expected
    await cap.delete(filters)
    remaining = await cap.retrieve_by_vector(QUERY)
    assert [c.id for c in remaining] == [c.id for c, _ in with_metadata_ids() if c.id not in expected]


@pytest.mark.parametrize("options, expected", [
    (None, [f"c{i}" for i in range(10)]),
    (QueryOptions(limit=3), ["c0", "c1", "c2"]),
    (QueryOptions(limit=3, offset=3), ["c3", "c4", "c5"]),
    (QueryOptions(limit=0), [f"c{i}" for i in range(10)]),
    (QueryOptions(limit=4, order=[OrderSpec(field="metadata.score", direction="desc")]), ["c3", "c2", "c1", "c0"]),
    (QueryOptions(limit=3, offset=6, order_by="metadata.score", order_desc=True), ["c8", "c7", "c6"]),
])
async def test_paging_and_ordering_of_a_search(client, names, options, expected):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked(12))
    found = await cap.retrieve_by_vector(QUERY, options=options)
    assert [c.id for c in found] == expected


async def test_ids_lose_the_index_prefix_and_keys_are_exact(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector([(Chunk(id=f"{name}:abc", content="prefixed"), ranked_vector(1)),
                                  (Chunk(id="x:y", content="colon"), ranked_vector(2))])
    assert await keys_of(client, name) == {f"{name}::abc", f"{name}::x:y"}
    found = await cap.retrieve_by_vector(QUERY)
    assert [c.id for c in found] == ["abc", "x:y"]


@pytest.mark.parametrize("settings", [{"protocol": 2}, {"protocol": 3}, {"protocol": 2, "decode_responses": True},
                                      {"protocol": 3, "decode_responses": True}])
async def test_search_replies_of_either_protocol_read_back_whole(names, settings):
    """The search reply is read here: both protocols' layouts, text or bytes,
    ids holding "::", content with undecodable bytes, metadata that is not JSON
    or missing, and a failing search wrapped as the index client wraps it."""
    from redisvl.exceptions import RedisSearchError

    from redis_support import recording_client

    client = recording_client(**settings)
    try:
        name = names("vec")
        cap = capability(client, name)
        await cap.create_from_vector([(Chunk(id="x::y:z", content="caf\u00e9", metadata={"n": 1}), ranked_vector(0)),
                                      (Chunk(id="plain", content="second", metadata={"n": 2}), ranked_vector(1))])
        vector = struct.pack("<4f", *ranked_vector(2))
        # a client decoding replies itself refuses invalid UTF-8 before we see it
        content = "ok" if settings.get("decode_responses") else b"ok\xff"
        await client.hset(f"{name}::bad", mapping={"id": "bad", "content": content, "metadata": "{not json",
                                                   "vector": vector})
        await client.hset(f"{name}::bare", mapping={"vector": struct.pack("<4f", *ranked_vector(3))})
        found = await cap.retrieve_by_vector(QUERY, options=QueryOptions(limit=4))
        assert [(c.id, c.content, c.metadata) for c in found] == [
            ("x::y:z", "caf\u00e9", {"n": 1}), ("plain", "second", {"n": 2}), ("bad", "ok", {}), ("bare", "", {})]
        assert found[0].score == pytest.approx(1.0) and [c.score for c in found] == sorted(
            (c.score for c in found), reverse=True)
        with pytest.raises(RedisSearchError, match="^Error while searching: .*") as caught:
            await cap.retrieve_by_vector([1.0, 0.0])
        assert caught.value.__cause__ is not None
    finally:
        await client.aclose()


async def test_a_numeric_field_refuses_text_and_later_keys_gain_fields(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked(3))
    with pytest.raises(ValueError, match="Metadata field 'score' is configured as numeric but got value of type str: high"):
        await cap.create_from_vector([(Chunk(id="bad", content="x", metadata={"score": "high"}), ranked_vector(1))])
    assert f"{name}::bad" not in await keys_of(client, name)
    # a key first seen in a later batch becomes a field, so filters on it work
    await cap.create_from_vector([(Chunk(id="late", content="late", metadata={"lang": "de", "score": 1}),
                                   ranked_vector(5))])
    found = await cap.retrieve_by_vector(QUERY, filters=F.eq("metadata.lang", "de"))
    assert [c.id for c in found] == ["late"]


@pytest.mark.parametrize("pairs, error", [
    ([(Chunk(id="a", content="ok"), [1, 0, 0, 0]), ({"id": "b"}, [1, 0, 0, 0])], "Expected Chunk, got dict"),
    ([(Chunk(id="a", content="   "), [1, 0, 0, 0])], "Chunk content cannot be empty."),
])
async def test_refused_batches_write_nothing(client, names, pairs, error):
    name = names("vec")
    cap = capability(client, name)
    with pytest.raises(ValueError, match=error):
        await cap.create_from_vector(pairs)
    assert await keys_of(client, name) == set()
    assert not cap._index_ensured


async def test_encryption_stores_ciphertext_and_returns_plaintext(client, names):
    name = names("vec")
    encryption = EncryptionCapability(encryptor=AESGCMEncryptor(os.urandom(32)), encrypted_fields={"content"})
    invoker = FakeEMInvoker(DIM)
    cap = capability(client, name, invoker, encryption=encryption)
    chunks = [Chunk(id=f"e{i}", content=f"secret {i}", metadata={"n": i}) for i in range(3)]
    await cap.create(chunks)
    stored = {(await client.hget(f"{name}::e{i}", "content")).decode() for i in range(3)}
    assert not stored & {f"secret {i}" for i in range(3)}
    found = await cap.retrieve("secret 1")
    assert found[0].id == "e1" and found[0].content == "secret 1" and found[0].score == pytest.approx(1.0)
    read, ids = await cap._retrieve_by_filters(F.gte("metadata.n", 1).to_query_filter())
    assert sorted(ids) == ["e1", "e2"]
    assert sorted(c.content for c in read) == ["secret 1", "secret 2"]


# --- update ----------------------------------------------------------------------------------------


async def test_updates_keep_replace_or_recompute_vectors_under_the_same_keys(client, names):
    name = names("vec")
    invoker = FakeEMInvoker(DIM)
    cap = capability(client, name, invoker)
    await cap.create_from_vector(ranked(6))
    keys = await keys_of(client, name)
    before = {k: await client.hget(k, "vector") for k in keys}

    await cap.update({"metadata": {"flag": "x"}}, filters=F.eq("metadata.group", "even"))
    assert {k: await client.hget(k, "vector") for k in keys} == before
    even = await cap.retrieve_by_vector(QUERY, filters=F.eq("metadata.group", "even"))
    assert [(c.id, c.metadata) for c in even] == [
        (f"c{i}", {"score": i, "group": "even", "flag": "x"}) for i in (0, 2, 4)]

    await cap.update({"content": "brand new text"}, filters=F.eq("metadata.score", 1))
    assert await client.hget(f"{name}::c1", "vector") == struct.pack("<4f", *invoker.embed("brand new text"))
    assert (await client.hget(f"{name}::c1", "content")).decode() == "brand new text"

    await cap.update({"vector": [0.0, 0.0, 1.0, 0.0]}, filters=F.eq("metadata.group", "odd"))
    for i in (1, 3, 5):
        assert await client.hget(f"{name}::c{i}", "vector") == struct.pack("<4f", 0.0, 0.0, 1.0, 0.0)
    assert await keys_of(client, name) == keys
    assert (await client.hget(f"{name}::c3", "metadata")).decode() == '{"score": 3, "group": "odd"}'


async def test_updates_without_clauses_are_skipped(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked(2))
    for filters in (None, QueryFilter(filters=[])):
        await cap.update({"content": "changed", "vector": [0.0, 1.0, 0.0, 0.0]}, filters=filters)
    assert (await client.hget(f"{name}::c0", "content")).decode() == "chunk number 0"


# --- delete and clear ------------------------------------------------------------------------------


async def test_delete_by_order_and_limit_removes_exactly_the_first(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked(8))
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")], limit=2)
    await cap.delete(filters=F.gte("metadata.score", 0), options=options)
    assert await keys_of(client, name) == {f"{name}::c{i}" for i in range(6)}
    await cap.delete(filters=F.eq("metadata.group", "even"), options=QueryOptions(limit=1, offset=1, order_by="metadata.score"))
    assert f"{name}::c2" not in await keys_of(client, name)


async def test_update_and_delete_reach_every_match_past_the_search_cap(client, names):
    # the server pages a search no further than 10,000 results
    name = names("vec")
    cap = capability(client, name)
    many = [(Chunk(id=f"m{i:05d}", content="many", metadata={"kind": "bulk"}), [1.0, i % 7, 0.0, 0.0])
            for i in range(12000)]
    many += [(Chunk(id=f"k{i}", content="kept", metadata={"kind": "kept"}), [0.0, 1.0, 0.0, 0.0]) for i in range(5)]
    await cap.create_from_vector(many, batch_size=3000)
    await cap.update({"metadata": {"mark": "seen"}}, filters=F.eq("metadata.kind", "bulk"), batch_size=2000)
    keys = sorted(await keys_of(client, name))
    async with client.pipeline(transaction=False) as pipe:
        for key in keys:
            pipe.hget(key, "metadata_mark")
        marks = await pipe.execute()
    assert sum(mark == b"seen" for mark in marks) == 12000
    await cap.delete(filters=F.eq("metadata.kind", "bulk"), batch_size=1000)
    assert await keys_of(client, name) == {f"{name}::k{i}" for i in range(5)}


async def test_delete_without_filters_is_a_no_op(client, names):
    name = names("vec")
    cap = capability(client, name)
    await cap.create_from_vector(ranked(3))
    await cap.delete(options=QueryOptions(limit=5))
    assert len(await keys_of(client, name)) == 3
    await cap.delete(filters=QueryFilter(filters=[]))
    assert await keys_of(client, name) == set()


async def test_clear_keeps_the_index_and_leaves_a_longer_name_alone(client, names):
    name = names("vec")
    other = names(name=name + ":old")
    cap, neighbour = capability(client, name), capability(client, other)
    await cap.create_from_vector(ranked(5))
    await neighbour.create_from_vector(ranked(4, prefix="o"))
    assert [c.id for c in await cap.retrieve_by_vector(QUERY, options=QueryOptions(limit=20))] == [
        f"c{i}" for i in range(5)]
    await cap.clear()
    assert await keys_of(client, name) == set()
    assert len(await keys_of(client, other)) == 4
    assert int((await index_info(client, name))["num_docs"]) == 0
    await cap.create_from_vector(ranked(1))
    assert [c.id for c in await cap.retrieve_by_vector(QUERY)] == ["c0"]
