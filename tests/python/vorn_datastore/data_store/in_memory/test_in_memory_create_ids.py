"""The ids of a create: ids stored before, ids repeated within the create,
the order the dictionary keeps, and the index. A create of 9,000 or 13,000
chunks in one call (a large create) stores as the same chunks created a few
hundred at a time and as into a store without an index, and leaves the index
as a rebuild from the stored chunks does; within a create, a later duplicate
wins and keeps the first place."""

import pytest
from vorn_core.schema import Chunk

from created_rows import DIM, LARGE, ROWS, VECTOR_DIM, Number, chunks_with, regular, vector
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryVectorCapability


def pairs_of(ids, tag):
    return [
        (Chunk(id=i, content=f"{tag} {n}", metadata={"name": f"t{n % 4}", "tag": tag}), vector(n))
        for n, i in enumerate(ids)
    ]


SMALL = 500  # the same chunks created a few at a time: calls of this many
IDS = [
    pytest.param([], [f"c{i}" for i in range(LARGE)], id="new ids"),
    pytest.param([f"c{i}" for i in range(0, LARGE, 700)], [f"c{i}" for i in range(LARGE)], id="some stored before"),
    pytest.param([f"c{LARGE // 2}"], [f"c{i}" for i in range(LARGE)], id="one stored before, midway"),
    pytest.param([], [f"c{i}" for i in range(LARGE)] + ["c3", "c4"], id="repeated at the end"),
    pytest.param([], [f"c{i}" for i in range(LARGE // 2)] + ["c7"] + [f"c{i}" for i in range(LARGE // 2, LARGE)],
                 id="repeated midway"),
]


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "not indexed"])
@pytest.mark.parametrize("before, ids", IDS)
async def test_a_large_create_stores_as_the_same_chunks_created_a_few_at_a_time(indexed, before, ids):
    stores = []
    for calls in ("one", "several"):
        store = InMemoryDataStore(indexed=indexed, indexed_fields=["metadata.name"] if indexed else None)
        store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
        await store.vector.create_from_vector(pairs_of(before, "before"))
        pairs = pairs_of(ids, "create")
        if calls == "one":
            await store.vector.create_from_vector(pairs)
        else:
            for start in range(0, len(pairs), SMALL):
                await store.vector.create_from_vector(pairs[start:start + SMALL])
        stores.append(store)
    large_call, small_calls = stores
    assert [(k, c.content) for k, c in large_call.store.items()] == [(k, c.content) for k, c in small_calls.store.items()]
    for name in ("t0", "t3"):
        got = await large_call.fulltext.retrieve(filters=F.eq("metadata.name", name))
        want = await small_calls.fulltext.retrieve(filters=F.eq("metadata.name", name))
        assert [(c.id, c.content) for c in got] == [(c.id, c.content) for c in want]
    for key in (ids[-1], ids[len(ids) // 2], "c0"):
        got = await large_call.fulltext.retrieve(filters=F.eq("id", key))
        assert [c.content for c in got] == [large_call.store[key].content]
    query = [1.0, 2.0, -1.0, 0.5]
    got = await large_call.vector.retrieve_by_vector(query, options=None)
    want = await small_calls.vector.retrieve_by_vector(query, options=None)
    assert [(c.id, round(c.score, 6)) for c in got[:50]] == [(c.id, round(c.score, 6)) for c in want[:50]]
    assert await large_call.get_size(F.eq("metadata.tag", "before")) == await small_calls.get_size(
        F.eq("metadata.tag", "before"))


def grouped_pairs(ids, tag):
    return [
        (Chunk(id=i, content=f"{tag} {i}", metadata={"group": f"g{n % 3}", "tag": tag}), [1.0, float(n % 7), 0.5])
        for n, i in enumerate(ids)
    ]


@pytest.mark.parametrize(
    "before, ids",
    [
        pytest.param([], [str(i) for i in range(LARGE)], id="new ids into an empty store"),
        pytest.param([str(i) for i in range(0, LARGE, 1_000)], [str(i) for i in range(LARGE)], id="some ids stored before"),
        pytest.param(["x"], ["x"] + [str(i) for i in range(LARGE)], id="the first id stored before"),
        pytest.param([], [str(i) for i in range(LARGE)] + [str(i) for i in range(0, 50)], id="ids repeated in the batch"),
        pytest.param([], [str(i) for i in range(4_000)] + ["7"] + [str(i) for i in range(4_000, LARGE)],
                     id="an id repeated midway"),
    ],
)
async def test_a_large_create_into_an_indexed_store_matches_an_unindexed_one(before, ids):
    stores = [
        InMemoryDataStore(indexed=True, indexed_fields=["metadata.group"]),
        InMemoryDataStore(),
    ]
    for store in stores:
        store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(3))
        await store.vector.create_from_vector(grouped_pairs(before, "before"))
        await store.vector.create_from_vector(grouped_pairs(ids, "create"))
    indexed, plain = stores
    assert list(indexed.store) == list(plain.store)
    assert [c.content for c in indexed.store.values()] == [c.content for c in plain.store.values()]
    for group in ("g0", "g1", "g2"):
        got = await indexed.fulltext.retrieve(filters=F.eq("metadata.group", group))
        want = await plain.fulltext.retrieve(filters=F.eq("metadata.group", group))
        assert [(c.id, c.content) for c in got] == [(c.id, c.content) for c in want]
    assert await indexed.get_size(F.eq("metadata.tag", "before")) == await plain.get_size(F.eq("metadata.tag", "before"))
    # the dictionary holds each stored chunk object itself
    got = await indexed.fulltext.retrieve(filters=F.eq("id", ids[-1]))
    assert [c.content for c in got] == [indexed.store[ids[-1]].content]


async def test_a_later_duplicate_wins_and_keeps_the_first_place():
    vec = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    pairs = chunks_with(-1, None)
    pairs.append((Chunk(id="c3", content="again"), [Number(1.0)] + regular(5000)[1:]))
    pairs.append((Chunk(id="c4", content="again"), regular(5001)))
    await vec.create_from_vector(pairs)
    assert list(vec.store)[:6] == [f"c{i}" for i in range(6)] and len(vec.store) == ROWS
    assert vec.store["c4"].content == "again"
    found = await vec.retrieve_by_vector(regular(5001), options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["c4"] and found[0].score == pytest.approx(1.0)
    found = await vec.retrieve_by_vector(regular(4), options=QueryOptions(limit=1))
    assert found[0].id != "c4" or found[0].score < 0.5


def index_state(index):
    """The index's entries by field and value, and each chunk's entries, as sets."""
    return ({f: {v: set(ids) for v, ids in by.items()} for f, by in index._metadata_eq_index.items()},
            {i: set(e) for i, e in index._chunk_to_indexed_entries.items()})


WITH_ID = ["metadata.category", "metadata.n", "id"]


@pytest.mark.parametrize(
    "stored_before, duplicates, removed_from_the_dict, fields",
    [([], [], [], WITH_ID), (["r5000"], [], [], WITH_ID), ([], [(6000, 100), (9000, 8999), (50, 8000)], [], WITH_ID),
     (["r100", "r9999"], [(12000, 3)], [], WITH_ID),
     (["r5000", "r22", "r33"], [(7000, 22)], ["r5000", "r22", "r33"], WITH_ID),
     (["r5000", "r22", "r33"], [(7000, 22)], ["r5000", "r22", "r33"], WITH_ID[:2])],
    ids=["all new", "one stored before", "duplicates in the write", "both", "left in the index by a change from outside",
         "the same, ids not indexed"],
)
async def test_a_large_indexed_create_indexes_as_a_rebuild_does(stored_before, duplicates, removed_from_the_dict, fields):
    # A create of 13,000 chunks into an indexed store: the index must end as
    # one rebuilt from the stored chunks, also when it still holds entries of
    # chunks removed from the dict directly.
    store = InMemoryDataStore(indexed=True, indexed_fields=fields)
    store.with_vector(em_invoker=FakeEMInvoker(2))
    for chunk_id in stored_before:
        # r33 is written again without "n" (as every eleventh chunk): its old
        # entry lies in no field the new chunk holds
        old = {"n": 7} if chunk_id == "r33" else {"category": "old", "n": 7}
        await store.vector.create_from_vector([(Chunk(id=chunk_id, content="old", metadata=old), [0.0, 1.0])])
    for chunk_id in removed_from_the_dict:
        del store.store[chunk_id]
    stored_before = [i for i in stored_before if i not in removed_from_the_dict]
    # every eleventh chunk without "n": an entry recorded for it must go
    pairs = [(Chunk(id=f"r{i}", content="t", metadata={"category": f"c{i % 7}"} | ({"n": i % 3} if i % 11 else {})),
              [1.0, float(i)]) for i in range(13_000)]
    for at, same_as in duplicates:
        pairs.insert(at, (Chunk(id=f"r{same_as}", content="dup", metadata={"category": "dup", "n": 9}), [2.0, 0.0]))
    later = {chunk.id: chunk.content for chunk, _ in pairs}
    await store.vector.create_from_vector(pairs)
    written = index_state(store.index)
    assert len(store.store) == 13_000 and list(store.store)[: len(stored_before)] == stored_before
    for _, same_as in duplicates:
        assert store.store[f"r{same_as}"].content == later[f"r{same_as}"]  # the later pair wins
    store.rebuild_indexes()
    assert written == index_state(store.index)
    found = await store.vector.retrieve_by_vector([1.0, 0.0], filters=FilterClause(key="metadata.category", value="c3", operator=FilterOperator.EQ))
    want = {f"r{i}" for i in range(13_000) if i % 7 == 3 and later[f"r{i}"] == "t"}
    assert {c.id for c in found} == want and len(found) == len(want)
