"""A create puts each vector, as it is given, under its chunk's metadata
"vector": every vector is written before any chunk is read (chunks sharing
one metadata, or one chunk given twice, end with the vector written last),
the create warns exactly when a chunk already holds a vector, and code a
vector runs sees the chunk dictionary as it was before the create; in
creates of 20 rows and of 9,000 (a large create)."""

import logging
from collections import UserDict

import pytest
from vorn_core.schema import Chunk

from created_rows import DIM, LARGE, WARNING, Text, build, indexed_store, outcome, outcomes, placed_like
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore


# Shapes of a create's pairs, each made at one position of the create: it
# must leave every metadata, and store every row, as if all vectors were
# written first and the chunks read afterwards.
def share_with_next(pairs, at):
    pairs[at + 1][0].metadata = pairs[at][0].metadata


def same_chunk_next(pairs, at):
    pairs[at + 1] = (pairs[at][0], pairs[at + 1][1])


def vector_there(pairs, at):
    pairs[at][0].metadata["vector"] = [9.0] * DIM


def empty_metadata(pairs, at):
    pairs[at][0].metadata = {}


def array_vector(pairs, at):
    import numpy as np

    pairs[at] = (pairs[at][0], np.asarray(pairs[at][1], dtype=np.float64))


def float32_rows(pairs, at):
    # every vector a row of one 2-D float32 array (the values are exact in float32)
    import numpy as np

    rows = np.asarray([v for _, v in pairs], dtype=np.float32)
    pairs[:] = [(c, rows[i]) for i, (c, _) in enumerate(pairs)]


def float32_rows_one_list(pairs, at):
    float32_rows(pairs, at)
    pairs[at] = (pairs[at][0], pairs[at][1].tolist())


def float32_rows_one_2d(pairs, at):
    float32_rows(pairs, at)
    pairs[at] = (pairs[at][0], pairs[at][1].reshape(1, -1))


def int_element(pairs, at):
    pairs[at] = (pairs[at][0], [1] + list(pairs[at][1][1:]))


def other_length(pairs, at):
    pairs[at] = (pairs[at][0], list(pairs[at][1]) + [0.5])


def pair_as_list(pairs, at):
    pairs[at] = list(pairs[at])


def unchanged(pairs, at):
    pass


SHAPES = [share_with_next, same_chunk_next, vector_there, empty_metadata, array_vector, float32_rows,
          float32_rows_one_list, float32_rows_one_2d, int_element, other_length, pair_as_list, unchanged]


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 2], ids=["first", "middle", "last but one"])
@pytest.mark.parametrize("shape", SHAPES, ids=[f.__name__ for f in SHAPES])
async def test_a_large_create_writes_every_vector_before_reading_any_chunk(shape, position, caplog):
    caplog.set_level(logging.WARNING)
    pairs = build(-1, {}, LARGE)
    shape(pairs, position)
    written = {}  # what writing every vector first leaves in each metadata
    for chunk, values in pairs:
        written[id(chunk)] = values
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert caplog.messages.count(WARNING) == (1 if shape is vector_there else 0)
    for chunk, values in pairs:
        if shape is share_with_next and chunk is pairs[position][0]:
            assert chunk.metadata["vector"] is pairs[position + 1][1]
        else:
            assert chunk.metadata["vector"] is written[id(chunk)]
            if not (shape is same_chunk_next and chunk is pairs[position][0]):
                assert chunk.metadata["vector"] is values  # a vector is stored as it is
        assert store.store[chunk.id] is chunk
    placed = placed_like(pairs, as_they_stand=True)
    assert await outcomes(store) == await outcomes(placed)
    every = QueryOptions(limit=LARGE)  # each row's own vector tells in its score
    for query in ([1.0, 2.0, -1.0, 0.5], [0.0, 1.0, 0.0, 0.0]):
        assert await outcome(store.vector.retrieve_by_vector(query, options=every)) == await outcome(
            placed.vector.retrieve_by_vector(query, options=every))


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
    """The last chunk's metadata, made afresh for each create (a create adds its vector to it)."""
    def change(pairs):
        pairs[-1][0].metadata = make()
    return change


def with_content_stripping(pairs):
    Stripping.first = pairs[0][0]
    pairs[-1][0].content = Stripping("text")


# How the last chunk of a create is made, whether the create warns of a vector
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
    ("added by code the create runs", with_content_stripping, True, False),
]


class Pairs(list):
    """A list subclass of pairs."""


@pytest.mark.parametrize("rows", [20, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("name, change, warns, subclass", VECTOR_ALREADY_THERE, ids=[c[0] for c in VECTOR_ALREADY_THERE])
async def test_a_create_warns_of_a_vector_already_there_exactly_when_a_chunk_holds_one(
    name, change, warns, subclass, rows, caplog
):
    caplog.set_level(logging.WARNING)
    pairs = build(-1, {}, rows)
    change(pairs)
    store = InMemoryDataStore().with_vector(em_invoker=FakeEMInvoker(DIM))
    await store.vector.create_from_vector(Pairs(pairs) if subclass else pairs)
    assert caplog.messages.count(WARNING) == (1 if warns else 0)
    assert len(store.store) == rows


class Probe:
    """A vector item that is no float: reading it runs code, which looks at the chunk dict."""

    seen = []

    def __init__(self, store, key):
        self.store, self.key = store, key

    def __float__(self):
        Probe.seen.append((len(self.store.store), self.store.store[self.key].content))
        return 1.0


async def test_a_large_create_runs_a_vectors_code_with_the_chunk_dict_as_it_was():
    # The last vector of 9,000 holds an item whose conversion runs code; one
    # id of the create was stored before: that code sees the chunk dict as it
    # was before the create (the one chunk stored before), and the create
    # then stores every chunk.
    store = indexed_store()
    stored = build(-1, {}, LARGE)[LARGE // 2]
    await store.vector.create_from_vector([(Chunk(id=stored[0].id, content="stored before"), stored[1])])
    pairs = build(-1, {}, LARGE)
    pairs[-1] = (pairs[-1][0], [Probe(store, stored[0].id)] + list(pairs[-1][1][1:]))
    Probe.seen.clear()
    await store.vector.create_from_vector(pairs)
    assert Probe.seen == [(1, "stored before")]
    assert [store.store[c.id] is c for c, _ in pairs] == [True] * LARGE
    assert list(store.store) == [stored[0].id] + [c.id for c, _ in pairs if c.id != stored[0].id]
