"""The Chroma vector capability on each client type: records with their
vectors, nearest first with L2 scores, the id filter and offset applied to
the candidates, updates that re-embed content or keep stored embeddings,
deletes (ordering refused), clear, and encryption."""

import logging

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.chroma.vector import ChromaVectorCapability

pytestmark = pytest.mark.engine("chroma")

NOTHING = [F.in_("id", []), F.and_(F.eq("id", "v1"), F.eq("id", "v2"))]


def axis(i, dim=8, scale=1.0):
    v = [0.0] * dim
    v[i % dim] = scale
    return v


def items():
    # distances from axis(0): v1 nearest, then v2, v3, ...
    out = []
    for i in range(1, 7):
        vec = [1.0] + [0.0] * 7
        vec[1] = 0.3 * i
        out.append((Chunk(id=f"v{i}", content=f"vector text {i}",
                          metadata={"kind": "even" if i % 2 == 0 else "odd", "rank": i, "tags": [i, str(i)]}), vec))
    return out


async def loaded(make_store, invoker=None):
    store = make_store().with_vector(em_invoker=invoker or FakeEMInvoker(8))
    await store.vector.create_from_vector(items())
    return store


def ids(chunks):
    return [c.id for c in chunks]


async def test_a_create_of_stored_ids_is_refused_and_writes_nothing(make_store):
    store = await loaded(make_store)
    name = store.vector.collection_name
    with pytest.raises(RuntimeError) as refused:
        await store.vector.create_from_vector([(Chunk(id="v7", content="new seven"), axis(1)),
                                               (Chunk(id="v3", content="new three"), axis(2))])
    assert str(refused.value) == f"Failed to create records: ids already stored in collection '{name}': 'v3'"
    found = await store.vector.retrieve_by_vector(axis(0), options=QueryOptions(limit=10))
    assert sorted((c.id, c.content) for c in found) == [(f"v{i}", f"vector text {i}") for i in range(1, 7)]


async def test_nearest_first_with_l2_scores(make_store):
    store = await loaded(make_store)
    vec = store.vector
    results = await vec.retrieve_by_vector(axis(0))
    assert ids(results) == ["v1", "v2", "v3", "v4", "v5", "v6"]
    raw = vec.collection.query(query_embeddings=[axis(0)], n_results=6)
    for chunk, distance in zip(results, raw["distances"][0]):
        assert chunk.score == pytest.approx(1 / (1 + distance + 0.00001))
    assert results[0].metadata == {"kind": "odd", "rank": 1, "tags": [1, "1"]}
    assert [c.score for c in results] == sorted((c.score for c in results), reverse=True)
    assert ids(await vec.retrieve_by_vector(axis(0), options=QueryOptions(limit=2, offset=1))) == ["v2", "v3"]
    assert ids(await vec.retrieve_by_vector(axis(0), options=QueryOptions(limit=0))) == ids(results)
    assert await vec.retrieve_by_vector(axis(0), options=QueryOptions(limit=3, offset=6)) == []
    assert ids(await vec.retrieve_by_vector(axis(0), F.eq("kind", "even"))) == ["v2", "v4", "v6"]
    # the id filter narrows the candidates, then the offset skips matching ones
    got = await vec.retrieve_by_vector(axis(0), F.in_("id", ["v5", "v2", "v6"]), QueryOptions(limit=1, offset=1))
    assert ids(got) == ["v5"]
    got = await vec.retrieve_by_vector(axis(0), F.and_(F.in_("id", ["v1", "v2", "v3"]), F.eq("kind", "odd")))
    assert ids(got) == ["v1", "v3"]
    for f in NOTHING:
        assert await vec.retrieve_by_vector(axis(0), f) == []
    assert await vec.retrieve_by_vector(axis(0), options=QueryOptions(include_fields=["content"]))


async def test_ordering_and_text_filters_are_refused(make_store):
    store = make_store().with_vector(em_invoker=FakeEMInvoker(8))
    with pytest.raises(ValueError, match="Unsupported query option 'order_by'"):
        await store.vector.retrieve_by_vector(axis(0), options=QueryOptions(order_by="metadata.rank"))
    with pytest.raises(ValueError, match="Unsupported filter operator 'text_contains'"):
        await store.vector.retrieve("q", F.text_contains("content", "x"))
    with pytest.raises(ValueError, match="Chroma does not support ordering for delete operations."):
        await store.vector.delete(options=QueryOptions(order=[OrderSpec(field="id", direction="asc")], limit=1))


async def test_retrieve_embeds_the_query(make_store):
    invoker = FakeEMInvoker(8)
    store = make_store().with_vector(em_invoker=invoker)
    await store.vector.create([Chunk(id="a", content="apples"), Chunk(id="b", content="bananas")])
    assert ids(await store.vector.retrieve("apples", options=QueryOptions(limit=1))) == ["a"]


async def test_ensure_index_is_idempotent_and_wraps_failures(make_store, caplog):
    store = await loaded(make_store)
    vec = store.vector
    caplog.set_level(logging.INFO)
    await vec.ensure_index()
    await vec.ensure_index()
    assert vec.collection.count() == 6
    assert f"Collection '{vec.collection_name}' is available." in caplog.text
    vec.collection_name = "x"  # Chroma refuses names shorter than three characters
    with pytest.raises(RuntimeError) as raised:
        await vec.ensure_index()
    assert str(raised.value).startswith("Failed to ensure ChromaDB collection 'x': ")
    assert raised.value.__cause__ is not None
    assert "Failed to ensure collection 'x': " in caplog.text


async def test_updates_re_embed_content_or_keep_stored_vectors(make_store, caplog):
    invoker = FakeEMInvoker(8)
    store = await loaded(make_store, invoker)
    vec = store.vector
    caplog.set_level(logging.INFO)
    await vec.update({"metadata": {"rank": 10, "extra": {"a": [1]}}}, F.eq("kind", "odd"))
    stored = vec.collection.get(ids=["v1"], include=["embeddings", "documents"])
    assert list(stored["embeddings"][0]) == pytest.approx([1.0, 0.3] + [0.0] * 6)
    (v1,) = await vec.retrieve_by_vector(axis(0), F.eq("id", "v1"))
    assert v1.metadata == {"kind": "odd", "rank": 10, "tags": [1, "1"], "extra": {"a": [1]}}
    assert "Updated 3 records." in caplog.text
    await vec.update({"content": "fresh words"}, F.eq("kind", "even"), batch_size=2)
    stored = vec.collection.get(where={"kind": "even"}, include=["embeddings", "documents"])
    assert set(stored["documents"]) == {"fresh words"}
    for embedding in stored["embeddings"]:
        assert list(embedding) == pytest.approx(invoker.embed("fresh words"), abs=1e-6)
    await vec.update({"vector": axis(3)}, F.eq("id", "v1"))
    assert list(vec.collection.get(ids=["v1"], include=["embeddings"])["embeddings"][0]) == pytest.approx(axis(3))
    before = vec.collection.get(include=["documents", "metadatas", "embeddings"])
    for f in [None, QueryFilter(filters=[]), *NOTHING, F.eq("kind", "none")]:
        await vec.update({"content": "must not land"}, f)
    after = vec.collection.get(include=["documents", "metadatas", "embeddings"])
    assert before["documents"] == after["documents"] and before["metadatas"] == after["metadatas"]
    assert "No filters provided for update operation. Skipping update." in caplog.text
    assert "No matching records found for update operation." in caplog.text


async def test_deletes_and_clear(make_store, caplog):
    store = await loaded(make_store)
    vec = store.vector
    caplog.set_level(logging.INFO)
    for f in [None, QueryFilter(filters=[]), *NOTHING]:
        await vec.delete(f)
    assert vec.collection.count() == 6
    assert "No filters provided for delete operation. Skipping delete." in caplog.text
    await vec.delete(F.eq("id", "v6"))
    await vec.delete(F.eq("kind", "odd"))
    assert sorted(vec.collection.get(include=[])["ids"]) == ["v2", "v4"]
    await vec.delete(F.eq("kind", "even"), QueryOptions(limit=1))
    assert vec.collection.count() == 1
    await vec.delete(F.eq("kind", "none"), QueryOptions(limit=5))
    assert "No matching records found for delete operation." in caplog.text
    await vec.clear()
    assert vec.collection.count() == 0
    await vec.clear()


@pytest.mark.parametrize("encrypt_first", [True, False])
async def test_encryption_before_or_after_registration(make_store, encrypt_first):
    from vorn_datastore.encryptor import AESGCMEncryptor

    encryptor = AESGCMEncryptor(b"v" * 32)
    invoker = FakeEMInvoker(8)
    store = make_store()
    if encrypt_first:
        store.with_encryption(encryptor, ["content"]).with_vector(em_invoker=invoker)
    else:
        store.with_vector(em_invoker=invoker).with_encryption(encryptor, ["content"])
    await store.vector.create([Chunk(id="s1", content="secret words"), Chunk(id="s2", content="other text")])
    stored = store.vector.collection.get(ids=["s1"], include=["documents", "embeddings"])
    assert "secret" not in stored["documents"][0]
    assert list(stored["embeddings"][0]) == pytest.approx(invoker.embed("secret words"), abs=1e-6)
    (hit,) = await store.vector.retrieve("secret words", options=QueryOptions(limit=1))
    assert hit.id == "s1" and hit.content == "secret words" and 0.99 < hit.score < 1


async def test_registration_and_construction(make_store):
    store = make_store()
    invoker = FakeEMInvoker(8)
    store.with_vector(invoker, num_candidates=5)
    assert isinstance(store.vector, ChromaVectorCapability) and store.vector.num_candidates == 5
    assert store.vector.em_invoker is invoker and store.vector.collection_name == store.collection_name
    bridge = store.vector.vector_store.embeddings
    assert type(bridge).__name__ == "EMInvokerEmbeddings" and bridge.em_invoker is invoker
    assert store.registered_capabilities[-1].value == "vector"
    with pytest.raises(ValueError, match="Default batch size must be a positive integer."):
        ChromaVectorCapability(store.collection_name, invoker, store.client, default_batch_size=0)
    with pytest.raises(KeyError):
        store._initialize_vector_capabilities(collection_name="x", client=store.client)
