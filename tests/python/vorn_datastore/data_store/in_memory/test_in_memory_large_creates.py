"""A create large enough to be indexed while it is stored (a second thread
indexes the rows of new ids as they are stored, the rest are written the
ordinary way) leaves the dictionary, the table and the index as a store
without an index is left by the same creates: same chunks in the same order,
same answers to equality filters on the indexed field."""

import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore

N = 9_000  # above the size from which rows are indexed alongside


def pairs(ids, tag):
    return [
        (Chunk(id=i, content=f"{tag} {i}", metadata={"group": f"g{n % 3}", "tag": tag}), [1.0, float(n % 7), 0.5])
        for n, i in enumerate(ids)
    ]


@pytest.mark.parametrize(
    "before, ids",
    [
        pytest.param([], [str(i) for i in range(N)], id="new ids into an empty store"),
        pytest.param([str(i) for i in range(0, N, 1_000)], [str(i) for i in range(N)], id="some ids stored before"),
        pytest.param(["x"], ["x"] + [str(i) for i in range(N)], id="the first id stored before"),
        pytest.param([], [str(i) for i in range(N)] + [str(i) for i in range(0, 50)], id="ids repeated in the batch"),
        pytest.param([], [str(i) for i in range(4_000)] + ["7"] + [str(i) for i in range(4_000, N)],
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
        await store.vector.create_from_vector(pairs(before, "before"))
        await store.vector.create_from_vector(pairs(ids, "create"))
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
