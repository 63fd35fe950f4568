"""A vector search over every row of a large store runs on the scan pool with
no worker thread waiting for it: it answers exactly as the same ranking over
a listing (a filter every row matches), raises the same errors at the await,
leaves the store consistent when cancelled while the pool ranks, and many at
once each get their own answer."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
from vorn_core.schema import Chunk

from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore

sys.path.insert(0, str(Path(__file__).resolve().parents[4]))
from fake_invokers import FakeEMInvoker  # noqa: E402

DIM = 24
ROWS = 20_500  # past the rows a scan runs inline
EVERY_ROW = F.eq("metadata.group", "g")  # the same rows, ranked from a listing


def random_vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).tolist()


def vectors(n, seed=3):
    rows = random_vectors(n, seed)
    # Ties: a few vectors stored again later, a zero vector and a scaled copy.
    for i, j in [(100, 17_000), (101, 17_001), (5_000, 20_100)]:
        rows[j] = list(rows[i])
    rows[300] = [0.0] * DIM
    rows[20_200] = [2.0 * x for x in rows[7]]
    return rows


async def filled(rows, extra=()):
    store = InMemoryDataStore().with_vector(FakeEMInvoker(dimension=DIM))
    pairs = [(Chunk(id=f"c{i}", content=f"text {i}", metadata={"group": "g"}), v) for i, v in enumerate(rows)]
    pairs += [(Chunk(id=f"x{i}", content="odd", metadata={"group": "g"}), v) for i, v in enumerate(extra)]
    await store.vector.create_from_vector(pairs)
    return store


def answer(chunks):
    return [(c.id, c.score) for c in chunks]


async def outcome(call):
    try:
        return ("ok", answer(await call))
    except Exception as error:  # the error is part of the outcome compared
        return ("error", type(error), str(error))


QUERIES = random_vectors(2, seed=11) + [[1.0] + [0.0] * (DIM - 1)]


@pytest.mark.parametrize(
    "options",
    [QueryOptions(limit=10), QueryOptions(limit=3, offset=4), QueryOptions(limit=1), QueryOptions(limit=0), None],
)
async def test_answers_equal_a_listings_ranking_and_take_no_worker(executor, options):
    store = await filled(vectors(ROWS))
    for query in QUERIES + [vectors(ROWS)[100]]:  # the last one ties three rows at 1.0
        executor.jobs.clear()
        got = answer(await store.vector.retrieve_by_vector(query, options=options))
        assert executor.jobs == []  # ranked on the pool, the loop woken by its last part
        expected = answer(await store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=options))
        assert got == expected


async def test_ties_keep_insertion_order(executor):
    rows = vectors(ROWS)
    store = await filled(rows)
    got = answer(await store.vector.retrieve_by_vector(rows[100], options=QueryOptions(limit=2)))
    assert [i for i, _ in got] == ["c100", "c17000"]
    assert executor.jobs == []


@pytest.mark.parametrize(
    "extra, query",
    [
        ((), [1.0] * (DIM + 1)),  # a query of another length
        (([1.0] * (DIM - 2),), QUERIES[0]),  # a stored row of another length, after many good ones
        ((["a"] + [1.0] * (DIM - 1),), QUERIES[0]),  # a stored vector that is not one of numbers
        (([1.0] * (DIM + 3), ["a"] * DIM), QUERIES[0]),  # two problems: the first in order is raised
    ],
)
async def test_errors_are_raised_at_the_await_as_a_listings_ranking_raises_them(executor, extra, query):
    store = await filled(vectors(ROWS), extra)
    executor.jobs.clear()
    got = await outcome(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
    assert executor.jobs == []
    expected = await outcome(store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=5)))
    assert got[0] == "error"
    assert got == expected


async def test_a_search_cancelled_while_the_pool_ranks_leaves_the_store_consistent(executor):
    rows = vectors(ROWS)
    store = await filled(rows)
    query = QUERIES[0]
    before = answer(await store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
    for write_meanwhile in [False, True]:
        task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
        await asyncio.sleep(0)  # the search has handed its ranking to the pool and waits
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


async def test_a_write_while_the_pool_ranks_is_seen_by_the_search(executor):
    rows = vectors(ROWS)
    store = await filled(rows)
    query = QUERIES[1]
    task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=3)))
    await asyncio.sleep(0)
    # A one-chunk write runs on the loop: it waits for the ranking's end and
    # changes the table before the search reads the rows it found.
    await store.vector.create_from_vector([(Chunk(id="new", content="n", metadata={"group": "g"}), query)])
    got = answer(await task)
    assert got[0] == ("new", pytest.approx(1.0))
    assert got == answer(await store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=3)))


def test_a_store_and_loop_dropped_while_the_pool_ranks():
    # The search is cancelled, its loop closed and the store dropped while
    # the pool still ranks the store's rows: the rows stay until it ends.
    for _ in range(3):
        loop = asyncio.new_event_loop()
        store = loop.run_until_complete(filled(vectors(ROWS)))
        task = loop.create_task(store.vector.retrieve_by_vector(QUERIES[0], options=QueryOptions(limit=5)))
        loop.run_until_complete(asyncio.sleep(0))
        task.cancel()
        loop.run_until_complete(asyncio.sleep(0))
        del store, task
        loop.close()
        gc.collect()
    loop = asyncio.new_event_loop()
    store = loop.run_until_complete(filled(vectors(ROWS)))
    assert len(loop.run_until_complete(store.vector.retrieve_by_vector(QUERIES[0], options=QueryOptions(limit=5)))) == 5
    loop.close()


async def test_many_searches_at_once_each_get_their_own_answer(executor):
    rows = vectors(ROWS)
    store = await filled(rows)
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
    store = loop.run_until_complete(filled(rows))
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


ONE_CORE_SEARCH = textwrap.dedent("""
    import asyncio, os, sys
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import numpy as np
    from vorn_core.schema import Chunk
    from vorn_datastore.core.filters import QueryOptions
    from vorn_datastore.data_store.in_memory import InMemoryDataStore
    sys.path.insert(0, sys.argv[1])
    from fake_invokers import FakeEMInvoker

    async def main():
        rows = np.random.default_rng(5).standard_normal((20_500, 96)).tolist()
        store = InMemoryDataStore().with_vector(FakeEMInvoker(dimension=96))
        await store.vector.create_from_vector([(Chunk(id=str(i), content="t"), v) for i, v in enumerate(rows)])
        for limit in (10, None):
            found = await store.vector.retrieve_by_vector(rows[20_000], options=QueryOptions(limit=limit))
            print(" ".join(c.id for c in found[:10]), len(found))

    asyncio.run(main())
""")


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_a_process_on_one_core_ranks_every_row():
    # Its rows are split in several parts, all run by the one thread.
    rows = np.random.default_rng(5).standard_normal((20_500, 96))
    scores = rows @ rows[20_000] / np.linalg.norm(rows, axis=1)
    best = " ".join(str(i) for i in np.argsort(-scores, kind="stable")[:10])
    tests = str(Path(__file__).resolve().parents[3])  # fake_invokers
    run = subprocess.run([sys.executable, "-c", ONE_CORE_SEARCH, tests], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{best} 10", f"{best} 20500"]


class OwnCopyChunk(Chunk):
    """A chunk class of the caller's own, whose copy marks what it made."""

    def model_copy(self, *, update=None, deep=False):
        copied = super().model_copy(update=update, deep=deep)
        copied.metadata = {**copied.metadata, "copied by": "own"}
        return copied


def state(record):
    return (
        type(record),
        list(record.__dict__.items()),
        record.__pydantic_fields_set__,
        record.__pydantic_extra__,
        record.__pydantic_private__,
    )


@pytest.mark.parametrize("rows", [50, ROWS])  # ranked inline, and on the pool
async def test_results_are_the_models_own_scored_copies(rows):
    store = await filled(vectors(rows) if rows == ROWS else random_vectors(rows, 3))
    given = Chunk(id="given", content="c", metadata={"group": "g"}, score=0.25)  # a score already set
    mine = OwnCopyChunk(id="own", content="c", metadata={"group": "g"})
    await store.vector.create_from_vector([(given, QUERIES[0]), (mine, [-x for x in QUERIES[0]])])
    for query in [QUERIES[0], [-x for x in QUERIES[0]]]:
        found = await store.vector.retrieve_by_vector(query, options=QueryOptions(limit=4))
        for record in found:
            stored = store.store[record.id]
            assert record is not stored
            assert record.metadata is stored.metadata or type(stored) is OwnCopyChunk
            assert state(record) == state(stored.model_copy(update={"score": record.score}))
        assert found[0].id == ("given" if query is QUERIES[0] else "own")
    assert found[0].metadata["copied by"] == "own"


async def test_a_store_replaced_while_the_pool_ranks_is_the_one_searched(executor):
    store = await filled(vectors(ROWS))
    other = await filled(random_vectors(ROWS, 9))
    query = QUERIES[0]
    task = asyncio.ensure_future(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=3)))
    await asyncio.sleep(0)  # ranking the first store's rows on the pool
    store.vector.store = other.vector.store
    got = answer(await task)
    assert got == answer(await other.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=3)))
