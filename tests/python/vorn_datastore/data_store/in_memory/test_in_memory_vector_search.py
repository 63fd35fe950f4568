"""A vector search over every row of a store of 20,500 rows (a large
store; 50 rows too, for the results): it answers exactly as the same search
with a filter every row matches, ties keep insertion order, errors are raised
at the await as that search raises them, no executor job is taken, a process
on one core ranks every row, and the results are the model's own scored
copies."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from vorn_core.schema import Chunk

from filled_stores import DIM, EVERY_ROW, QUERIES, ROWS, answer, random_vectors, ranked_store, vectors
from vorn_datastore.core.filters import QueryOptions


async def outcome(call):
    try:
        return ("ok", answer(await call))
    except Exception as error:  # the error is part of the outcome compared
        return ("error", type(error), str(error))


@pytest.mark.parametrize(
    "options",
    [QueryOptions(limit=10), QueryOptions(limit=3, offset=4), QueryOptions(limit=1), QueryOptions(limit=0), None],
)
async def test_a_search_over_every_row_answers_as_a_filtered_search_and_takes_no_worker(executor, options):
    store = await ranked_store(vectors(ROWS))
    for query in QUERIES + [vectors(ROWS)[100]]:  # the last one ties three rows at 1.0
        executor.jobs.clear()
        got = answer(await store.vector.retrieve_by_vector(query, options=options))
        assert executor.jobs == []  # no executor job: the loop is woken when the ranking ends
        expected = answer(await store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=options))
        assert got == expected


async def test_ties_keep_insertion_order(executor):
    rows = vectors(ROWS)
    store = await ranked_store(rows)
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
async def test_errors_are_raised_at_the_await_as_a_filtered_search_raises_them(executor, extra, query):
    store = await ranked_store(vectors(ROWS), extra)
    executor.jobs.clear()
    got = await outcome(store.vector.retrieve_by_vector(query, options=QueryOptions(limit=5)))
    assert executor.jobs == []
    expected = await outcome(store.vector.retrieve_by_vector(query, filters=EVERY_ROW, options=QueryOptions(limit=5)))
    assert got[0] == "error"
    assert got == expected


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
    # 20,500 rows of 96 dimensions ranked by a process allowed one core.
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


@pytest.mark.parametrize("rows", [50, ROWS], ids=["50 rows", "20500 rows"])
async def test_results_are_the_models_own_scored_copies(rows):
    store = await ranked_store(vectors(rows) if rows == ROWS else random_vectors(rows, 3))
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
