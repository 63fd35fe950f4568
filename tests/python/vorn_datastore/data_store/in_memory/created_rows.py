"""The chunks of a test create and the same chunks placed into a store's
dictionary directly (read when the store next looks at them), with what each
store answers: the create tests compare the two."""

import math

import numpy as np
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore

Op = FilterOperator
DIM = 4
ROWS = 700
LARGE = 9_000  # a large create


class Text(str):
    """A text subclass: stored as its text."""


def vector(i):
    return [1.0, float(i % 5), float(i % 7) - 3.0, 0.5]


def build(position, odd, rows=ROWS):
    """The chunks and vectors of one create of `rows` chunks: plain rows, the odd one at `position`."""
    pairs = []
    for i in range(rows):
        chunk_id, content = f"c{i}", f"text {i % 11}"
        metadata = {"slot": i % 3, "name": f"t{i % 4}", "ratio": i / 8, "flag": i % 2 == 0, "none": None}
        if i == position:
            metadata.pop(odd.get("drop"), None)
            chunk_id = odd.get("id", chunk_id)
            content = odd.get("content", content)
            if "value" in odd:
                metadata[odd.get("key", "odd")] = odd["value"]
            elif "key" in odd:
                metadata[odd["key"]] = 3
        chunk = Chunk(id="x", content="x")
        # Assigned: kept as they are (a subclass, a key of any kind).
        chunk.id, chunk.content = chunk_id, content
        chunk.metadata = odd["mapping"](metadata) if i == position and "mapping" in odd else metadata
        pairs.append((chunk, vector(i)))
    return pairs


def placed_like(pairs, as_they_stand=False):
    """The chunks a create of `pairs` stores, placed into a dictionary directly
    (`as_they_stand`: the chunks created already, their metadata as it is now)."""
    store = indexed_store()
    for chunk, values in pairs:
        metadata = chunk.metadata
        copy = Chunk(id="x", content="x")
        copy.id, copy.content = chunk.id, chunk.content
        if isinstance(metadata, dict) and type(metadata) is not dict:
            copy.metadata = type(metadata)(metadata)
        elif isinstance(metadata, dict):
            copy.metadata = dict(metadata)
        else:
            copy.metadata = metadata
        if not as_they_stand:
            copy.metadata["vector"] = values
        store.store[chunk.id] = copy
    store.rebuild_indexes()
    return store


def indexed_store():
    """The store a create of `build`'s pairs writes into."""
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name", "metadata.odd"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
    return store


async def outcome(call):
    try:
        found = await call
    except Exception as error:  # the error is part of the outcome compared
        return ("error", type(error), str(error))
    return ("found", [(c.id, None if c.score is None or math.isnan(c.score) else round(c.score, 6)) for c in found])


async def outcomes(store):
    ft, vec = store.fulltext, store.vector
    clauses = [
        FilterClause(key="odd", operator=Op.EXISTS, value=None),
        FilterClause(key="metadata.odd", operator=Op.EQ, value=3),
        FilterClause(key="metadata.odd", operator=Op.EQ, value="t3"),
        FilterClause(key="metadata.odd", operator=Op.GT, value=2),
        FilterClause(key="metadata.odd", operator=Op.IN, value=["tëxt"]),
        FilterClause(key="metadata.odd", operator=Op.LT, value="t\x01"),  # (a lone surrogate is no filter value)
        FilterClause(key="metadata.odd", operator=Op.IN, value=[3.0, 2**63]),
        FilterClause(key="metadata.odd", operator=Op.ARRAY_CONTAINS, value=3),
        FilterClause(key="metadata.odd.a.b", operator=Op.EQ, value=3),
        FilterClause(key="slot", operator=Op.EQ, value=3),
        FilterClause(key="slöt", operator=Op.EXISTS, value=None),
        FilterClause(key="sub", operator=Op.EQ, value=3),
        FilterClause(key="metadata.name", operator=Op.EQ, value="t1"),
        FilterClause(key="metadata.ratio", operator=Op.GTE, value=80.0),
        FilterClause(key="flag", operator=Op.EQ, value=True),
        FilterClause(key="none", operator=Op.EXISTS, value=None),
        FilterClause(key="id", operator=Op.IN, value=["odd", "odd-é", "odd-\U0001f600", "c1"]),
        FilterClause(key="id", operator=Op.GTE, value="odd-\x7f"),
        FilterClause(key="content", operator=Op.TEXT_CONTAINS, value="é"),
        FilterClause(key="content", operator=Op.EQ, value="café au lait"),
        FilterClause(key="content", operator=Op.TEXT_CONTAINS, value="b"),
        FilterClause(key="content", operator=Op.FUZZY, value="\u4e2d\u6587 tex"),
    ]
    out = []
    for clause in clauses:
        out.append(await outcome(ft.retrieve(filters=clause, options=QueryOptions(order_by="id"))))
    for key in ("metadata.odd", "content", "id", "metadata.ratio"):
        out.append(await outcome(ft.retrieve(options=QueryOptions(order_by=key, limit=12))))
    for query in ([1.0, 0.0, 0.0, 0.0], [9.0, 9.0, 9.0, 9.0], vector(3)):
        out.append(await outcome(vec.retrieve_by_vector(query, options=QueryOptions(limit=6))))
    return out


WARNING = "Chunk already has a vector in its metadata. Overwriting it with the new vector."
VECTOR_DIM = 256  # long vectors, for the rankings of `chunks_with`'s rows


class Number:
    """Not a float: converted through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def regular(i):
    rng = np.random.default_rng(i)
    return rng.standard_normal(VECTOR_DIM).tolist()


# Odd vectors point mostly along the first axes: a query along them ranks
# the odd chunk first only when its values were read right.
BASE = [0.0, 1.0, -2.0] + [0.0] * (VECTOR_DIM - 3)
AXIS = [1.0] + [0.0] * (VECTOR_DIM - 1)


async def ranking(vec, query, **kwargs):
    try:
        found = await vec.retrieve_by_vector(query, **kwargs)
    except Exception as error:  # the error is part of the ranking compared
        return ("error", type(error), str(error))
    return ("found", [(c.id, "nan" if c.score != c.score else c.score) for c in found])


def chunks_with(position, odd):
    """700 chunks with long random vectors, the vector `odd` at `position`."""
    out = []
    for i in range(ROWS):
        values = odd if i == position else regular(i)
        out.append((Chunk(id=f"c{i}", content=f"text {i}", metadata={"slot": i % 3}), values))
    return out
