"""Where in-memory operations run: small writes and counts on the loop thread
(no executor job), large ones on a worker thread; a large update cancelled
while its worker runs leaves the dictionary, the table and the index in step."""

import asyncio
import threading
from collections.abc import Mapping

import pytest
from vorn_core.schema import Chunk

from counting_executor import CountingExecutor
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.data_store.in_memory import query as q


class OwnMapping(Mapping):
    """Update values of the caller's own type: their reads may run any code."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __getitem__(self, key):
        return self.values[key]


async def filled(n):
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.group"])
    store = store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create(
        [Chunk(id=f"c{i}", content=f"text {i}", metadata={"group": "g", "n": i}) for i in range(n)]
    )
    return store


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
@pytest.mark.parametrize(
    "n, values, hops",
    [
        (1, {"metadata": {"n": -1}}, False),  # one chunk: on the loop thread
        (1, {"content": "new", "metadata": {"n": [1, {"x": None}]}}, False),
        (200, {"metadata": {"n": -1}}, True),  # many chunks: on a worker
        (1, {"metadata": OwnMapping({"n": -1})}, True),  # values that may run code: on a worker
    ],
)
async def test_updates_are_placed_by_their_size(executor, capability, n, values, hops):
    store = await filled(n)
    await getattr(store, capability).update(values, filters=F.eq("metadata.group", "g"))
    assert bool(executor.jobs) == hops
    assert [c.metadata["n"] for c in store.store.values()] == [values["metadata"]["n"]] * n


async def test_counts_of_a_small_store_run_on_the_loop_thread(executor):
    store = await filled(3)
    assert await store.get_size(F.eq("id", "c1")) == 1
    assert await store.get_size() == 3
    assert executor.jobs == []


async def test_reads_of_a_large_store_scanning_columns_stay_on_the_loop_thread(executor):
    # Past 20,000 rows a scan of rows takes a worker; a filter read from
    # columns scans inline, and its listing stays there unless many rows match
    # (or many are to be ordered).
    from vorn_datastore.core.filters import QueryOptions

    store = await filled(20_001)
    retrieve, size = store.fulltext.retrieve, store.get_size
    by_n = QueryOptions(order_by="metadata.n")
    cases = [
        # (read, expected answer, takes a worker)
        (lambda: retrieve(filters=F.lt("metadata.n", 100)), 100, False),
        (lambda: retrieve(filters=F.and_(F.eq("metadata.group", "g"), F.gte("metadata.n", 19_000))), 1_001, False),
        (lambda: retrieve(filters=F.eq("metadata.group", "g")), 20_001, True),
        (lambda: retrieve(filters=F.lt("metadata.n", 500), options=by_n), 500, False),
        (lambda: retrieve(filters=F.lt("metadata.n", 5_000), options=by_n), 5_000, True),
        (lambda: retrieve(filters=F.text_contains("content", "text 1999")), 11, True),  # read from the rows
        (lambda: size(F.eq("metadata.group", "g")), 20_001, False),
        (lambda: size(F.text_contains("content", "text 1999")), 11, True),
    ]
    for read, expected, hops in cases:
        executor.jobs.clear()
        found = await read()
        assert (found if isinstance(found, int) else len(found)) == expected
        assert bool(executor.jobs) == hops, (expected, hops)
    ordered = await store.fulltext.retrieve(filters=F.lt("metadata.n", 500), options=QueryOptions(order_by="metadata.n", order_desc=True))
    assert [c.metadata["n"] for c in ordered] == list(range(499, -1, -1))


class HeldExecutor(CountingExecutor):
    """Its first job waits until `release` is set; the others run at once."""

    def __init__(self):
        super().__init__()
        self.release = threading.Event()

    def submit(self, fn, /, *args, **kwargs):
        if self.jobs:
            return super().submit(fn, *args, **kwargs)

        def held():
            self.release.wait()
            return fn(*args, **kwargs)

        return super().submit(held)


def changed_copy(store, chunk_id, **metadata):
    chunk = store.store[chunk_id]
    return chunk.model_copy(update={"metadata": {**chunk.metadata, **metadata}})


@pytest.mark.parametrize(
    "write",
    [
        None,  # nothing changes: the worker lists what the loop's scan found
        lambda s: s.fulltext.create([Chunk(id="new", content="new", metadata={"group": "g", "n": -1})]),
        lambda s: s.fulltext.update({"metadata": {"group": "h", "n": 10**6}}, filters=F.eq("id", "c5")),
        lambda s: s.fulltext.update({"content": "changed", "metadata": {"n": 10**6}}, filters=F.eq("id", "c6")),
        lambda s: s.fulltext.delete(filters=F.eq("id", "c9")),
        lambda s: s.store.__setitem__("c3", changed_copy(s, "c3", group="h")),  # the dict written directly
        lambda s: s.store.__delitem__("c4"),
        lambda s: s.store.clear(),
    ],
)
@pytest.mark.parametrize(
    "read, expected",
    [
        ({"filters": F.eq("metadata.group", "g")}, lambda c: c.metadata["group"] == "g"),
        ({"filters": F.in_("metadata.group", ["g", "x"])}, lambda c: c.metadata["group"] in ("g", "x")),
        (  # many rows to order: ordered on the worker
            {"filters": F.lt("metadata.n", 5_000), "options": QueryOptions(order_by="metadata.n", order_desc=True)},
            lambda c: c.metadata["n"] < 5_000,
        ),
        ({"filters": F.text_contains("content", "e")}, lambda c: "e" in c.content),  # read from the rows
    ],
)
async def test_a_write_between_a_large_scan_and_its_listing_is_seen(write, read, expected):
    # A filter read from columns scans on the loop; when too many rows match
    # to list there, a worker lists them, from what that scan found only
    # while no write changed the table in between.
    executor = HeldExecutor()
    asyncio.get_running_loop().set_default_executor(executor)
    try:
        store = await filled(20_001)
        task = asyncio.ensure_future(store.fulltext.retrieve(**read))
        while not executor.jobs:
            await asyncio.sleep(0)
        if write is not None:
            done = write(store)
            if asyncio.iscoroutine(done):
                await done
        executor.release.set()
        found = await task
    finally:
        executor.release.set()
        executor.shutdown(wait=True)
    want = [c for c in store.store.values() if expected(c)]
    if "options" in read:
        want.sort(key=lambda c: c.metadata["n"], reverse=True)
    assert [c.id for c in found] == [c.id for c in want]
    assert all(a is b for a, b in zip(found, want))  # the stored records themselves


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
async def test_a_large_update_cancelled_on_its_worker_leaves_the_store_consistent(executor, capability):
    n = 300
    store = await filled(n)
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
    # The native table and the index agree with the dictionary.
    for group in ("g", "h"):
        expected = [c.id for c in store.store.values() if c.metadata["group"] == group]
        assert [c.id for c in await store.fulltext.retrieve(filters=F.eq("metadata.group", group))] == expected
        assert store.index.get_candidate_ids_for_eq("metadata.group", group) == set(expected)
        assert await store.get_size(F.eq("metadata.group", group)) == len(expected)
    assert q.find_matching_chunk_ids(store.store, F.eq("id", "c7")) == ["c7"]


async def test_a_large_create_cancelled_between_its_slices_writes_nothing():
    store = await filled(3)
    many = [Chunk(id=f"n{i}", content=f"new {i}", metadata={"group": "n"}) for i in range(600)]
    task = asyncio.ensure_future(store.fulltext.create(many))
    await asyncio.sleep(0)  # the create converts its first slice, then lets the loop run
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert list(store.store) == ["c0", "c1", "c2"]
    assert await store.get_size(F.eq("metadata.group", "n")) == 0
    assert await store.fulltext.retrieve(filters=F.in_("id", ["n0", "n599"])) == []
    await store.fulltext.create(many)  # run to the end: written in one step, in order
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
    for turns in range(1, 60, 2):  # from its first slice of conversion to its last slice of writing
        store = await filled(4)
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
    store = await filled(4)
    await store.fulltext.create(large_create())  # run to the end
    assert len(store.store) == 4 + 998
    assert store.store["c1"].content == "replaced" and store.store["n5"].content == "again"
    assert await store.get_size(F.eq("metadata.group", "n")) == 1000


async def test_a_cancelled_create_leaves_what_another_writer_stored_meanwhile():
    store = await filled(4)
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
