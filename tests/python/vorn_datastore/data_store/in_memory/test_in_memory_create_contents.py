"""What a create stores of each chunk's id, content and metadata. Whatever
a chunk holds (an odd id, content, value, key or mapping; metadata changed
by code the create runs; many distinct keys), the chunks created through
`create_from_vector` are found, ordered, ranked and fail exactly as the same
chunks placed into the dictionary directly, among 700 rows and among 9,000
(a large create)."""

from collections import UserDict

import pytest
from vorn_core.schema import Chunk

from created_rows import (AXIS, LARGE, ROWS, VECTOR_DIM, Text, build, indexed_store, outcomes, placed_like, ranking,
                          regular)
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator
from vorn_datastore.data_store.in_memory import InMemoryVectorCapability


class SameKey(str):
    """A key whose equality and hash are its own (never called by a create)."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 7


class Count(int):
    """An int subclass."""


class Ratio(float):
    """A float subclass."""


class Items(set):
    """A set subclass."""


# What one chunk of the create holds that plain values do not: the odd id,
# content or metadata value (under "odd"), key, or mapping.
ODD = [
    ("id: a text subclass", {"id": Text("odd")}),
    ("id: non-ASCII", {"id": "odd-é"}),
    ("id: astral", {"id": "odd-\U0001f600"}),
    ("id: a lone surrogate", {"id": "odd-\ud800"}),
    ("content: a text subclass", {"content": Text("odd text")}),
    ("content: non-ASCII", {"content": "café au lait"}),
    ("content: a lone surrogate", {"content": "a\udc80b"}),
    ("content: wide", {"content": "\u4e2d\u6587 text"}),
    ("value: a text subclass", {"value": Text("t3")}),
    ("value: non-ASCII", {"value": "tëxt"}),
    ("value: a lone surrogate", {"value": "t\udfff"}),
    ("value: 2**63", {"value": 2**63}),
    ("value: -2**63", {"value": -(2**63)}),
    ("value: -2**63 - 1", {"value": -(2**63) - 1}),
    ("value: 10**40", {"value": 10**40}),
    ("value: nan", {"value": float("nan")}),
    ("value: -inf", {"value": float("-inf")}),
    ("value: an int subclass", {"value": Count(3)}),
    ("value: a float subclass", {"value": Ratio(3.0)}),
    ("value: a nested dict", {"value": {"a": {"b": 3}}}),
    ("value: a list", {"value": [3, "t3", None]}),
    ("value: a tuple", {"value": (3, 4)}),
    ("value: a set subclass", {"value": Items({3})}),
    ("value: bytes", {"value": b"t3"}),
    ("value: an object", {"value": object()}),
    ("key: a plain one in place of another", {"value": 3, "drop": "ratio"}),
    ("key: a text subclass", {"key": Text("sub")}),
    ("key: non-ASCII", {"key": "slöt"}),
    ("key: own __eq__ and __hash__", {"key": SameKey("slot")}),
    ("key: not a text", {"key": 5}),
    ("key: a second vector", {"key": Text("vector"), "value": [9.0, 9.0, 9.0, 9.0]}),
    ("mapping: a dict subclass", {"mapping": type("Meta", (dict,), {})}),
    ("mapping: not a dict", {"mapping": UserDict}),
]


# Each odd chunk among 700 rows, and one of each kind among 9,000.
LARGE_ODD = {
    "id: a text subclass", "content: non-ASCII", "value: a nested dict", "value: a set subclass",
    "value: 2**63", "key: own __eq__ and __hash__", "mapping: a dict subclass", "mapping: not a dict",
}
CREATED = [(ROWS, name, odd) for name, odd in ODD] + [(LARGE, name, odd) for name, odd in ODD if name in LARGE_ODD]


@pytest.mark.parametrize("position", ["first", "middle", "last"])
@pytest.mark.parametrize("rows, name, odd", CREATED, ids=[f"{rows} rows, {name}" for rows, name, _ in CREATED])
async def test_a_created_row_reads_as_the_same_row_placed_directly(rows, name, odd, position):
    at = {"first": 0, "middle": rows // 2, "last": rows - 1}[position]
    pairs = build(at, odd, rows)
    odd_chunk = pairs[at][0]
    assert type(odd_chunk.id) is type(odd.get("id", "")) and type(odd_chunk.content) is type(odd.get("content", ""))
    if "key" in odd:
        assert any(type(k) is type(odd["key"]) and k == odd["key"] for k in odd_chunk.metadata)
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert [store.store[c.id] is c for c, _ in pairs] == [True] * rows  # the caller's chunks, stored
    assert await outcomes(store) == await outcomes(placed_like(pairs))


class Changing(set):
    """A set whose iteration (run while the create reads its chunk) runs `change`."""

    def __init__(self, values, change):
        super().__init__(values)
        self.change = change

    def __iter__(self):
        self.change()
        return super().__iter__()


CHANGES = [
    ("a non-ASCII value added", lambda m: m.__setitem__("odd", "tëxt")),
    ("a plain value changed", lambda m: m.__setitem__("name", "t1")),
    ("the vector replaced", lambda m: m.__setitem__("vector", [9.0, 9.0, 9.0, 9.0])),
    ("the vector made a text", lambda m: m.__setitem__("vector", "no vector")),
    ("emptied", lambda m: m.clear()),
]


@pytest.mark.parametrize("rows", [ROWS, LARGE], ids=["700 rows", "9000 rows"])
@pytest.mark.parametrize("name, change", CHANGES, ids=[n for n, _ in CHANGES])
async def test_metadata_changed_by_code_run_during_a_create_is_read_as_it_then_stands(name, change, rows):
    # Python code run midway (a set's iteration) changes chunks before it and
    # after it: the stored rows match the chunks as they stand once the
    # create is done.
    pairs = build(-1, {}, rows)
    targets = [pairs[1][0], pairs[rows - 2][0]]

    def changed():
        for chunk in targets:
            change(chunk.metadata)

    pairs[rows // 2][0].metadata["odd"] = Changing({3}, changed)
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert await outcomes(store) == await outcomes(placed_like(pairs, as_they_stand=True))


class Key(str):
    """A text subclass as a metadata key: read as its text."""


def many_keys_pairs():
    # Keys of one create: shared ones, 150 distinct ones, equal texts made as
    # separate objects, and a text subclass; values tell each key's chunk apart.
    pairs = []
    for i in range(ROWS):
        metadata = {"slot": i % 3, f"k{i % 150}": i, "".join(["sh", "ared"]): i % 5, Key("sub"): i % 2}
        pairs.append((Chunk(id=f"c{i}", content=f"text {i}", metadata=metadata), regular(i)))
    return pairs


@pytest.mark.parametrize(
    "key, value",
    [("slot", 1), ("k0", 150), ("k149", 299), ("k77", 77), ("shared", 3), ("sub", 1), ("missing", 1)],
)
async def test_metadata_keys_of_a_create_filter_as_keys_placed_directly(key, value):
    created = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    await created.create_from_vector(many_keys_pairs())
    placed = InMemoryVectorCapability(FakeEMInvoker(VECTOR_DIM))
    for chunk, vector in many_keys_pairs():
        placed.store[chunk.id] = Chunk(id=chunk.id, content=chunk.content, metadata={**chunk.metadata, "vector": vector})
    for operator, operand in ((FilterOperator.EQ, value), (FilterOperator.EXISTS, None)):
        flt = FilterClause(key=key, operator=operator, value=operand)
        want = await ranking(placed, AXIS, filters=flt)
        assert await ranking(created, AXIS, filters=flt) == want
        assert want[0] == "found" and (key == "missing") == (not want[1])
