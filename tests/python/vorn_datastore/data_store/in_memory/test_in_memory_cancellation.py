"""Cancellation: a cancelled update of one chunk or of 300 still completes
on its worker thread and leaves the dictionary, the filters and the index in
step; a cancelled create of 600 or 1,001 chunks writes nothing, wherever it
is cancelled, and leaves what another writer stored meanwhile; a search of
20,500 rows cancelled while it ranks leaves the store as it was."""

import asyncio
import threading

import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from filled_stores import OwnMapping, QUERIES, ROWS, answer, grouped_store, ranked_store, vectors
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.data_store.in_memory import query as q


class HeldMetadata(OwnMapping):
    """Metadata updates whose first read on the worker thread waits for `release`."""

    def __init__(self, values):
        self.values, self.reading, self.release = values, threading.Event(), threading.Event()

    def __len__(self):
        if threading.current_thread() is not threading.main_thread() and not self.reading.is_set():
            self.reading.set()
            self.release.wait(10)
        return len(self.values)


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
async def test_a_cancelled_update_still_completes_on_its_worker_thread(capability):
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    cap = getattr(store, capability)
    await store.fulltext.create([Chunk(id="a", content="text", metadata={"k": 1})])
    held = HeldMetadata({"k": 2})
    task = asyncio.ensure_future(cap.update({"metadata": held}, filters=F.eq("id", "a")))
    assert await asyncio.to_thread(held.reading.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    held.release.set()
    for _ in range(200):
        [stored] = await store.fulltext.retrieve(filters=F.eq("id", "a"))
        if stored.metadata["k"] == 2:
            break
        await asyncio.sleep(0.01)
    assert stored.metadata["k"] == 2
    assert "still completes" in " ".join(type(cap)._update.__doc__.split())


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
async def test_a_large_update_cancelled_on_its_worker_leaves_the_store_consistent(executor, capability):
    n = 300
    store = await grouped_store(n)
    cap = getattr(store, capability)
    task = asyncio.ensure_future(cap.update({"metadata": {"group": "h"}}, filters=F.eq("metadata.group", "g")))
    while not executor.jobs:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wrap_future(executor.jobs[0])  # the worker is not stopped: it completes
    groups = {c.metadata["group"] for c in store.store.values()}
    assert len(store.store) == n and groups <= {"g", "h"}
    # Filters, the index and counts agree with the dictionary.
    for group in ("g", "h"):
        expected = [c.id for c in store.store.values() if c.metadata["group"] == group]
        assert [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.group", group))] == expected
        assert store.index.get_candidate_ids_for_eq("metadata.group", group) == set(expected)
        assert await store.get_size(F.eq("metadata.group", group)) == len(expected)
    assert q.find_matching_chunk_ids(store.store, F.eq("id", "c7")) == ["c7"]


async def test_a_large_create_cancelled_once_it_lets_the_loop_run_writes_nothing():
    store = await grouped_store(3)
    many = [Chunk(id=f"n{i}", content=f"new {i}", metadata={"group": "n"}) for i in range(600)]
    task = asyncio.ensure_future(store.fulltext.create(many))
    await asyncio.sleep(0)  # a create of 600 chunks lets the loop run before it ends
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert list(store.store) == ["c0", "c1", "c2"]
    assert await store.get_size(F.eq("metadata.group", "n")) == 0
    assert await store.fulltext.retrieve(filters=F.in_("id", ["n0", "n599"])) == []
    await store.fulltext.create(many)  # run to the end: written in order
    assert list(store.store)[3:] == [c.id for c in many]
    assert await store.get_size(F.eq("metadata.group", "n")) == 600
    assert store.index.get_candidate_ids_for_eq("metadata.group", "n") == {c.id for c in many}


async def state_of(store):
    """What a reader sees: the chunks stored (in order, the objects themselves), the index, filters."""
    return (
        list(store.store.items()),
        {g: store.index.get_candidate_ids_for_eq("metadata.group", g) for g in ("g", "n")},
        [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.group", "n"))],
        [c.id for c in await store.fulltext.retrieve(filters=F.in_("id", ["c1", "c2", "n0", "n999"]))],
    )


def large_create():
    """1,001 chunks: two replace stored ones, one id comes twice."""
    many = [Chunk(id=f"n{i}", content=f"new {i}", metadata={"group": "n"}) for i in range(998)]
    many += [Chunk(id="c1", content="replaced", metadata={"group": "n"}), Chunk(id="n5", content="again",
                                                                                metadata={"group": "n"})]
    many.insert(500, Chunk(id="c2", content="replaced", metadata={"group": "n"}))
    return many


async def test_a_large_create_cancelled_at_any_point_writes_nothing():
    partial_seen = False
    for turns in range(1, 60, 2):  # from its first turn of the loop to its last
        store = await grouped_store(4)
        before = await state_of(store)
        task = asyncio.ensure_future(store.fulltext.create(large_create()))
        for _ in range(turns):
            await asyncio.sleep(0)
        if task.done():
            break
        partial_seen |= "n0" in store.store  # its write had begun: what it wrote is put back
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await state_of(store) == before, f"cancelled after {turns} turns"
    assert partial_seen
    store = await grouped_store(4)
    await store.fulltext.create(large_create())  # run to the end
    assert len(store.store) == 4 + 998
    assert store.store["c1"].content == "replaced" and store.store["n5"].content == "again"
    assert await store.get_size(F.eq("metadata.group", "n")) == 1000


async def test_a_cancelled_create_leaves_what_another_writer_stored_meanwhile():
    store = await grouped_store(4)
    task = asyncio.ensure_future(store.fulltext.create(large_create()))
    while "n0" not in store.store:  # its write has begun
        await asyncio.sleep(0)
    theirs = [Chunk(id="n0", content="theirs", metadata={"group": "t"}), Chunk(id="c3", content="theirs too")]
    await store.fulltext.create(theirs)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert list(store.store) == ["c0", "c1", "c2", "c3", "n0"]
    assert [store.store[i].content for i in ("c1", "c2", "c3", "n0")] == ["text 1", "text 2", "theirs too", "theirs"]
    assert store.index.get_candidate_ids_for_eq("metadata.group", "n") == set()
    assert store.index.get_candidate_ids_for_eq("metadata.group", "t") == {"n0"}


async def test_a_search_cancelled_while_it_ranks_leaves_the_store_consistent(executor):
    rows = vectors(ROWS)
    store = await ranked_store(rows)
    query = QUERIES[0]
    before = answer(await store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
    for write_meanwhile in [False, True]:
        task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
        await asyncio.sleep(0)  # the search ranks and waits
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        if write_meanwhile:
            # Waits for the ranking still under way, then writes.
            await store.vector.create_from_vector([(Chunk(id="new", content="n", metadata={"group": "g"}), query)])
        got = answer(await store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
        assert got == (before if not write_meanwhile else [("new", pytest.approx(1.0))] + before[:4])
    assert len(store.store) == ROWS + 1
    assert executor.jobs == []
