"""Stores filled for the tests of updates, searches, threads and
cancellation: chunks in one group (with fulltext and vector), and 20,500
random vectors with ties among them; and update values of a mapping type
of the caller's own."""

import math
from collections.abc import Mapping

import numpy as np
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore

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


INDEXED = ["metadata.category", "metadata.flag"]  # the fields the update tests' stores index


def unit(angle):
    """A unit vector of three dimensions, at `angle` in the plane of the first two."""
    return [math.cos(angle), math.sin(angle), 0.0]


async def grouped_store(n):
    """An indexed store of `n` chunks "c0".. in group "g", chunk i with metadata "n" = i."""
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.group"])
    store = store.with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    await store.fulltext.create(
        [Chunk(id=f"c{i}", content=f"text {i}", metadata={"group": "g", "n": i}) for i in range(n)]
    )
    return store


DIM = 24
ROWS = 20_500  # a large store: past 20,000 rows
EVERY_ROW = F.eq("metadata.group", "g")  # a filter every row matches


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


async def ranked_store(rows, extra=()):
    """A store of the vectors `rows` ("c0"..), then `extra` ("x0"..), all in group "g"."""
    store = InMemoryDataStore().with_vector(FakeEMInvoker(dimension=DIM))
    pairs = [(Chunk(id=f"c{i}", content=f"text {i}", metadata={"group": "g"}), v) for i, v in enumerate(rows)]
    pairs += [(Chunk(id=f"x{i}", content="odd", metadata={"group": "g"}), v) for i, v in enumerate(extra)]
    await store.vector.create_from_vector(pairs)
    return store


def answer(chunks):
    """A search's answer: ids and scores."""
    return [(c.id, c.score) for c in chunks]


QUERIES = random_vectors(2, seed=11) + [[1.0] + [0.0] * (DIM - 1)]
