"""A dropped store of many rows has its native rows freed on a thread of
their own while the caller goes on: the chunks it held stay as they were,
and stores made meanwhile (or after many such drops) read as any other."""

import asyncio
import gc
import sys
import threading
from pathlib import Path

from vorn_core.schema import Chunk

from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions

sys.path.insert(0, str(Path(__file__).resolve().parents[4]))
from fake_invokers import FakeEMInvoker  # noqa: E402

ROWS = 9_000  # past the size freed aside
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
    # Each hand-over waits for the free before it; all of them dropped at
    # once, and one at a time between creates.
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
