"""What a create stores of its vectors, given as lists of any elements
(floats, ints, NumPy scalars, objects with __float__, texts, None), of any
length, or as arrays among lists: among 700 rows, the created chunks rank,
score, filter and fail exactly as the same chunks placed into the dictionary
directly, and in creates of 701 and 8,492 rows (a large create) every vector
ranks as its own."""

import array
import math

import numpy as np
import pytest
from vorn_core.schema import Chunk

from created_rows import AXIS, BASE, ROWS, VECTOR_DIM, Number, chunks_with, ranking, regular
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.filter import eq, in_
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryVectorCapability


class Half(float):
    """A float subclass whose own conversion says otherwise: its value is what counts."""

    def __float__(self):
        return 0.5


def odd_vectors():
    base = BASE
    return [
        ("float subclass", [Half(0.25)] + base[1:]),
        ("numpy float64 scalars", [np.float64(x) for x in base]),
        ("numpy float32 scalars", [np.float32(x) for x in base]),
        ("an int", [3] + base[1:]),
        ("all ints", [int(x) for x in base]),
        ("a big int", [2**80] + base[1:]),
        ("a bool", [True] + base[1:]),
        ("an object with __float__", [Number(1.5)] + base[1:]),
        ("shorter", base[:-1]),
        ("longer", base + [1.0]),
        ("empty", []),
        ("a text", base[:7] + ["x"] + base[8:]),
        ("None", [None] + base[1:]),
        ("nan and inf", [float("nan"), float("inf")] + base[2:]),
        ("a number too big for float32", [1e300] + base[1:]),
        ("a float32 row", np.asarray(base, dtype=np.float32)),
        ("a float64 row", np.asarray(base, dtype=np.float64)),
        ("a row of a 2-D array", np.asarray([base, AXIS], dtype=np.float32)[0]),
        ("a big-endian row", np.asarray(base, dtype=">f4")),
        ("a strided row", np.asarray([base, base], dtype=np.float64).T[:, 0]),
        ("a shorter float32 row", np.asarray(base[:-1], dtype=np.float32)),
        ("an array.array", array.array("d", base)),
        ("a memoryview", memoryview(np.asarray(base, dtype=np.float32))),
        ("a 2-D array", np.asarray([base], dtype=np.float32)),
        ("an int array", np.asarray(base, dtype=np.int64)),
        ("a float32 row of nan and inf", np.asarray([np.nan, np.inf] + base[2:], dtype=np.float32)),
    ]


@pytest.mark.parametrize("position", [0, ROWS // 2, ROWS - 1], ids=["first", "middle", "last"])
@pytest.mark.parametrize("name, odd", odd_vectors(), ids=[n for n, _ in odd_vectors()])
async def test_created_vectors_rank_as_the_same_vectors_placed_directly(name, odd, position):
    created = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    await created.create_from_vector(chunks_with(position, odd))
    placed = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    for chunk, vector in chunks_with(position, odd):
        placed.store[chunk.id] = Chunk(id=chunk.id, content=chunk.content, metadata={**chunk.metadata, "vector": vector})
    queries = [AXIS, BASE, regular(position), [1.0] * VECTOR_DIM]
    for query in queries:
        want = await ranking(placed, query, options=QueryOptions(limit=5))
        assert await ranking(created, query, options=QueryOptions(limit=5)) == want
        # the vector key as a filter reads the stored list
        flt = FilterClause(key="vector", operator=FilterOperator.EXISTS, value=None)
        assert await ranking(created, query, filters=flt) == await ranking(placed, query, filters=flt)
    text = FilterClause(key="vector", operator=FilterOperator.ARRAY_CONTAINS, value="x")
    assert await ranking(created, [1.0] * VECTOR_DIM, filters=text) == await ranking(placed, [1.0] * VECTOR_DIM, filters=text)


async def test_every_float_list_of_a_701_row_create_is_found_as_itself():
    vec = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    pairs = chunks_with(ROWS // 2, [Number(1.0)] + regular(ROWS // 2)[1:])
    pairs.append((Chunk(id="np", content="np"), np.asarray(regular(10_000), dtype=np.float32)))
    await vec.create_from_vector(pairs)
    for i in (0, 1, ROWS // 2 - 1, ROWS // 2 + 1, ROWS - 1):
        found = await vec.retrieve_by_vector(regular(i), options=QueryOptions(limit=1))
        assert [c.id for c in found] == [f"c{i}"] and found[0].score == pytest.approx(1.0)
    found = await vec.retrieve_by_vector(regular(10_000), options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["np"] and found[0].score == pytest.approx(1.0)


@pytest.mark.parametrize("path", ["fulltext create", "create_from_vector"])
async def test_a_large_create_ranks_every_vector_as_its_own(path):
    # 8,492 rows of one length, created into a store with a row freed before; a row of another
    # length and an unusable vector sit among them (deleted before the searches, which they would
    # fail). The probed rows, around every 1,000th and 4,096th, point each its own way, the rest
    # elsewhere.
    n = 2 * 4096 + 300
    probes = [0, 1, 999, 1001, 4095, 4096, 4097, 4999, 5001, 8191, 8192, n - 1]
    vectors = [[0.0, 0.0, 0.0, 1.0] for _ in range(n)]
    for k, i in enumerate(probes):
        angle = k * 2 * math.pi / len(probes)
        vectors[i] = [math.cos(angle), math.sin(angle), 0.0, 0.0]
    vectors[1000] = [1.0, 2.0, 3.0]
    vectors[5000] = [0.5, "not a number", 0.5, 0.5]
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=4))
    await store.fulltext.create([Chunk(id="before", content="t", metadata={"vector": [0.0, 0.0, 1.0, 0.0]})])
    await store.fulltext.delete(filters=eq("id", "before"))  # a free row before the create
    chunks = [Chunk(id=f"c{i}", content="t") for i in range(n)]
    if path == "fulltext create":
        for chunk, vector in zip(chunks, vectors):
            chunk.metadata["vector"] = vector
        await store.fulltext.create(chunks)
    else:
        await store.vector.create_from_vector(list(zip(chunks, vectors)))
    await store.fulltext.delete(filters=in_("id", ["c1000", "c5000"]))
    for i in probes:
        [top] = await store.vector.retrieve_by_vector(vectors[i], options=QueryOptions(limit=1))
        assert top.id == f"c{i}" and top.score == pytest.approx(1.0)
