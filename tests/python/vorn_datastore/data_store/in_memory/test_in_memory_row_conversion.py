"""How a write converts its chunks: plain values (ASCII texts, None, bools,
64-bit ints, floats, dicts of them) are converted many rows at a time,
anything else one row at a time as before. Whatever a chunk holds, a chunk
created through `create_from_vector` (or the full-text `create`) must be
found, ordered, ranked and fail exactly as the same chunk placed into the
dictionary directly (read one row at a time when the store next looks at
it), and a write that fails raises the error of its first failing chunk."""

import math
import sys
from collections import UserDict
from pathlib import Path

import pytest
from vorn_core.schema import Chunk

from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore

sys.path.insert(0, str(Path(__file__).resolve().parents[4]))
from fake_invokers import FakeEMInvoker  # noqa: E402

Op = FilterOperator
DIM = 4
ROWS = 700  # enough rows for the conversion to be split over several threads


class Text(str):
    """A text subclass: stored as its text."""


class SameKey(str):
    """A key whose equality and hash are its own (never called by a write)."""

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


def vector(i):
    return [1.0, float(i % 5), float(i % 7) - 3.0, 0.5]


# What one chunk of the write holds that plain values do not: the odd id,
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


def build(position, odd):
    """The chunks and vectors of one write: plain rows, the odd one at `position`."""
    pairs = []
    for i in range(ROWS):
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
    """The chunks a write of `pairs` stores, placed into a dictionary directly
    (`as_they_stand`: the chunks written already, their metadata as it is now)."""
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name", "metadata.odd"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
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


@pytest.mark.parametrize("position", [0, ROWS // 2, ROWS - 1], ids=["first", "middle", "last"])
@pytest.mark.parametrize("name, odd", ODD, ids=[n for n, _ in ODD])
async def test_a_created_row_reads_as_the_same_row_placed_directly(name, odd, position):
    pairs = build(position, odd)
    odd_chunk = pairs[position][0]
    assert type(odd_chunk.id) is type(odd.get("id", "")) and type(odd_chunk.content) is type(odd.get("content", ""))
    if "key" in odd:
        assert any(type(k) is type(odd["key"]) and k == odd["key"] for k in odd_chunk.metadata)
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name", "metadata.odd"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
    await store.vector.create_from_vector(pairs)
    assert [store.store[c.id] is c for c, _ in pairs] == [True] * ROWS  # the caller's chunks, stored
    assert await outcomes(store) == await outcomes(placed_like(pairs))


class Changing(set):
    """A set whose iteration (run while its row is converted) changes the metadata of `targets`."""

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


@pytest.mark.parametrize("name, change", CHANGES, ids=[n for n, _ in CHANGES])
async def test_metadata_changed_by_code_run_during_the_write_is_read_as_it_then_stands(name, change):
    # Rows before and after the one whose conversion runs Python code: the
    # stored rows match the chunks as they stand once the write is done.
    pairs = build(-1, {})
    targets = [pairs[1][0], pairs[ROWS - 2][0]]

    def changed():
        for chunk in targets:
            change(chunk.metadata)

    pairs[ROWS // 2][0].metadata["odd"] = Changing({3}, changed)
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name", "metadata.odd"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
    await store.vector.create_from_vector(pairs)
    assert await outcomes(store) == await outcomes(placed_like(pairs, as_they_stand=True))


def cyclic():
    d = {}
    d["self"] = d
    return d


# A chunk that fails its conversion (by the assigned field and value), with
# the error the write raises.
FAILING = [
    ("id", 5, TypeError, "Chunk id must be a string, got int."),
    ("id", None, TypeError, "Chunk id must be a string, got NoneType."),
    ("metadata", {"odd": cyclic()}, RecursionError, None),
    ("metadata", {"é": [cyclic()]}, RecursionError, None),
]


@pytest.mark.parametrize("first, second", [(ROWS // 3, ROWS // 2), (10, ROWS - 1), (ROWS - 2, ROWS - 1)])
@pytest.mark.parametrize("a", range(len(FAILING)), ids=[f"{f[0]} {f[2].__name__} {i}" for i, f in enumerate(FAILING)])
@pytest.mark.parametrize("b", range(len(FAILING)), ids=[f"then {f[0]} {f[2].__name__} {i}" for i, f in enumerate(FAILING)])
async def test_a_failed_write_raises_the_error_of_its_first_failing_chunk_and_stores_nothing(first, second, a, b):
    pairs = build(-1, {})
    for position, (field, value, _, _) in ((first, FAILING[a]), (second, FAILING[b])):
        setattr(pairs[position][0], field, value)
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name"]).with_fulltext()
    field, value, error, message = FAILING[a]
    with pytest.raises(error) as raised:
        await store.fulltext.create([chunk for chunk, _ in pairs])
    if message is not None:
        assert str(raised.value) == message
    assert store.store == {}


class LikeVector:
    """A metadata key equal to every key and hashed as "vector"."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return hash("vector")


class Stripping(str):
    """A content whose text form (read by the blank test) gives the first chunk's metadata a "vector" key."""

    first = None

    def __str__(self):
        Stripping.first.metadata["vector"] = [0.0]
        return str.__str__(self)


def with_metadata(make):
    """The last chunk's metadata, made afresh for each write (a write adds its vector to it)."""
    def change(pairs):
        pairs[-1][0].metadata = make()
    return change


def with_content_stripping(pairs):
    Stripping.first = pairs[0][0]
    pairs[-1][0].content = Stripping("text")


WARNING = "Chunk already has a vector in its metadata. Overwriting it with the new vector."
# How the last chunk of a write is made, whether the write warns of a vector
# already there, and whether the pairs are given in a list subclass.
VECTOR_ALREADY_THERE = [
    ("none", lambda pairs: None, False, False),
    ("a vector key", with_metadata(lambda: {"slot": 1, "vector": [1.0]}), True, False),
    ("a vector key, pairs in a list subclass", with_metadata(lambda: {"vector": None}), True, True),
    ("a vector key of no list", with_metadata(lambda: {"slot": 1, "vector": "no vector"}), True, False),
    ("a text subclass key", with_metadata(lambda: {Text("vector"): 1}), True, False),
    ("a key equal to it", with_metadata(lambda: {LikeVector(): 1}), True, False),
    ("a text subclass key not equal to it", with_metadata(lambda: {Text("vectors"): 1}), False, False),
    ("a dict subclass", with_metadata(lambda: type("Meta", (dict,), {})(vector=1)), True, False),
    ("not a dict", with_metadata(lambda: UserDict(vector=1)), False, False),
    ("added by code the write runs", with_content_stripping, True, False),
]


class Pairs(list):
    """A list subclass of pairs."""


@pytest.mark.parametrize("rows", [20, 9_000], ids=["small", "large"])  # (a large write of plain pairs is read at once)
@pytest.mark.parametrize("name, change, warns, subclass", VECTOR_ALREADY_THERE, ids=[c[0] for c in VECTOR_ALREADY_THERE])
async def test_a_write_warns_of_a_vector_already_there_exactly_when_a_chunk_holds_one(
    name, change, warns, subclass, rows, caplog, monkeypatch
):
    import logging

    monkeypatch.setattr(sys.modules[__name__], "ROWS", max(ROWS, rows))
    caplog.set_level(logging.WARNING)
    pairs = build(-1, {})[:rows]
    change(pairs)
    store = InMemoryDataStore().with_vector(em_invoker=FakeEMInvoker(DIM))
    await store.vector.create_from_vector(Pairs(pairs) if subclass else pairs)
    assert caplog.messages.count(WARNING) == (1 if warns else 0)
    assert len(store.store) == rows
