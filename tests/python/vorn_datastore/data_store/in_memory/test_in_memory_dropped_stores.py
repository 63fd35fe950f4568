"""Dropped stores: a store of 9,000 rows (a large store) dropped while
another is created, many dropped one after another, and a store of 20,500
rows and its loop dropped while a search still ranks its rows: the chunks
a dropped store held stay as they were, and stores made meanwhile or
afterwards read as any other."""

import asyncio
import gc
import threading

from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from filled_stores import QUERIES, ranked_store, vectors
from filled_stores import ROWS as RANKED_ROWS
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions

ROWS = 9_000
DIM = 4


def pairs_of(prefix, n=ROWS):
    return [(Chunk(id=f"{prefix}{i}", content=f"text {i}", metadata={"category": f"c{i % 5}", "n": i}),
             [1.0, float(i % 13), 0.5, float(i % 3)]) for i in range(n)]


async def made(prefix, n=ROWS):
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.category"])
    store.with_vector(em_invoker=FakeEMInvoker(DIM))
    await store.vector.create_from_vector(pairs_of(prefix, n))
    return store


def index_state(index):
    return ({f: {v: set(ids) for v, ids in by.items()} for f, by in index._metadata_eq_index.items()},
            {i: set(e) for i, e in index._chunk_to_indexed_entries.items()})


async def check_reads_as_made(store, prefix, n=ROWS):
    assert await store.get_size() == n
    category = FilterClause(key="metadata.category", value="c2", operator=FilterOperator.EQ)
    found = await store.vector.retrieve_by_vector([1.0, 0.0, 0.5, 0.0], filters=category, options=QueryOptions(limit=n))
    assert sorted(c.id for c in found) == sorted(f"{prefix}{i}" for i in range(n) if i % 5 == 2)
    written = index_state(store.index)
    store.rebuild_indexes()
    assert written == index_state(store.index)


def snapshot(chunks):
    return [(c.id, c.content, dict(c.metadata)) for c in chunks]


async def test_a_store_dropped_while_another_is_created():
    dropped = await made("a")
    held = list(dropped.store.values())
    before = snapshot(held)
    result = {}
    creating = threading.Thread(target=lambda: result.update(store=asyncio.run(made("b"))))
    creating.start()
    del dropped
    gc.collect()
    creating.join()
    await check_reads_as_made(result["store"], "b")
    assert snapshot(held) == before  # the chunks outlive their store, untouched


async def test_many_large_stores_dropped_one_after_another():
    # Four stores of 9,000 rows dropped at once, then four more one at a
    # time between creates.
    stores = [await made(f"s{k}-") for k in range(4)]
    held = [c for s in stores for c in s.store.values()]
    before = snapshot(held)
    stores.clear()
    for k in range(4):
        store = await made(f"t{k}-")
        del store
    last = await made("u")
    await check_reads_as_made(last, "u")
    assert snapshot(held) == before


def test_a_store_and_loop_dropped_while_a_search_ranks():
    # The search is cancelled, its loop closed and the store dropped while
    # the search still ranks the store's rows.
    for _ in range(3):
        loop = asyncio.new_event_loop()
        store = loop.run_until_complete(ranked_store(vectors(RANKED_ROWS)))
        task = loop.create_task(store.vector.retrieve_by_vector(QUERIES[0], options=QueryOptions(limit=5)))
        loop.run_until_complete(asyncio.sleep(0))
        task.cancel()
        loop.run_until_complete(asyncio.sleep(0))
        del store, task
        loop.close()
        gc.collect()
    loop = asyncio.new_event_loop()
    store = loop.run_until_complete(ranked_store(vectors(RANKED_ROWS)))
    assert len(loop.run_until_complete(store.vector.retrieve_by_vector(QUERIES[0], options=QueryOptions(limit=5)))) == 5
    loop.close()
