"""How a create reads its vectors: lists of exact floats are read many at a
time, anything else the ordinary way. Whatever the elements, a chunk created
through `create_from_vector` must rank, score and fail exactly as the same
chunk placed into the dictionary directly (read one row at a time when the
store next looks at it)."""

import array
import sys
from pathlib import Path

import numpy as np
import pytest
from vorn_core.schema import Chunk

from vorn_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryVectorCapability

sys.path.insert(0, str(Path(__file__).resolve().parents[4]))
from fake_invokers import FakeEMInvoker  # noqa: E402

DIM = 256
ROWS = 700  # enough values for the reads to be split over several threads


class Half(float):
    """A float subclass whose own conversion says otherwise: its value is what counts."""

    def __float__(self):
        return 0.5


class Number:
    """Not a float: converted through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def regular(i):
    rng = np.random.default_rng(i)
    return rng.standard_normal(DIM).tolist()


# Odd vectors point mostly along the first axes: a query along them ranks
# the odd chunk first only when its values were read right.
BASE = [0.0, 1.0, -2.0] + [0.0] * (DIM - 3)
AXIS = [1.0] + [0.0] * (DIM - 1)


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


async def outcome(vec, query, **kwargs):
    try:
        found = await vec.retrieve_by_vector(query, **kwargs)
    except Exception as error:  # the error is part of the outcome compared
        return ("error", type(error), str(error))
    return ("found", [(c.id, "nan" if c.score != c.score else c.score) for c in found])


def chunks_with(position, odd):
    out = []
    for i in range(ROWS):
        vector = odd if i == position else regular(i)
        out.append((Chunk(id=f"c{i}", content=f"text {i}", metadata={"slot": i % 3}), vector))
    return out


@pytest.mark.parametrize("position", [0, ROWS // 2, ROWS - 1], ids=["first", "middle", "last"])
@pytest.mark.parametrize("name, odd", odd_vectors(), ids=[n for n, _ in odd_vectors()])
async def test_created_vectors_rank_as_vectors_read_one_by_one(name, odd, position):
    created = InMemoryVectorCapability(FakeEMInvoker(DIM))
    await created.create_from_vector(chunks_with(position, odd))
    placed = InMemoryVectorCapability(FakeEMInvoker(DIM))
    for chunk, vector in chunks_with(position, odd):
        placed.store[chunk.id] = Chunk(id=chunk.id, content=chunk.content, metadata={**chunk.metadata, "vector": vector})
    queries = [AXIS, BASE, regular(position), [1.0] * DIM]
    for query in queries:
        want = await outcome(placed, query, options=QueryOptions(limit=5))
        assert await outcome(created, query, options=QueryOptions(limit=5)) == want
        # the vector key as a filter reads the stored list
        flt = FilterClause(key="vector", operator=FilterOperator.EXISTS, value=None)
        assert await outcome(created, query, filters=flt) == await outcome(placed, query, filters=flt)
    text = FilterClause(key="vector", operator=FilterOperator.ARRAY_CONTAINS, value="x")
    assert await outcome(created, [1.0] * DIM, filters=text) == await outcome(placed, [1.0] * DIM, filters=text)


async def test_every_regular_vector_of_a_large_create_is_found_as_itself():
    vec = InMemoryVectorCapability(FakeEMInvoker(DIM))
    pairs = chunks_with(ROWS // 2, [Number(1.0)] + regular(ROWS // 2)[1:])
    pairs.append((Chunk(id="np", content="np"), np.asarray(regular(10_000), dtype=np.float32)))
    await vec.create_from_vector(pairs)
    for i in (0, 1, ROWS // 2 - 1, ROWS // 2 + 1, ROWS - 1):
        found = await vec.retrieve_by_vector(regular(i), options=QueryOptions(limit=1))
        assert [c.id for c in found] == [f"c{i}"] and found[0].score == pytest.approx(1.0)
    found = await vec.retrieve_by_vector(regular(10_000), options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["np"] and found[0].score == pytest.approx(1.0)


async def test_a_later_duplicate_wins_and_keeps_the_first_place():
    vec = InMemoryVectorCapability(FakeEMInvoker(DIM))
    pairs = chunks_with(-1, None)
    pairs.append((Chunk(id="c3", content="again"), [Number(1.0)] + regular(5000)[1:]))
    pairs.append((Chunk(id="c4", content="again"), regular(5001)))
    await vec.create_from_vector(pairs)
    assert list(vec.store)[:6] == [f"c{i}" for i in range(6)] and len(vec.store) == ROWS
    assert vec.store["c4"].content == "again"
    found = await vec.retrieve_by_vector(regular(5001), options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["c4"] and found[0].score == pytest.approx(1.0)
    found = await vec.retrieve_by_vector(regular(4), options=QueryOptions(limit=1))
    assert found[0].id != "c4" or found[0].score < 0.5


@pytest.mark.parametrize(
    "content",
    [" \t\n", "\u3000\u2003\x1c\x1d\x1e\x1f\x85\xa0\u2028", "\u200b", "\x00", " x ", "\U0001f600", "\u2003a"],
    ids=["ascii space", "other white space", "zero-width space", "nul", "a letter", "astral", "space then letter"],
)
async def test_content_is_blank_exactly_when_stripping_leaves_nothing(content):
    vec = InMemoryVectorCapability(FakeEMInvoker(2))
    pairs = [(Chunk(id="ok", content="ok"), [1.0, 0.0]), (Chunk(id="c", content=content), [0.0, 1.0])]
    if content.strip():
        await vec.create_from_vector(pairs)
        assert list(vec.store) == ["ok", "c"]
    else:
        with pytest.raises(ValueError, match="^Chunk content cannot be empty.$"):
            await vec.create_from_vector(pairs)
        assert vec.store == {}


@pytest.mark.parametrize(
    "pair, error",
    [
        ((Chunk(id="a", content="a"),), "not enough values to unpack"),
        ((Chunk(id="a", content="a"), [1.0, 0.0], None), "too many values to unpack"),
        ([Chunk(id="a", content="a"), [1.0, 0.0]], None),
    ],
    ids=["one item", "three items", "a list pair"],
)
async def test_pairs_unpack_as_two_names_do(pair, error):
    vec = InMemoryVectorCapability(FakeEMInvoker(2))
    if error is None:
        await vec.create_from_vector([pair])
        assert vec.store["a"].metadata["vector"] == [1.0, 0.0]
    else:
        with pytest.raises(ValueError, match=error):
            await vec.create_from_vector([(Chunk(id="ok", content="ok"), [1.0, 0.0]), pair])
        assert vec.store == {}


def index_state(index):
    return ({f: {v: set(ids) for v, ids in by.items()} for f, by in index._metadata_eq_index.items()},
            {i: set(e) for i, e in index._chunk_to_indexed_entries.items()})


WITH_ID = ["metadata.category", "metadata.n", "id"]


@pytest.mark.parametrize(
    "stored_before, duplicates, removed_from_the_dict, fields",
    [([], [], [], WITH_ID), (["r5000"], [], [], WITH_ID), ([], [(6000, 100), (9000, 8999), (50, 8000)], [], WITH_ID),
     (["r100", "r9999"], [(12000, 3)], [], WITH_ID),
     (["r5000", "r22", "r33"], [(7000, 22)], ["r5000", "r22", "r33"], WITH_ID),
     (["r5000", "r22", "r33"], [(7000, 22)], ["r5000", "r22", "r33"], WITH_ID[:2])],
    ids=["all new", "one stored before", "duplicates in the write", "both", "left in the index by a change from outside",
         "the same, ids not indexed"],
)
async def test_a_large_indexed_create_indexes_as_a_rebuild_does(stored_before, duplicates, removed_from_the_dict, fields):
    # Large writes index their rows on a second thread while storing them,
    # as rows new to the index; the index must end as one rebuilt from the
    # stored chunks, also when it still holds entries of chunks removed
    # from the dict directly (new to the table, not to the index).
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    store = InMemoryDataStore(indexed=True, indexed_fields=fields)
    store.with_vector(em_invoker=FakeEMInvoker(2))
    for chunk_id in stored_before:
        # r33 is written again without "n" (as every eleventh chunk): its old
        # entry lies in no field the new chunk holds
        old = {"n": 7} if chunk_id == "r33" else {"category": "old", "n": 7}
        await store.vector.create_from_vector([(Chunk(id=chunk_id, content="old", metadata=old), [0.0, 1.0])])
    for chunk_id in removed_from_the_dict:
        del store.store[chunk_id]
    stored_before = [i for i in stored_before if i not in removed_from_the_dict]
    # every eleventh chunk without "n": an entry recorded for it must go
    pairs = [(Chunk(id=f"r{i}", content="t", metadata={"category": f"c{i % 7}"} | ({"n": i % 3} if i % 11 else {})),
              [1.0, float(i)]) for i in range(13_000)]
    for at, same_as in duplicates:
        pairs.insert(at, (Chunk(id=f"r{same_as}", content="dup", metadata={"category": "dup", "n": 9}), [2.0, 0.0]))
    later = {chunk.id: chunk.content for chunk, _ in pairs}
    await store.vector.create_from_vector(pairs)
    written = index_state(store.index)
    assert len(store.store) == 13_000 and list(store.store)[: len(stored_before)] == stored_before
    for _, same_as in duplicates:
        assert store.store[f"r{same_as}"].content == later[f"r{same_as}"]  # the later pair wins
    store.rebuild_indexes()
    assert written == index_state(store.index)
    found = await store.vector.retrieve_by_vector([1.0, 0.0], filters=FilterClause(key="metadata.category", value="c3", operator=FilterOperator.EQ))
    want = {f"r{i}" for i in range(13_000) if i % 7 == 3 and later[f"r{i}"] == "t"}
    assert {c.id for c in found} == want and len(found) == len(want)


async def test_a_float_buffer_is_kept_as_given_and_costs_no_python_floats():
    # The array itself stays under the metadata: no list, no float objects, one object per vector.
    import gc

    vec = InMemoryVectorCapability(FakeEMInvoker(3))
    given = np.asarray([1.0, 2.0, 3.0], dtype=np.float32)
    before = len(gc.get_objects())
    await vec.create_from_vector([(Chunk(id="a", content="a"), given)])
    assert vec.store["a"].metadata["vector"] is given
    assert not any(type(o) is list and o == [1.0, 2.0, 3.0] for o in gc.get_objects()[before:])


class Key(str):
    """A text subclass as a metadata key: read as its text."""


def many_keys_pairs():
    # Keys of one write: shared ones, more distinct key objects than a write
    # keeps converted at once, equal texts made as separate objects, and a
    # text subclass; values tell each key's chunk apart.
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
    created = InMemoryVectorCapability(FakeEMInvoker(DIM))
    await created.create_from_vector(many_keys_pairs())
    placed = InMemoryVectorCapability(FakeEMInvoker(DIM))
    for chunk, vector in many_keys_pairs():
        placed.store[chunk.id] = Chunk(id=chunk.id, content=chunk.content, metadata={**chunk.metadata, "vector": vector})
    for operator, operand in ((FilterOperator.EQ, value), (FilterOperator.EXISTS, None)):
        flt = FilterClause(key=key, operator=operator, value=operand)
        want = await outcome(placed, AXIS, filters=flt)
        assert await outcome(created, AXIS, filters=flt) == want
        assert want[0] == "found" and (key == "missing") == (not want[1])
