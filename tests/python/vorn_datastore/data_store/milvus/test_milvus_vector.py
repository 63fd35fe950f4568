"""The Milvus vector capability against the Milvus engine: index types and
metrics with their scores and paging, dimension checks and inference,
concurrent first creates, a text field of another name, updates that
replace vectors, deletes, clears and encryption. Collections are shared by
the cases of a table (each index build takes at least half a second)."""

import asyncio
import logging
import math
import os

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.encryptor import AESGCMEncryptor

DIM = 4


def unit(angle):
    """Unit vectors on a circle in the first two axes: nearness follows the angle."""
    return [math.cos(angle), math.sin(angle), 0.0, 0.0]


def fan(n):
    """n chunks at growing angles from the query direction (angle 0)."""
    return [(Chunk(id=f"v{i:02d}", content=f"point {i}", metadata={"i": i, "half": "ab"[i >= n // 2]}),
             unit(i * 0.1)) for i in range(n)]


@pytest.mark.parametrize("index_type", ["IVF_FLAT", "HNSW"])
async def test_scores_and_pages_for_every_metric(make_store, index_type):
    store = make_store()
    for metric in ("L2", "IP", "COSINE"):
        store.with_vector(FakeEMInvoker(DIM), collection_name=f"{store.collection_name}_{metric.lower()}",
                          dimension=DIM, distance_metric=metric, index_type=index_type)
        cap = store.vector
        await cap.create_from_vector(fan(12))
        hits = await cap.retrieve_by_vector(unit(0.0), options=QueryOptions(limit=10))
        assert [c.id for c in hits] == [f"v{i:02d}" for i in range(10)], metric
        scores = [c.score for c in hits]
        assert scores == sorted(scores, reverse=True), (metric, scores)
        if metric != "IP":
            assert all(0.0 <= s <= 1.0 for s in scores), (metric, scores)
        assert scores[0] > 0.99, (metric, scores)
        page = await cap.retrieve_by_vector(unit(0.0), options=QueryOptions(limit=5, offset=3))
        assert [c.id for c in page] == [f"v{i:02d}" for i in range(3, 8)], metric
        narrowed = await cap.retrieve_by_vector(unit(0.0), F.eq("metadata.half", "b"), QueryOptions(limit=3))
        assert [c.id for c in narrowed] == ["v06", "v07", "v08"], metric
    indexes = await store.client.describe_index(f"{store.collection_name}_cosine", "dense_vector")
    assert indexes["index_type"] == index_type


async def test_dimension_checks_refuse_before_any_write(make_store):
    store = make_store().with_vector(FakeEMInvoker(DIM), dimension=DIM)
    with pytest.raises(ValueError, match="Vector dimension mismatch: expected 4, got 3"):
        await store.vector.create_from_vector([(Chunk(id="a", content="x"), [1.0, 0.0, 0.0])])
    await store.vector.create_from_vector([(Chunk(id="a", content="x"), unit(0))])
    with pytest.raises(ValueError, match="Vector dimension mismatch: expected 4, got 2"):
        await store.vector.create_from_vector([(Chunk(id="b", content="y"), unit(0)), (Chunk(id="c", content="z"), [1.0, 2.0])])
    with pytest.raises(ValueError, match="Vector dimension mismatch: expected 4, got 1"):
        await store.vector.retrieve_by_vector([1.0])
    with pytest.raises(ValueError, match="Vector dimension mismatch"):
        await store.vector.update({"vector": [1.0]}, F.eq("id", "a"))
    assert [c.id for c in await store.vector.retrieve_by_vector(unit(0))] == ["a"]


async def test_concurrent_first_creates_build_one_collection_and_one_index(make_store, caplog):
    store = make_store().with_vector(FakeEMInvoker(DIM), dimension=DIM)
    with caplog.at_level(logging.INFO, logger="MilvusVectorCapability"):
        await asyncio.gather(*(store.vector.create_from_vector([(Chunk(id=f"c{i}", content="x"), unit(i))])
                               for i in range(10)))
    created = [r for r in caplog.records if r.getMessage().startswith("Created ")]
    assert len(created) == 1 and created[0].getMessage() == "Created IVF_FLAT index."
    assert await store.client.list_indexes(store.collection_name) == ["dense_vector"]
    assert await store.get_size() == 10


async def test_dimension_is_read_from_an_existing_collection_inside_a_coroutine(make_store):
    first = make_store().with_vector(FakeEMInvoker(DIM), dimension=DIM, vector_field="emb")
    await first.vector.create_from_vector(fan(3))
    second = make_store(collection_name=first.collection_name).with_vector(FakeEMInvoker(DIM), vector_field="emb")
    assert second.vector.dimension is None  # read at the first operation: a running loop is not blocked
    assert [c.id for c in await second.vector.retrieve_by_vector(unit(0), options=QueryOptions(limit=1))] == ["v00"]
    assert second.vector.dimension == DIM
    missing = make_store().with_vector(FakeEMInvoker(DIM))
    with pytest.raises(ValueError, match="Vector dimension is required when creating a new collection."):
        await missing.vector.retrieve_by_vector(unit(0))
    wrong = make_store(collection_name=first.collection_name).with_vector(FakeEMInvoker(DIM), vector_field="other")
    with pytest.raises(ValueError, match="Vector dimension not found for field 'other'. Please specify dimension."):
        await wrong.vector.retrieve_by_vector(unit(0))


def test_dimension_is_read_at_registration_without_a_running_loop(make_store):
    store = make_store()

    async def prepare():
        store.with_vector(FakeEMInvoker(DIM), dimension=DIM)
        await store.vector.create_from_vector(fan(2))

    asyncio.run(prepare())
    again = make_store(collection_name=store.collection_name)
    again.with_vector(FakeEMInvoker(DIM))
    assert again.vector.dimension == DIM


async def test_text_field_of_another_name(make_store):
    invoker = FakeEMInvoker(DIM, vectors={"north": unit(1.5), "east": unit(0.0)})
    store = make_store().with_vector(invoker, dimension=DIM, query_field="body", index_type="HNSW")
    await store.vector.create([Chunk(id="a", content="north"), Chunk(id="b", content="east")])
    described = await store.client.describe_collection(store.collection_name)
    assert [f["name"] for f in described["fields"]][:2] == ["id", "body"]
    rows = await store.client.query(collection_name=store.collection_name, filter='id == "a"', output_fields=["body"])
    assert rows[0]["body"] == "north"
    # an update of the text replaces the vector: the nearest neighbour changes
    assert [c.id for c in await store.vector.retrieve("east", options=QueryOptions(limit=1))] == ["b"]
    await store.vector.update({"content": "east"}, F.eq("id", "a"))
    await store.vector.update({"content": "north"}, F.eq("id", "b"))
    [nearest] = await store.vector.retrieve("east", options=QueryOptions(limit=1))
    assert (nearest.id, nearest.content) == ("a", "east")
    await store.vector.update({"tag": 1}, F.eq("id", "a"))
    [tagged] = await store.vector.retrieve_by_vector(unit(0), F.eq("metadata.tag", 1))
    assert tagged.content == "east" and tagged.id == "a"


async def test_given_vectors_are_stored_and_deletes_and_clear(make_store):
    store = make_store().with_vector(FakeEMInvoker(DIM), dimension=DIM)
    cap = store.vector
    await cap.create_from_vector(fan(9) + [(Chunk(id="v09", content="p", metadata={"i": 9}), tuple(unit(0.9)))])
    rows = await store.client.query(collection_name=store.collection_name, filter='id == "v03"',
                                    output_fields=["dense_vector"])
    assert rows[0]["dense_vector"] == pytest.approx(unit(0.3), abs=1e-6)
    rows = await store.client.query(collection_name=store.collection_name, filter='id == "v09"',
                                    output_fields=["dense_vector"])
    assert rows[0]["dense_vector"] == pytest.approx(unit(0.9), abs=1e-6)  # a tuple, read through the block
    await cap.delete(F.gte("metadata.i", 8))
    await cap.delete(F.lt("metadata.i", 8), QueryOptions(order_by="metadata.i", limit=2))
    await cap.delete()
    assert await store.get_size() == 6
    from vorn_datastore.data_store.milvus.query import delete_by_ids

    await delete_by_ids(store.client, store.collection_name, [Chunk(id="v02", content="")], logging.getLogger("t"))
    assert sorted(c.id for c in await cap.retrieve_by_vector(unit(0))) == ["v03", "v04", "v05", "v06", "v07"]
    await cap.clear()
    assert await store.get_size() == 0


async def test_encryption_stores_ciphertext_and_returns_plaintext_with_scores(make_store):
    store = make_store().with_encryption(AESGCMEncryptor(os.urandom(32)), ["content"])
    store.with_vector(FakeEMInvoker(DIM, vectors={"secret": unit(0.0)}), dimension=DIM, distance_metric="COSINE")
    await store.vector.create([Chunk(id="a", content="secret")])
    rows = await store.client.query(collection_name=store.collection_name, filter="", output_fields=["content"], limit=5)
    assert rows[0]["content"] != "secret"
    [hit] = await store.vector.retrieve("secret")
    assert hit.content == "secret" and hit.score == pytest.approx(1.0, abs=1e-5)
