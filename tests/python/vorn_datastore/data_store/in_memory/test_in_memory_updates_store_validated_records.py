"""What an update stores: each updated record equals the one
`create_updated_chunk` validates (its fields, its set of given fields, its
class), the old record and whatever a caller holds of it are left as they
were, the engine's filters, index and vector ranking read the new record, an
update that cannot be validated raises and writes nothing, and changes made
in place to a stored chunk before an update are what it reads; in updates
of one chunk, of 3 and of 300, the first and the second update of a chunk."""

import copy
import gc
import weakref

import pydantic
import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from filled_stores import OwnMapping
from vorn_datastore.core.filters.filter import eq
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore, create_updated_chunk
from vorn_datastore.encryptor import AESGCMEncryptor


class Key(str):
    pass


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
    "metadata update of another mapping": ({"category": "a"}, "text", {"metadata": OwnMapping({"flag": 2})}, Chunk),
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
    # 300 chunks in one update: every record is its own (its set of given
    # fields too).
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
    """An indexed store of `n` chunks, each updated once already."""
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
        "category": "a", "rank": i, "vector": [0.6, 0.8]}) for i in range(n)])
    await store.fulltext.update({"metadata": {"flag": 0}}, filters=eq("metadata.category", "a"))
    return store


@pytest.mark.parametrize("n", [3, 300], ids=["3 rows", "300 rows"])
@pytest.mark.parametrize("update", list(UPDATES))
async def test_a_second_update_stores_the_validated_record(update, n):
    # The chunks were updated once before, and nothing outside the store
    # holds them: each record the second update stores must read as the
    # validated one in every respect.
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


@pytest.mark.parametrize("n", [3, 300], ids=["3 rows", "300 rows"])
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
