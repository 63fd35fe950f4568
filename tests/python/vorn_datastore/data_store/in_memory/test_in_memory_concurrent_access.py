"""Concurrent access: a write made while a read of 20,001 rows or a vector
search of 20,500 rows is under way is seen by that read; many searches at
once, from one loop or from several threads and loops, each get their own
answer; a store replaced during a search is the one searched; and updates of
two stores of 600 rows from two threads at once each store what they set."""

import asyncio
import threading

import pytest
from vorn_core.schema import Chunk

from counting_executor import CountingExecutor
from fake_invokers import FakeEMInvoker
from filled_stores import EVERY_ROW, INDEXED, QUERIES, ROWS, answer, grouped_store, random_vectors, ranked_store, unit, vectors
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.filter import eq
from vorn_datastore.data_store.in_memory import InMemoryDataStore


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
        None,  # nothing changes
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
        (  # many rows to order
            {"filters": F.lt("metadata.n", 5_000), "options": QueryOptions(order_by="metadata.n", order_desc=True)},
            lambda c: c.metadata["n"] < 5_000,
        ),
        ({"filters": F.text_contains("content", "e")}, lambda c: "e" in c.content),  # a filter on texts
    ],
)
async def test_a_write_while_a_large_read_is_under_way_is_seen(write, read, expected):
    # A read of 20,001 rows that lists many rows, orders many or reads texts
    # waits on a worker (held here until the write is done): a write made
    # meanwhile, through the store or to the dict directly, is what it sees.
    executor = HeldExecutor()
    asyncio.get_running_loop().set_default_executor(executor)
    try:
        store = await grouped_store(20_001)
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


async def test_a_write_while_a_search_ranks_is_seen_by_the_search(executor):
    rows = vectors(ROWS)
    store = await ranked_store(rows)
    query = QUERIES[1]
    task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=3)))
    await asyncio.sleep(0)
    # A one-chunk write made while the search ranks: the search answers with
    # the chunk it wrote.
    await store.vector.create_from_vector([(Chunk(id="new", content="n", metadata={"group": "g"}), query)])
    got = answer(await task)
    assert got[0] == ("new", pytest.approx(1.0))
    assert got == answer(await store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=3)))


async def test_many_searches_at_once_each_get_their_own_answer(executor):
    rows = vectors(ROWS)
    store = await ranked_store(rows)
    queries = [rows[i] for i in range(0, 2_000, 97)] + QUERIES
    alone = [answer(await store.vector.retrieve_by_vector(q, options=QueryOptions(limit=4))) for q in queries]
    filtered_alone = answer(await store.vector.retrieve_by_vector(QUERIES[0], filters=EVERY_ROW, options=QueryOptions(limit=4)))
    for _ in range(3):
        calls = [store.vector.retrieve_by_vector(q, options=QueryOptions(limit=4)) for q in queries]
        calls.append(store.vector.retrieve_by_vector(QUERIES[0], filters=EVERY_ROW, options=QueryOptions(limit=4)))
        together = [answer(r) for r in await asyncio.gather(*calls)]
        assert together[:-1] == alone
        assert together[-1] == filtered_alone


def test_searches_from_several_threads_and_loops():
    rows = vectors(ROWS)
    loop = asyncio.new_event_loop()
    store = loop.run_until_complete(ranked_store(rows))
    expected = {i: answer(loop.run_until_complete(store.vector.retrieve_by_vector(rows[i], options=QueryOptions(limit=3))))
                for i in range(8)}
    loop.close()
    failures = []

    def worker(i):
        own = asyncio.new_event_loop()
        try:
            for _ in range(5):
                got = answer(own.run_until_complete(store.vector.retrieve_by_vector(rows[i], options=QueryOptions(limit=3))))
                if got != expected[i]:
                    failures.append((i, got))
        finally:
            own.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


async def test_a_store_replaced_while_a_search_ranks_is_the_one_searched(executor):
    store = await ranked_store(vectors(ROWS))
    other = await ranked_store(random_vectors(ROWS, 9))
    query = QUERIES[0]
    task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=3)))
    await asyncio.sleep(0)  # ranking the first store's rows
    store.vector.store = other.vector.store
    got = answer(await task)
    assert got == answer(await other.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=3)))


async def test_updates_of_many_rows_on_two_threads_at_once():
    # Two stores of 600 rows, half of each updated 15 times, from two
    # threads at the same time.
    n = 600

    async def made(prefix):
        store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
        store.with_fulltext().with_vector(FakeEMInvoker(dimension=3))
        await store.fulltext.create([Chunk(id=f"{prefix}{i}", content=f"text {i}", metadata={
            "category": "ab"[i % 2], "vector": unit(i)}) for i in range(n)])
        return store

    stores = [await made("x"), await made("y")]
    failures = []

    def updates(store):
        async def run():
            for turn in range(15):
                await store.fulltext.update({"metadata": {"flag": turn}}, filters=eq("metadata.category", "a"))
        try:
            asyncio.run(run())
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=updates, args=(s,), daemon=True) for s in stores]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads) and failures == []
    for store in stores:
        seen = [c.id for c in await store.fulltext.retrieve(filters=eq("metadata.flag", 14))]
        assert len(seen) == n // 2 and all(store.store[i].metadata["flag"] == 14 for i in seen)
        ranked = [c.id for c in await store.vector.retrieve_by_vector(unit(3), options=QueryOptions(limit=3))]
        store.rebuild_indexes()
        assert ranked == [c.id for c in await store.vector.retrieve_by_vector(unit(3), options=QueryOptions(limit=3))]
