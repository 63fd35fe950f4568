"""The in-memory data store and its full-text and vector capabilities:
creation, retrieval, fuzzy and vector search, update, delete and clear,
with encryption on and off; the shared dictionary and index; concurrency."""

import asyncio
import logging
import operator as operator_module
import sys
import threading
from pathlib import Path

import pytest
from vorn_core.schema import Chunk

import vorn_datastore.data_store.in_memory as in_memory
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryFilter, QueryOptions
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.in_memory import (
    InMemoryDataStore,
    InMemoryFulltextCapability,
    InMemoryVectorCapability,
    validate_cache_key,
)
from vorn_datastore.data_store.in_memory.index import InMemoryIndex
from vorn_datastore.encryptor import AESGCMEncryptor

sys.path.insert(0, str(Path(__file__).resolve().parents[4]))
from fake_invokers import FakeEMInvoker  # noqa: E402

Op = FilterOperator


def eq(key, value):
    return FilterClause(key=key, value=value, operator=Op.EQ)


def ids(chunks):
    return [c.id for c in chunks]


def make_store(indexed=True, dimension=8):
    invoker = FakeEMInvoker(dimension)
    store = InMemoryDataStore(indexed=indexed, indexed_fields=["metadata.category"] if indexed else None)
    return store.with_fulltext().with_vector(em_invoker=invoker), invoker


def chunks(n, **meta):
    return [Chunk(id=f"c{i}", content=f"text {i}", metadata={"category": "ab"[i % 2], "rank": i, **meta}) for i in range(n)]


def test_package_exports_and_modules():
    assert in_memory.__all__ == [
        "InMemoryDataStore",
        "InMemoryFulltextCapability",
        "InMemoryVectorCapability",
        "create_updated_chunk",
        "is_empty_delete_request",
        "validate_cache_key",
    ]
    from vorn_datastore.data_store.in_memory import utils

    assert utils.__all__ == ["create_updated_chunk", "is_empty_delete_request", "validate_cache_key"]


def test_store_state_and_registry():
    plain = InMemoryDataStore(indexed=False, indexed_fields=["metadata.category"])
    assert plain.index is None and plain.indexed is False and plain.store == {}
    plain.rebuild_indexes()
    assert InMemoryDataStore().store is not InMemoryDataStore().store
    caps = plain.supported_capabilities
    assert caps == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    caps.append("x")
    assert len(plain.supported_capabilities) == 2
    with pytest.raises(NotRegisteredException):
        plain.fulltext
    with pytest.raises(NotSupportedException):
        plain.graph
    plain.with_fulltext(default_batch_size=50, unrelated=1)
    assert plain.fulltext.store is plain.store and plain.fulltext._default_batch_size == 50
    assert InMemoryDataStore(indexed=True).index.indexed_fields == set()


def test_static_helpers():
    f = eq("id", "x")
    assert InMemoryDataStore.translate_query_filter(None) is None
    assert InMemoryDataStore.translate_query_filter(QueryFilter(filters=[])) is None
    assert InMemoryDataStore.translate_query_filter(f) is f
    validate_cache_key("k")
    with pytest.raises(ValueError, match="^Cache key cannot be empty.$"):
        validate_cache_key("  ")
    with pytest.raises(TypeError, match="^Cache key must be a string, got int"):
        validate_cache_key(3)


async def test_capabilities_share_one_dictionary_and_index():
    store, _ = make_store()
    await store.vector.create(chunks(3))
    assert ids(await store.fulltext.retrieve()) == ["c0", "c1", "c2"]
    assert await store.get_size() == 3
    assert await store.get_size(eq("metadata.category", "a")) == 2
    assert await store.get_size(eq("metadata.category", "a").to_query_filter()) == 2
    await store.fulltext.delete(filters=eq("id", "c1"))
    assert ids(await store.vector.retrieve("text 1")) == ["c0", "c2"]
    store.with_fulltext()  # a new handler sees what was stored
    assert len(await store.fulltext.retrieve()) == 2
    # A chunk put into the dictionary directly is seen by the next read (the
    # index, which did not see it, narrows nothing until it is rebuilt).
    store.store["direct"] = Chunk(id="direct", content="direct", metadata={"category": "a"})
    assert await store.get_size(eq("metadata.category", "a")) == 3
    assert ids(await store.fulltext.retrieve(filters=eq("metadata.category", "a")))[-1] == "direct"
    store.rebuild_indexes()
    assert "direct" in store.index.get_candidate_ids_for_eq("metadata.category", "a")


async def test_chunks_put_into_the_dictionary_before_the_first_read_are_found_by_an_indexed_field():
    store, _ = make_store()
    for i in range(3):
        store.store[f"d{i}"] = Chunk(id=f"d{i}", content=f"direct {i}", metadata={"category": "a"})
    assert ids(await store.fulltext.retrieve(filters=eq("metadata.category", "a"))) == ["d0", "d1", "d2"]
    assert await store.get_size(eq("metadata.category", "a")) == 3
    await store.fulltext.create([Chunk(id="w", content="written", metadata={"category": "a"})])
    assert ids(await store.fulltext.retrieve(filters=eq("metadata.category", "a"))) == ["d0", "d1", "d2", "w"]
    store.rebuild_indexes()
    assert store.index.get_candidate_ids_for_eq("metadata.category", "a") == {"d0", "d1", "d2", "w"}
    assert ids(await store.fulltext.retrieve(filters=eq("metadata.category", "a"))) == ["d0", "d1", "d2", "w"]


async def test_get_size_failure_is_wrapped():
    store, _ = make_store()
    await store.fulltext.create(chunks(2))
    bad = FilterClause(key="metadata.rank", value="x", operator=Op.TEXT_CONTAINS)
    with pytest.raises(RuntimeError, match="^Failed to get size: TEXT_CONTAINS operator") as err:
        await store.get_size(bad)
    assert isinstance(err.value.__cause__, TypeError)


# --- full-text -------------------------------------------------------------------------------


async def test_fulltext_create_and_retrieve():
    store, _ = make_store()
    ft = store.fulltext
    await ft.create(chunks(3))
    await ft.create([Chunk(id="c1", content="replaced", metadata={"category": "z"}), Chunk(id="c9", content="new")])
    assert ids(await ft.retrieve()) == ["c0", "c1", "c2", "c9"]
    assert store.store["c1"].content == "replaced"
    assert await ft.retrieve(filters=eq("metadata.category", "b")) == []  # old value no longer indexed
    ordered = await ft.retrieve(options=QueryOptions(order=[("metadata.rank", "desc")], limit=2))
    assert ids(ordered) == ["c2", "c0"]
    assert (await ft.retrieve(filters=eq("id", "c0")))[0] is store.store["c0"]
    with pytest.raises(ValueError, match="Unsupported query option 'include_fields'"):
        await ft.retrieve(options=QueryOptions(include_fields=["id"]))
    dup = [Chunk(id="d", content="first"), Chunk(id="e", content="e"), Chunk(id="d", content="second")]
    await ft.create(dup)
    assert list(store.store)[-2:] == ["d", "e"] and store.store["d"].content == "second"


async def test_fulltext_fuzzy_retrieval():
    ft = InMemoryFulltextCapability()
    await ft.create([Chunk(id=i, content=t) for i, t in [("1", "abc"), ("2", "abd"), ("3", "ABC"), ("4", "the cat")]])
    assert ids(await ft.retrieve_fuzzy("abc")) == ["1", "2"]
    assert ids(await ft.retrieve_fuzzy("abc", max_distance=0)) == ["1"]
    assert await ft.retrieve_fuzzy("abc", max_distance=-1) == []
    assert ids(await ft.retrieve_fuzzy("cat", max_distance=4, filters=eq("id", "4"))) == ["4"]
    # The limit bounds the candidates, not only the result.
    assert await ft.retrieve_fuzzy("abd", options=QueryOptions(limit=1)) == [ft.store["1"]]
    assert await ft.retrieve_fuzzy("zzz", options=QueryOptions(limit=1)) == []


async def test_fulltext_update(caplog):
    store, _ = make_store()
    ft = store.fulltext
    await ft.create([Chunk(id=c.id, content=c.content, metadata=c.metadata, score=0.5) for c in chunks(3)])
    before = store.store["c0"]
    caplog.set_level(logging.INFO)
    await ft.update({"content": 42, "metadata": {"category": "z"}, "vector": [1.0]}, filters=eq("metadata.category", "a"))
    after = store.store["c0"]
    assert (after.content, after.metadata["category"], after.metadata["rank"], after.score) == ("42", "z", 0, None)
    assert "vector" not in after.metadata
    assert before.content == "text 0" and before.metadata["category"] == "a"
    assert list(store.store) == ["c0", "c1", "c2"]
    assert ids(await ft.retrieve(filters=eq("metadata.category", "z"))) == ["c0", "c2"]
    assert await ft.retrieve(filters=eq("metadata.category", "a")) == []
    await ft.update({"content": "x"}, filters=None)
    await ft.update({"content": "x"}, filters=QueryFilter(filters=[]))
    assert caplog.messages.count("No filters provided for update operation. No operation will be performed.") == 2
    with pytest.raises(ValueError, match="Invalid batch_size=0"):
        await ft._update({"content": "x"}, eq("id", "c0"), 0)


async def test_fulltext_failed_update_changes_nothing(caplog):
    store, _ = make_store()
    ft = store.fulltext
    await ft.create(chunks(4))
    store.store["c2"].metadata = 5  # changed in place: its new record cannot be made
    with pytest.raises(AttributeError):
        await ft.update({"metadata": {"category": "new"}}, filters=eq("metadata.category", "a"))
    assert any(m.startswith("Failed to update batch in fulltext store: ") for m in caplog.messages)
    assert store.store["c0"].metadata["category"] == "a"
    assert store.index.get_candidate_ids_for_eq("metadata.category", "new") == set()
    assert store.index.get_candidate_ids_for_eq("metadata.category", "a") == {"c0", "c2"}


async def test_updates_skip_chunks_deleted_meanwhile():
    class DeletingFulltext(InMemoryFulltextCapability):
        def _resolve_batch_size(self, request_batch_size, operation_default_batch_size=None):
            self.store.pop("c2", None)  # during an update: after the selection, before the run
            return super()._resolve_batch_size(request_batch_size, operation_default_batch_size)

    ft = DeletingFulltext()
    await ft.create(chunks(4))
    await ft.update({"content": "new"}, filters=eq("metadata.category", "a"))
    assert list(ft.store) == ["c0", "c1", "c3"] and ft.store["c0"].content == "new"

    class DeletingVector(InMemoryVectorCapability):
        async def _run_batched(self, items, batch_size, per_batch_fn):
            self.store.pop("c2", None)
            return await super()._run_batched(items, batch_size, per_batch_fn)

    vec = DeletingVector(FakeEMInvoker(4))
    await vec.create(chunks(4))
    await vec.update({"metadata": {"x": 1}}, filters=eq("metadata.category", "a"), batch_size=1)
    assert list(vec.store) == ["c0", "c1", "c3"] and vec.store["c0"].metadata["x"] == 1


async def test_fulltext_delete_and_clear(caplog):
    store, _ = make_store()
    ft = store.fulltext
    await ft.create(chunks(5))
    caplog.set_level(logging.INFO)
    await ft.delete()
    await ft.delete(options=QueryOptions(order_desc=True))
    assert caplog.messages.count(
        "No filters or pagination options provided for delete operation. Skipping delete (no-op)."
    ) == 2
    await ft.delete(filters=eq("id", "nope"))
    assert "Deleted 0 chunks from fulltext store." in caplog.messages
    await ft.delete(options=QueryOptions(limit=2))
    assert list(store.store) == ["c2", "c3", "c4"]
    await ft.delete(options=QueryOptions(order=[("metadata.rank", "desc")], limit=1))
    assert list(store.store) == ["c2", "c3"]
    await ft.delete(filters=eq("id", "nope"), options=QueryOptions())
    assert "No chunks matched for deletion." in caplog.messages
    await ft.delete(filters=eq("metadata.category", "a"), options=QueryOptions())
    assert list(store.store) == ["c3"]
    assert store.index.get_candidate_ids_for_eq("metadata.category", "a") == set()
    await ft.clear()
    assert store.store == {} and store.index._metadata_eq_index == {}
    assert "Cleared all records from fulltext store." in caplog.messages


# --- vector ------------------------------------------------------------------------------


async def test_vector_create_from_vector(caplog):
    vec = InMemoryVectorCapability(FakeEMInvoker(2), index=InMemoryIndex(["metadata.category"]))
    caplog.set_level(logging.INFO)
    good = Chunk(id="a", content="x", metadata={"category": "c"})
    with pytest.raises(ValueError, match="^Chunk content cannot be empty.$"):
        await vec.create_from_vector([(good, [1.0, 0.0]), (Chunk(id="b", content=" \t\n"), [0.0, 1.0])])
    assert vec.store == {} and vec.index._chunk_to_indexed_entries == {}
    with pytest.raises(ValueError, match="unpack"):
        await vec._create_from_vector([(good,)])
    empty = {}
    chunk_empty = Chunk(id="e", content="e", metadata=empty)
    await vec.create_from_vector([(good, [1.0, 0.0]), (chunk_empty, [0.0, 1.0])])
    assert vec.store["a"] is good and good.metadata["vector"] == [1.0, 0.0]
    assert empty == {} and vec.store["e"].metadata == {"vector": [0.0, 1.0]}
    await vec.create_from_vector([(Chunk(id="t", content="t", metadata={"vector": None}), (1.0, 0.0))])
    assert caplog.messages.count("Chunk already has a vector in its metadata. Overwriting it with the new vector.") == 1
    assert ids(await vec.retrieve_by_vector([1.0, 0.0])) == ["a", "e"]  # a tuple vector is never scored
    assert "Added 2 vectors to vector store." in caplog.messages


def _array_vectors():
    import array

    import numpy as np

    return [
        ("numpy float32", lambda v: np.asarray(v, dtype=np.float32)),
        ("numpy float64", lambda v: np.asarray(v, dtype=np.float64)),
        ("numpy big-endian", lambda v: np.asarray(v, dtype=">f8")),
        ("numpy strided column", lambda v: np.ascontiguousarray(np.array([v, v]).T)[:, 0]),
        ("array.array f", lambda v: array.array("f", v)),
        ("array.array d", lambda v: array.array("d", v)),
        ("memoryview", lambda v: memoryview(array.array("d", v))),
    ]


@pytest.mark.parametrize("name, make", _array_vectors(), ids=[n for n, _ in _array_vectors()])
async def test_float_buffer_vectors_are_kept_as_given_and_found(name, make):
    vec = InMemoryVectorCapability(FakeEMInvoker(3))
    target = [0.25, -1.5, 2.0]  # exact in float32
    given = make(target)
    await vec.create_from_vector([(Chunk(id="arr", content="a"), given), (Chunk(id="lst", content="b"), [1.0, 0.0, 0.0])])
    stored = vec.store["arr"].metadata["vector"]
    assert stored is given and list(stored) == target
    found = await vec.retrieve_by_vector(target, options=QueryOptions(limit=1))
    assert ids(found) == ["arr"] and found[0].score == pytest.approx(1.0)
    # filters on the vector read the stored list; an update's array vector is stored the same way
    assert ids(await vec.retrieve_by_vector(target, filters=FilterClause(key="vector", value=target, operator=Op.EQ))) == ["arr"]
    updated = make([1.0, 0.0, 0.0])
    await vec.update({"vector": updated}, filters=eq("id", "arr"))
    assert vec.store["arr"].metadata["vector"] is updated
    assert ids(await vec.retrieve_by_vector([1.0, 0.0, 0.0])) == ["arr", "lst"]


@pytest.mark.parametrize(
    "value",
    [(1.0, 0.0, 0.0), b"\x00" * 3, bytearray(3), "abc"],
    ids=["tuple", "bytes", "bytearray", "text"],
)
async def test_other_vector_values_are_stored_unchanged_and_passed_over(value):
    vec = InMemoryVectorCapability(FakeEMInvoker(3))
    await vec.create_from_vector([(Chunk(id="x", content="x"), value), (Chunk(id="l", content="l"), [1.0, 0.0, 0.0])])
    assert vec.store["x"].metadata["vector"] is value
    assert ids(await vec.retrieve_by_vector([1.0, 0.0, 0.0])) == ["l"]


async def test_vectors_of_a_1500_row_create_keep_their_values_beside_one_of_another_length():
    # 1,500 vectors of one length and, among them, one of another length: each keeps its own
    # values.
    vec = InMemoryVectorCapability(FakeEMInvoker(4))
    batch = [(Chunk(id=f"c{i}", content="t"), [float(i), 1.0, -float(i % 7), 0.5]) for i in range(1500)]
    batch.insert(700, (Chunk(id="odd", content="t"), [0.25, -2.0, 4.0]))
    await vec.create_from_vector(batch)
    found = await vec.retrieve_by_vector([0.25, -2.0, 4.0], filters=eq("id", "odd"))
    assert ids(found) == ["odd"] and found[0].score == pytest.approx(1.0)
    for i in (0, 699, 700, 1499):
        want = [float(i), 1.0, -float(i % 7), 0.5]
        found = await vec.retrieve_by_vector(want, filters=FilterClause(key="vector", value=want, operator=Op.EQ))
        assert ids(found) == [f"c{i}"] and found[0].score == pytest.approx(1.0)


async def test_vector_retrieval():
    invoker = FakeEMInvoker(8)
    vec = InMemoryVectorCapability(invoker)
    assert await vec.retrieve("q", filters=eq("id", "x"), options=QueryOptions(limit=1)) == []
    assert invoker.calls == []
    await vec.create(chunks(6))
    found = await vec.retrieve("text 3", options=QueryOptions(limit=2))
    assert found[0].id == "c3" and found[0].score == pytest.approx(1.0, abs=1e-6)
    assert vec.store["c3"].score is None
    found = await vec.retrieve("text 3", filters=eq("metadata.category", "a"), options=QueryOptions(limit=2, offset=1))
    assert len(found) == 2 and all(c.metadata["category"] == "a" and c.id != "c3" for c in found)
    with pytest.raises(ValueError, match="Unsupported query option"):
        await vec.retrieve("text 3", options=QueryOptions(order_by="id"))


async def test_vector_update_keeps_or_replaces_vectors(caplog):
    invoker = FakeEMInvoker(4)
    vec = InMemoryVectorCapability(invoker)
    await vec.create(chunks(3))
    old = vec.store["c0"].metadata["vector"]
    caplog.set_level(logging.INFO)
    await vec.update({"metadata": {"k": 1, "vector": "ignored"}}, filters=eq("id", "c0"))
    assert vec.store["c0"].metadata["vector"] == old and vec.store["c0"].metadata["k"] == 1
    await vec.update({"vector": [1.0, 0, 0, 0]}, filters=eq("metadata.category", "a"))
    assert vec.store["c0"].metadata["vector"] == vec.store["c2"].metadata["vector"] == [1.0, 0, 0, 0]
    await vec.update({"content": "fresh"}, filters=eq("id", "c1"))
    assert vec.store["c1"].metadata["vector"] == pytest.approx(invoker.embed("fresh"))
    assert ids(await vec.retrieve_by_vector(invoker.embed("fresh"), options=QueryOptions(limit=1))) == ["c1"]
    with pytest.raises(ValueError, match="^Chunk content cannot be empty.$"):
        await vec._update({"content": "  "}, eq("id", "c1"))
    await vec.update({"content": None, "metadata": {"m": 2}}, filters=eq("id", "c1"))
    assert vec.store["c1"].content == "fresh" and vec.store["c1"].metadata["m"] == 2
    await vec.update({"metadata": {"m": 3}}, filters=eq("id", "nope"))
    assert "Updated 0 chunks in vector store." in caplog.messages


async def test_vector_update_failure_keeps_written_chunks(caplog):
    vec = InMemoryVectorCapability(FakeEMInvoker(4), index=InMemoryIndex(["metadata.category"]))
    await vec.create(chunks(5, group="g"))
    vec.store["c3"].metadata = 5
    with pytest.raises(AttributeError):
        await vec.update({"metadata": {"category": "new"}}, filters=eq("metadata.group", "g"), batch_size=2)
    assert [vec.store[f"c{i}"].metadata["category"] for i in (0, 1, 2, 4)] == ["new", "new", "new", "a"]
    assert vec.index.get_candidate_ids_for_eq("metadata.category", "new") == {"c0", "c1", "c2"}
    assert sum(m.startswith("Failed to update batch in vector store: ") for m in caplog.messages) == 1
    assert not any(m.startswith("Updated ") for m in caplog.messages)


async def test_vector_delete_and_clear(caplog):
    store, _ = make_store()
    vec = store.vector
    await vec.create(chunks(4))
    caplog.set_level(logging.INFO)
    await vec.delete(options=QueryOptions(limit=2))
    assert "Deleted 2 chunks from vector store." in caplog.messages and list(store.store) == ["c2", "c3"]
    await vec.delete(filters=eq("id", "nope"), options=QueryOptions())
    assert "No chunks matched for deletion." in caplog.messages
    await vec.clear()
    assert store.store == {} and "Cleared all vectors from vector store." in caplog.messages
    await vec.update({"content": "x"}, filters=eq("id", "c2"))
    assert store.store == {}


# --- encryption ---------------------------------------------------------------------------


@pytest.mark.parametrize("encrypted", [False, True])
async def test_round_trip_with_and_without_encryption(encrypted):
    store, invoker = make_store()
    if encrypted:
        store.with_encryption(AESGCMEncryptor(b"k" * 32), ["content"])
    await store.fulltext.create([Chunk(id="a", content="alpha text", metadata={"category": "x"})])
    await store.vector.create([Chunk(id="b", content="beta text", metadata={"category": "x"})])
    assert (store.store["a"].content != "alpha text") is encrypted
    got = await store.fulltext.retrieve(filters=eq("metadata.category", "x"))
    assert [c.content for c in got] == ["alpha text", "beta text"]
    found = await store.vector.retrieve("beta text", options=QueryOptions(limit=1))
    assert found[0].id == "b" and found[0].content == "beta text"
    await store.vector.update({"content": "gamma"}, filters=eq("id", "b"))
    assert (await store.fulltext.retrieve(filters=eq("id", "b")))[0].content == "gamma"
    assert store.store["b"].metadata["vector"] == pytest.approx(invoker.embed("gamma"))
    await store.fulltext.delete(filters=eq("id", "a"))
    assert list(store.store) == ["b"]


# --- mends ----------------------------------------------------------------------------------


async def test_unhashable_indexed_values_are_stored_and_found():
    store, _ = make_store()
    ft = store.fulltext
    await ft.create([Chunk(id="l", content="l", metadata={"category": ["a", "b"]}), Chunk(id="s", content="s", metadata={"category": "a"})])
    assert list(store.store) == ["l", "s"]
    assert ids(await ft.retrieve(filters=eq("metadata.category", "a"))) == ["s"]
    assert ids(await ft.retrieve(filters=eq("metadata.category", ["a", "b"]))) == ["l"]
    await ft.update({"metadata": {"category": {"nested": 1}}}, filters=eq("id", "s"))
    assert ids(await ft.retrieve(filters=FilterClause(key="metadata.category", operator=Op.EXISTS, value=None))) == ["l", "s"]
    store.rebuild_indexes()


async def test_concurrent_tasks_and_threads_keep_the_store_consistent():
    store, _ = make_store(dimension=4)
    await store.fulltext.create(chunks(20))
    errors = []

    def reader():
        try:
            for _ in range(50):
                from vorn_datastore.data_store.in_memory.query import get_chunks_from_store

                got = get_chunks_from_store(store.store, eq("metadata.category", "a").to_query_filter(), index=store.index)
                assert all(c.metadata["category"] == "a" for c in got)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()

    async def task(i):
        kind = i % 5
        if kind == 0:
            await store.fulltext.create([Chunk(id=f"n{i}", content=f"new {i}", metadata={"category": "ab"[i % 2]})])
        elif kind == 1:
            await store.vector.update({"metadata": {"category": "b"}}, filters=eq("id", f"c{i % 20}"), batch_size=1)
        elif kind == 2:
            await store.fulltext.delete(filters=eq("id", f"c{(i * 7) % 20}"))
        elif kind == 3:
            await store.fulltext.update({"content": f"u{i}"}, filters=eq("metadata.category", "a"))
        else:
            await store.vector.retrieve(f"text {i}", filters=eq("metadata.category", "a"), options=QueryOptions(limit=3))

    await asyncio.gather(*(task(i) for i in range(50)))
    for t in threads:
        t.join()
    assert errors == []
    assert await store.get_size() == len(store.store)
    before = store.index._metadata_eq_index
    store.rebuild_indexes()
    assert store.index._metadata_eq_index == before
    for category in "ab":
        listed = ids(await store.fulltext.retrieve(filters=eq("metadata.category", category)))
        assert listed == [cid for cid, c in store.store.items() if c.metadata.get("category") == category]


# --- hostile input ----------------------------------------------------------------------------


async def test_cyclic_and_deep_metadata_raise_and_store_nothing():
    ft = InMemoryFulltextCapability()
    cyclic = {}
    cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        await ft.create([Chunk(id="ok", content="x"), Chunk(id="cyc", content="x", metadata={"a": cyclic})])
    deep = current = {}
    for _ in range(100_000):
        current["d"] = {}
        current = current["d"]
    with pytest.raises(RecursionError):
        await ft.create([Chunk(id="deep", content="x", metadata=deep)])
    assert ft.store == {}


async def test_vector_values_that_mutate_their_list_do_not_crash():
    vec = InMemoryVectorCapability(FakeEMInvoker(3))
    values = [1.0, 2.0, 3.0]

    class Mutating:
        def __float__(self):
            values.clear()
            return 1.0

    values.insert(0, Mutating())
    await vec.create_from_vector([(Chunk(id="m", content="m"), values)])
    with pytest.raises(ValueError, match="the vectors changed while they were being read"):
        await vec.retrieve_by_vector([1.0])
    vec.store.clear()
    bad = [1.0, "x"]
    await vec.create_from_vector([(Chunk(id="b", content="b"), bad)])
    with pytest.raises(TypeError):
        await vec.retrieve_by_vector([1.0, 0.0])


async def test_nan_under_an_indexed_field_stays_out_of_the_index():
    # NaN equals nothing, itself included: indexed, every NaN would share one
    # bucket it can never be found or removed from again.
    nan = float("nan")
    store = InMemoryDataStore(indexed=True, indexed_fields=["k"]).with_fulltext()
    ft = store.fulltext
    await ft.create([Chunk(id=f"n{i}", content="x", metadata={"k": nan}) for i in range(3)])
    await ft.create([Chunk(id="one", content="x", metadata={"k": 1.0})])
    assert store.index._metadata_eq_index == {"k": {1.0: {"one"}}}
    assert set(store.index._chunk_to_indexed_entries) == {"one"}
    assert await ft.retrieve(filters=eq("k", nan)) == []
    assert ids(await ft.retrieve(filters=eq("k", 1))) == ["one"]
    await ft.delete(filters=FilterClause(key="k", operator=Op.EXISTS, value=None))
    assert store.store == {} and store.index._metadata_eq_index == {} and store.index._chunk_to_indexed_entries == {}


# Stored integers beyond 64 bits against the numbers of a filter: the answer
# is Python's own (exact, never through a double), with the index and without.
BIG = [
    (2**64 + 1, "==", 2.0**64),
    (2**64, "==", 2.0**64),
    (-(2**63) - 1, "==", -(2**63)),
    (-(2**63) - 1, "<", -(2**63)),
    (2**64 + 1, ">", 2.0**64),
    (2**64 + 1, "<=", 2.0**64),
    (2**64 + 1, "!=", 2.0**64),
    (2**64 + 1, "in", [2.0**64, 1]),
    (2**70, ">", 2**63 - 1),
    (-(2**70), "<", -1.5),
    (10**400, ">", 1e308),
    (10**400, "<", float("inf")),
    (-(10**400), ">", float("-inf")),
    (2**64 + 1, "==", float("nan")),
]


def _short(x):
    text = repr(x)
    if not isinstance(x, int) or len(text) < 24:
        return text
    return f"{'-' if x < 0 else ''}10**{len(text.lstrip('-')) - 1}"


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "scan"])
@pytest.mark.parametrize("stored, operator, value", BIG, ids=[f"{_short(s)} {o} {_short(v)}" for s, o, v in BIG])
async def test_integers_beyond_64_bits_compare_exactly(indexed, stored, operator, value):
    store = InMemoryDataStore(indexed=indexed, indexed_fields=["k"] if indexed else None).with_fulltext()
    # Fillers make an index answer small enough to be used.
    await store.fulltext.create([Chunk(id=f"f{i}", content="x", metadata={"k": f"t{i}"}) for i in range(40)])
    await store.fulltext.create([Chunk(id="big", content="x", metadata={"k": stored})])
    compare = {"==": operator_module.eq, "!=": operator_module.ne, "<": operator_module.lt,
               "<=": operator_module.le, ">": operator_module.gt, "in": lambda a, b: a in b}
    expected = compare[operator](stored, value)
    clause = FilterClause(key="k", operator=operator, value=value)
    assert ("big" in ids(await store.fulltext.retrieve(filters=clause))) is expected


async def test_integers_beyond_64_bits_order_exactly():
    values = [2**64 + 1, 2.0**64, -(2**63) - 1, 10**400, -(2**63), 2**64, 1e308, 2**64 - 1, -(10**400), -1.5]
    store = InMemoryDataStore().with_fulltext()
    await store.fulltext.create([Chunk(id=str(i), content="x", metadata={"k": v}) for i, v in enumerate(values)])
    found = await store.fulltext.retrieve(options=QueryOptions(order_by="metadata.k"))
    assert [c.metadata["k"] for c in found] == sorted(values)  # both stable: equal values keep their order


# Filter literals beyond 64 bits against every kind of stored number: the
# answer is Python's own comparison, with the index and without.
BIG_LITERALS = [2**64, 2**64 + 1, -(2**63) - 1, -(2**64), 10**400, -(10**400)]
STORED_NUMBERS = [2**64, 2**64 + 1, 2**64 - 1, -(2**63) - 1, -(2**63), 2**63 - 1, 0, 1.8e19, 2.0**64, -1.5,
                  10**400, float("inf"), float("-inf"), True]
COMPARE = {
    "==": operator_module.eq, "!=": operator_module.ne, ">": operator_module.gt, ">=": operator_module.ge,
    "<": operator_module.lt, "<=": operator_module.le,
    "in": lambda a, b: a in b, "nin": lambda a, b: a not in b,
}


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "scan"])
@pytest.mark.parametrize("operator", sorted(COMPARE))
@pytest.mark.parametrize("literal", BIG_LITERALS, ids=_short)
async def test_filter_literals_beyond_64_bits_compare_exactly(indexed, operator, literal):
    store = InMemoryDataStore(indexed=indexed, indexed_fields=["k"] if indexed else None).with_fulltext()
    # Fillers make an index answer small enough to be used.
    await store.fulltext.create([Chunk(id=f"f{i}", content="x", metadata={"k": f"t{i}"}) for i in range(40)])
    await store.fulltext.create([Chunk(id=f"n{i}", content="x", metadata={"k": v}) for i, v in enumerate(STORED_NUMBERS)])
    value = [literal, 7] if operator in ("in", "nin") else literal
    clause = FilterClause(key="metadata.k", operator=operator, value=value)
    found = set(ids(await store.fulltext.retrieve(filters=clause))) - {f"f{i}" for i in range(40)}
    expected = {f"n{i}" for i, v in enumerate(STORED_NUMBERS) if COMPARE[operator](v, value)}
    assert found == expected


async def test_filter_literals_beyond_64_bits_inside_lists_and_groups():
    store = InMemoryDataStore().with_fulltext()
    await store.fulltext.create([
        Chunk(id="a", content="x", metadata={"tags": [2**64, 1], "k": 2**64}),
        Chunk(id="b", content="x", metadata={"tags": [2**64 + 1], "k": 2**63 - 1}),
    ])
    cases = [
        (FilterClause(key="metadata.tags", operator="any", value=[2**64]), {"a"}),
        (FilterClause(key="metadata.tags", operator="all", value=[2**64 + 1]), {"b"}),
        (FilterClause(key="metadata.tags", operator="array_contains", value=2**64 + 1), {"b"}),
        (QueryFilter(filters=[FilterClause(key="metadata.k", operator="==", value=2**64)], condition="not"), {"b"}),
        (QueryFilter(filters=[FilterClause(key="metadata.k", operator=">", value=-(2**70)),
                              FilterClause(key="metadata.k", operator="<", value=2**64)]), {"b"}),
    ]
    for clause, expected in cases:
        assert set(ids(await store.fulltext.retrieve(filters=clause))) == expected, clause


async def test_a_chunk_changed_in_place_matches_by_its_written_values_until_rebuilt():
    # Filters read the engine's copy of each chunk; noticing in-place changes
    # would mean reading every chunk's objects at every query. Documented.
    for indexed in (True, False):
        store = InMemoryDataStore(indexed=indexed, indexed_fields=["k"]).with_fulltext()
        ft = store.fulltext
        await ft.create([Chunk(id="a", content="x", metadata={"k": 1})])
        (a,) = await ft.retrieve(filters=eq("k", 1))
        a.metadata["k"] = 5
        assert await ft.retrieve(filters=eq("k", 5)) == []
        if indexed:
            store.rebuild_indexes()
        else:
            await ft.create([a])
        assert ids(await ft.retrieve(filters=eq("k", 5))) == ["a"] and await ft.retrieve(filters=eq("k", 1)) == []
    hooks = {
        InMemoryFulltextCapability: ("_retrieve", "_update", "_delete"),
        InMemoryVectorCapability: ("_retrieve_by_vector", "_update", "_delete"),
    }
    for cls, names in hooks.items():
        assert "changed in place" in cls.__doc__ and "rebuild_indexes" in cls.__doc__
        for name in names:
            assert "see the class on chunks changed in place" in getattr(cls, name).__doc__, (cls, name)
