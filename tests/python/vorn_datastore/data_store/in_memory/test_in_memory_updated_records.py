"""Updated records of the in-memory capabilities: whether a record is built
directly (plain payloads and chunks) or through `create_updated_chunk`'s
validation, it is the same record, the old one is left as it was, and the
engine's rows, columns and index follow the new record, in-place changes
made to the stored chunk before the update included."""

import copy
import gc
import math
import weakref
from collections.abc import Mapping

import pydantic
import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.filter import eq, in_
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore, create_updated_chunk
from vorn_datastore.encryptor import AESGCMEncryptor


class Key(str):
    pass


class Values(Mapping):
    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __getitem__(self, key):
        return self.values[key]


class OwnChunk(Chunk):
    pass


def record_state(chunk):
    return (type(chunk), list(chunk.__dict__.items()), chunk.__pydantic_fields_set__, chunk.__pydantic_extra__,
            chunk.__pydantic_private__)


# (stored metadata, stored content, update values, chunk class)
CASES = {
    "one key added": ({"category": "a", "rank": 1}, "text", {"metadata": {"flag": 1}}, Chunk),
    "key replaced in place": ({"category": "a", "rank": 1}, "text", {"metadata": {"category": "b"}}, Chunk),
    "nested mapping replaced whole": ({"category": "a", "nested": {"x": 1, "y": [2]}}, "text",
                                      {"metadata": {"nested": {"x": 3}}}, Chunk),
    "empty stored metadata": ({}, "text", {"metadata": {"flag": True}}, Chunk),
    "content only": ({"category": "a"}, "text", {"content": "new text"}, Chunk),
    "content and metadata": ({"category": "a"}, "text", {"content": "new", "metadata": {"category": "c"}}, Chunk),
    "content not text": ({"category": "a"}, "text", {"content": 5}, Chunk),
    "null content and metadata": ({"category": "a"}, "text", {"content": None, "metadata": None}, Chunk),
    "empty metadata update": ({"category": "a"}, "text", {"metadata": {}}, Chunk),
    "vector and other keys ignored": ({"category": "a"}, "text", {"vector": [1.0], "category": "z"}, Chunk),
    "metadata update of another mapping": ({"category": "a"}, "text", {"metadata": Values({"flag": 2})}, Chunk),
    "metadata update not a mapping": ({"category": "a"}, "text", {"metadata": [("flag", 2)]}, Chunk),
    "text subclass key stored": ({Key("category"): "a"}, "text", {"metadata": {"flag": 1}}, Chunk),
    "text subclass key updated": ({"category": "a"}, "text", {"metadata": {Key("flag"): 1}}, Chunk),
    "chunk subclass": ({"category": "a"}, "text", {"metadata": {"flag": 1}}, OwnChunk),
    "no stored content": ({"category": "a"}, None, {"metadata": {"flag": 1}}, Chunk),
}


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
@pytest.mark.parametrize("case", list(CASES))
async def test_updated_records_equal_the_validated_ones(case, capability):
    metadata, content, values, cls = CASES[case]
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category", "metadata.flag"])
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    vector = [0.6, 0.8]
    stored = cls(id="a", content="text", metadata={**metadata, "vector": vector})
    stored.content = content  # a chunk without content can only come from a change after validation
    await store.fulltext.create([stored, Chunk(id="b", content="other", metadata={"category": "a"})])
    before = copy.deepcopy(record_state(stored))
    expected = create_updated_chunk(stored, values)
    await getattr(store, capability).update(values, filters=eq("id", "a"))
    after = store.store["a"]
    # the vector capability stores the payload's vector, else the new content's embedding, else the chunk's own
    given = values.get("vector") if capability == "vector" else None
    kept = capability == "fulltext" or (given is None and values.get("content") is None)
    if capability == "vector":
        expected.metadata["vector"] = vector if kept else given or after.metadata["vector"]
    assert after is not stored and record_state(after) == record_state(expected)
    assert record_state(stored) == before  # the old record is left as it was
    assert after.metadata is not stored.metadata and (after.metadata["vector"] is vector) == kept
    unchanged = [k for k in stored.metadata if k not in (values.get("metadata") or {}) and (kept or k != "vector")]
    assert all(after.metadata[k] is stored.metadata[k] for k in unchanged)
    # the engine reads the new record: filters, the index and the vector ranking
    for key, value in after.metadata.items():
        if key != "vector" and not isinstance(value, (dict, list)):
            assert "a" in [c.id for c in await store.fulltext.retrieve(filters=eq(f"metadata.{key}", value))]
    if "category" in after.metadata:
        assert "a" in store.index.get_candidate_ids_for_eq("metadata.category", after.metadata["category"])
    if given is None:
        [top] = await store.vector.retrieve_by_vector(after.metadata["vector"], options=QueryOptions(limit=1))
        assert top.id == "a" and top.score == pytest.approx(1.0)


async def test_many_records_updated_at_once_are_each_the_validated_one():
    # Enough chunks that their rows are checked on other threads while the
    # records are made; every record is its own (its set of given fields too).
    n = 300
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
        "category": "a", "rank": i, "vector": [0.6, 0.8]}) for i in range(n)])
    values = {"metadata": {"flag": 1}}
    expected = {key: create_updated_chunk(chunk, values) for key, chunk in store.store.items()}
    await store.fulltext.update(values, filters=eq("metadata.category", "a"))
    assert {k: record_state(c) for k, c in store.store.items()} == {k: record_state(c) for k, c in expected.items()}
    assert all(gc.is_tracked(c) == gc.is_tracked(expected[k]) for k, c in store.store.items())
    assert len({id(c.__pydantic_fields_set__) for c in store.store.values()}) == n
    first, second = store.store["c0"], store.store["c1"]
    first.score = 0.5
    assert first.__pydantic_fields_set__ == {"id", "content", "metadata", "score"}
    assert second.__pydantic_fields_set__ == {"id", "content", "metadata"}
    assert first.model_dump() == {"id": "c0", "content": "text 0", "score": 0.5,
                                  "metadata": {"category": "a", "rank": 0, "vector": [0.6, 0.8], "flag": 1}}


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
@pytest.mark.parametrize("values", [{"metadata": {1: "x"}}, {"metadata": {"k": 1, (1, 2): "x"}}],
                         ids=["key not text", "one key of many not text"])
async def test_updates_that_cannot_be_validated_raise_and_write_nothing(values, capability):
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create([Chunk(id="a", content="text", metadata={"category": "a"})])
    stored = store.store["a"]
    with pytest.raises(pydantic.ValidationError) as expected:
        create_updated_chunk(stored, values)
    with pytest.raises(pydantic.ValidationError) as raised:
        await getattr(store, capability).update(values, filters=eq("id", "a"))
    assert raised.value.errors() == expected.value.errors()
    assert store.store["a"] is stored
    assert [c.id for c in await store.fulltext.retrieve(filters=eq("metadata.category", "a"))] == ["a"]


@pytest.mark.parametrize("change", ["metadata value", "metadata key", "vector element", "vector list", "content"])
async def test_in_place_changes_before_an_update_are_what_the_update_reads(change):
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.vector.create_from_vector([(Chunk(id="a", content="text", metadata={"category": "a"}), [1.0, 0.0]),
                                           (Chunk(id="b", content="other text", metadata={"category": "b"}), [0.6, 0.8])])
    stored = store.store["a"]
    if change == "metadata value":
        stored.metadata["category"] = "changed"
    elif change == "metadata key":
        stored.metadata[5] = "not a text key"
    elif change == "vector element":
        stored.metadata["vector"][:] = [0.0, 1.0]
    elif change == "vector list":
        stored.metadata["vector"] = [0.0, 1.0]
    else:
        stored.content = "changed text"
    values = {"metadata": {"flag": 1}}
    if change == "metadata key":
        with pytest.raises(pydantic.ValidationError):
            create_updated_chunk(stored, values)
        with pytest.raises(pydantic.ValidationError):
            await store.fulltext.update(values, filters=eq("metadata.category", "a"))
        assert store.store["a"] is stored
        return
    await store.fulltext.update(values, filters=eq("id", "a"))
    after = store.store["a"]
    assert after.metadata["flag"] == 1 and after.metadata["vector"] == stored.metadata["vector"]
    assert after.content == stored.content
    assert [c.id for c in await store.fulltext.retrieve_fuzzy(after.content, max_distance=0)] == ["a"]
    found = [c.id for c in await store.fulltext.retrieve(filters=eq("metadata.category", after.metadata["category"]))]
    assert found == ["a"]
    assert store.index.get_candidate_ids_for_eq("metadata.category", after.metadata["category"]) == {"a"}
    [top] = await store.vector.retrieve_by_vector(after.metadata["vector"], options=QueryOptions(limit=1))
    assert top.id == "a" and top.score == pytest.approx(1.0)


async def test_encrypted_updates_store_the_validated_record():
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    store.with_encryption(AESGCMEncryptor(b"k" * 32), ["content"])
    await store.fulltext.create([Chunk(id="a", content="alpha", metadata={"category": "a"})])
    await store.fulltext.update({"content": "beta", "metadata": {"flag": 1}}, filters=eq("id", "a"))
    after = store.store["a"]
    assert after.content != "beta" and after.metadata == {"category": "a", "flag": 1}
    assert after.__pydantic_fields_set__ == {"id", "content", "metadata"} and after.score is None
    [got] = await store.fulltext.retrieve(filters=eq("metadata.flag", 1))
    assert got.content == "beta"


@pytest.mark.parametrize("path", ["fulltext create", "create_from_vector"])
async def test_large_writes_rank_every_vector_as_its_own(path):
    # Enough rows of one length that whole blocks of converted vectors are taken into the matrix as
    # they are; a row of another length and an unusable vector sit among them (deleted before the
    # searches, which they would fail). The probed rows point each its own way, the rest elsewhere.
    n = 2 * 4096 + 300
    probes = [0, 1, 999, 1001, 4095, 4096, 4097, 4999, 5001, 8191, 8192, n - 1]
    vectors = [[0.0, 0.0, 0.0, 1.0] for _ in range(n)]
    for k, i in enumerate(probes):
        angle = k * 2 * math.pi / len(probes)
        vectors[i] = [math.cos(angle), math.sin(angle), 0.0, 0.0]
    vectors[1000] = [1.0, 2.0, 3.0]
    vectors[5000] = [0.5, "not a number", 0.5, 0.5]
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=4))
    await store.fulltext.create([Chunk(id="before", content="t", metadata={"vector": [0.0, 0.0, 1.0, 0.0]})])
    await store.fulltext.delete(filters=eq("id", "before"))  # a free row before the write
    chunks = [Chunk(id=f"c{i}", content="t") for i in range(n)]
    if path == "fulltext create":
        for chunk, vector in zip(chunks, vectors):
            chunk.metadata["vector"] = vector
        await store.fulltext.create(chunks)
    else:
        await store.vector.create_from_vector(list(zip(chunks, vectors)))
    await store.fulltext.delete(filters=in_("id", ["c1000", "c5000"]))
    for i in probes:
        [top] = await store.vector.retrieve_by_vector(vectors[i], options=QueryOptions(limit=1))
        assert top.id == f"c{i}" and top.score == pytest.approx(1.0)


def fields_state(chunk):
    """record_state with the set of given fields in its iteration order."""
    return record_state(chunk) + (list(chunk.__pydantic_fields_set__),)


UPDATES = {
    "key set before": {"metadata": {"flag": 1}},
    "new key": {"metadata": {"other": 3}},
    "indexed key": {"metadata": {"category": "b"}},
    "content and key": {"content": "new text", "metadata": {"flag": 2}},
}


async def store_in_step(n):
    """An indexed store of `n` chunks updated once (its rows in step with them)."""
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
        "category": "a", "rank": i, "vector": [0.6, 0.8]}) for i in range(n)])
    await store.fulltext.update({"metadata": {"flag": 0}}, filters=eq("metadata.category", "a"))
    return store


@pytest.mark.parametrize("n", [3, 300], ids=["inline", "many"])
@pytest.mark.parametrize("update", list(UPDATES))
async def test_chunks_held_by_the_store_alone_take_the_validated_record(update, n):
    # The second update finds the rows in step with the chunks: a chunk that
    # nothing outside the store holds may become its own updated record,
    # which must read as the validated one in every respect.
    store = await store_in_step(n)
    values = UPDATES[update]
    expected = {key: create_updated_chunk(chunk, values) for key, chunk in store.store.items()}
    await store.fulltext.update(values, filters=eq("metadata.category", "a"))
    assert {k: fields_state(c) for k, c in store.store.items()} == {k: fields_state(c) for k, c in expected.items()}
    assert len({id(c.__pydantic_fields_set__) for c in store.store.values()}) == n
    category = values["metadata"].get("category", "a")
    assert store.index.get_candidate_ids_for_eq("metadata.category", category) == set(store.store)
    found = await store.fulltext.retrieve(filters=eq("metadata.flag", values["metadata"].get("flag", 0)))
    assert sorted(c.id for c in found) == sorted(store.store)
    if "content" in values:
        assert [c.id for c in await store.fulltext.retrieve_fuzzy("new text", max_distance=0)] == list(store.store)


HOLDERS = {
    "the chunk": lambda chunk: chunk,
    "a weak reference": lambda chunk: weakref.ref(chunk),
    "its field dict": lambda chunk: chunk.__dict__,
    "its metadata": lambda chunk: chunk.metadata,
    "its set of given fields": lambda chunk: chunk.__pydantic_fields_set__,
}


def held_state(held):
    if isinstance(held, weakref.ref):
        # the record replaced is freed as any other
        return "freed" if held() is None else fields_state(held())
    if isinstance(held, Chunk):
        return fields_state(held)
    return copy.deepcopy(list(held.items()) if isinstance(held, dict) else sorted(held))


@pytest.mark.parametrize("n", [3, 300], ids=["inline", "many"])
@pytest.mark.parametrize("holder", list(HOLDERS))
async def test_what_a_caller_holds_of_a_stored_chunk_is_left_as_it_was(holder, n):
    store = await store_in_step(n)
    held = HOLDERS[holder](store.store["c1"])
    before = "freed" if isinstance(held, weakref.ref) else held_state(held)
    values = {"metadata": {"flag": 1}}
    expected = create_updated_chunk(store.store["c1"], values)
    await store.fulltext.update(values, filters=eq("metadata.category", "a"))
    assert held_state(held) == before
    assert fields_state(store.store["c1"]) == fields_state(expected)
    stored = store.store["c1"]
    assert all(held is not part for part in (stored, stored.__dict__, stored.metadata, stored.__pydantic_fields_set__))
