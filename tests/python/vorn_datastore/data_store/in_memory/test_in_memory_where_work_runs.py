"""Which thread an in-memory operation runs on, as the loop's default
executor sees it: an update of one chunk and counts of a small store on the
loop thread (no executor job), an update of 200 chunks or of values that may
run code on a worker; reads of a store of 20,001 rows take a worker only to
list or order many rows, or to read texts."""

import pytest

from filled_stores import OwnMapping, grouped_store
from vorn_datastore.core.filters import filter as F


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
@pytest.mark.parametrize(
    "n, values, hops",
    [
        (1, {"metadata": {"n": -1}}, False),  # one chunk: on the loop thread
        (1, {"content": "new", "metadata": {"n": [1, {"x": None}]}}, False),
        (200, {"metadata": {"n": -1}}, True),  # many chunks: on a worker
        (1, {"metadata": OwnMapping({"n": -1})}, True),  # values that may run code: on a worker
    ],
    ids=["1 chunk", "1 chunk, nested values", "200 chunks", "1 chunk, values of the caller's own mapping"],
)
async def test_small_updates_run_on_the_loop_thread_and_large_ones_on_a_worker(executor, capability, n, values, hops):
    store = await grouped_store(n)
    await getattr(store, capability).update(values, filters=F.eq("metadata.group", "g"))
    assert bool(executor.jobs) == hops
    assert [c.metadata["n"] for c in store.store.values()] == [values["metadata"]["n"]] * n


async def test_counts_of_a_small_store_run_on_the_loop_thread(executor):
    store = await grouped_store(3)
    assert await store.get_size(F.eq("id", "c1")) == 1
    assert await store.get_size() == 3
    assert executor.jobs == []


async def test_reads_of_a_large_store_take_a_worker_only_for_many_rows_or_texts(executor):
    # 20,001 rows: a filter on numbers or groups answers on the loop thread
    # unless it lists many rows (or orders many); a filter on texts takes a
    # worker.
    from vorn_datastore.core.filters import QueryOptions

    store = await grouped_store(20_001)
    retrieve, size = store.fulltext.retrieve, store.get_size
    by_n = QueryOptions(order_by="metadata.n")
    cases = [
        # (read, expected answer, takes a worker)
        (lambda: retrieve(filters=F.lt("metadata.n", 100)), 100, False),
        (lambda: retrieve(filters=F.and_(F.eq("metadata.group", "g"), F.gte("metadata.n", 19_000))), 1_001, False),
        (lambda: retrieve(filters=F.eq("metadata.group", "g")), 20_001, True),
        (lambda: retrieve(filters=F.lt("metadata.n", 500), options=by_n), 500, False),
        (lambda: retrieve(filters=F.lt("metadata.n", 5_000), options=by_n), 5_000, True),
        (lambda: retrieve(filters=F.text_contains("content", "text 1999")), 11, True),  # a filter on texts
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
