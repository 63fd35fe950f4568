"""A large create (thousands of chunks in one call) converts its rows while
it is still reading them and writes the table and the index beside the
chunk dictionary. Whatever the chunks hold, it must store, find, rank and
fail exactly as the same chunks written the ordinary way: placed into the
dictionary directly, or created a few hundred at a time."""

import pytest
from vorn_core.schema import Chunk

import test_in_memory_row_conversion as conv
from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore

LARGE = 9_000  # above the sizes from which rows are converted and stored alongside
SMALL = 500  # a call of this many is written the ordinary way


@pytest.fixture
def large(monkeypatch):
    monkeypatch.setattr(conv, "ROWS", LARGE)


def indexed_store():
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.name", "metadata.odd"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(conv.DIM))
    return store


# One odd row of each kind that is not plain in place (its row is read the
# ordinary way, after which the rows read before it are converted again).
ODD = [(name, odd) for name, odd in conv.ODD if name in {
    "id: a text subclass", "content: non-ASCII", "value: a nested dict", "value: a set subclass",
    "value: 2**63", "key: own __eq__ and __hash__", "mapping: a dict subclass", "mapping: not a dict",
}]


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 1], ids=["first", "middle", "last"])
@pytest.mark.parametrize("name, odd", ODD, ids=[n for n, _ in ODD])
async def test_a_large_create_reads_as_the_same_rows_placed_directly(large, name, odd, position):
    pairs = conv.build(position, odd)
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert [store.store[c.id] is c for c, _ in pairs] == [True] * LARGE
    assert await conv.outcomes(store) == await conv.outcomes(conv.placed_like(pairs))


@pytest.mark.parametrize("name, change", conv.CHANGES, ids=[n for n, _ in conv.CHANGES])
async def test_a_large_create_reads_metadata_changed_by_code_it_ran_as_it_then_stands(large, name, change):
    # Python code run midway (a set's iteration) changes rows read before it
    # and rows read after it.
    pairs = conv.build(-1, {})
    targets = [pairs[1][0], pairs[LARGE - 2][0]]

    def changed():
        for chunk in targets:
            change(chunk.metadata)

    pairs[LARGE // 2][0].metadata["odd"] = conv.Changing({3}, changed)
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert await conv.outcomes(store) == await conv.outcomes(conv.placed_like(pairs, as_they_stand=True))


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 2], ids=["first", "middle", "last but one"])
@pytest.mark.parametrize("field, value, error, message", conv.FAILING[:3], ids=["id int", "id None", "cyclic"])
async def test_a_failed_large_create_raises_its_first_failing_chunks_error_and_stores_nothing(
    large, position, field, value, error, message
):
    pairs = conv.build(-1, {})
    setattr(pairs[position][0], field, value)
    setattr(pairs[-1][0], "id", 7)  # a later failure is not the one raised
    store = indexed_store()
    with pytest.raises(error) as raised:
        await store.vector.create_from_vector(pairs)
    if message is not None:
        assert str(raised.value) == message
    assert store.store == {}
    assert await store.get_size() == 0


def pairs_of(ids, tag):
    return [
        (Chunk(id=i, content=f"{tag} {n}", metadata={"name": f"t{n % 4}", "tag": tag}), conv.vector(n))
        for n, i in enumerate(ids)
    ]


IDS = [
    pytest.param([], [f"c{i}" for i in range(LARGE)], id="new ids"),
    pytest.param([f"c{i}" for i in range(0, LARGE, 700)], [f"c{i}" for i in range(LARGE)], id="some stored before"),
    pytest.param([f"c{LARGE // 2}"], [f"c{i}" for i in range(LARGE)], id="one stored before, midway"),
    pytest.param([], [f"c{i}" for i in range(LARGE)] + ["c3", "c4"], id="repeated at the end"),
    pytest.param([], [f"c{i}" for i in range(LARGE // 2)] + ["c7"] + [f"c{i}" for i in range(LARGE // 2, LARGE)],
                 id="repeated midway"),
]


@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "not indexed"])
@pytest.mark.parametrize("before, ids", IDS)
async def test_a_large_create_stores_as_the_same_chunks_created_a_few_at_a_time(indexed, before, ids):
    stores = []
    for calls in ("one", "several"):
        store = InMemoryDataStore(indexed=indexed, indexed_fields=["metadata.name"] if indexed else None)
        store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(conv.DIM))
        await store.vector.create_from_vector(pairs_of(before, "before"))
        pairs = pairs_of(ids, "create")
        if calls == "one":
            await store.vector.create_from_vector(pairs)
        else:
            for start in range(0, len(pairs), SMALL):
                await store.vector.create_from_vector(pairs[start:start + SMALL])
        stores.append(store)
    large_call, small_calls = stores
    assert [(k, c.content) for k, c in large_call.store.items()] == [(k, c.content) for k, c in small_calls.store.items()]
    for name in ("t0", "t3"):
        got = await large_call.fulltext.retrieve(filters=F.eq("metadata.name", name))
        want = await small_calls.fulltext.retrieve(filters=F.eq("metadata.name", name))
        assert [(c.id, c.content) for c in got] == [(c.id, c.content) for c in want]
    for key in (ids[-1], ids[len(ids) // 2], "c0"):
        got = await large_call.fulltext.retrieve(filters=F.eq("id", key))
        assert [c.content for c in got] == [large_call.store[key].content]
    query = [1.0, 2.0, -1.0, 0.5]
    got = await large_call.vector.retrieve_by_vector(query, options=None)
    want = await small_calls.vector.retrieve_by_vector(query, options=None)
    assert [(c.id, round(c.score, 6)) for c in got[:50]] == [(c.id, round(c.score, 6)) for c in want[:50]]
    assert await large_call.get_size(F.eq("metadata.tag", "before")) == await small_calls.get_size(
        F.eq("metadata.tag", "before"))


# Chunks whose vector cannot simply be written as the chunk is read: the
# write must leave every metadata, and store every row, as if all vectors
# were written first and the chunks read afterwards.
def share_with_next(pairs, at):
    pairs[at + 1][0].metadata = pairs[at][0].metadata


def same_chunk_next(pairs, at):
    pairs[at + 1] = (pairs[at][0], pairs[at + 1][1])


def vector_there(pairs, at):
    pairs[at][0].metadata["vector"] = [9.0] * conv.DIM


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


def all_plain(pairs, at):
    pass


WRITES = [share_with_next, same_chunk_next, vector_there, empty_metadata, array_vector, float32_rows,
          float32_rows_one_list, float32_rows_one_2d, int_element, other_length, pair_as_list, all_plain]


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 2], ids=["first", "middle", "last but one"])
@pytest.mark.parametrize("shape", WRITES, ids=[f.__name__ for f in WRITES])
async def test_a_large_create_writes_every_vector_before_reading_any_chunk(large, shape, position, caplog):
    import logging

    caplog.set_level(logging.WARNING)
    pairs = conv.build(-1, {})
    shape(pairs, position)
    written = {}  # what writing every vector first leaves in each metadata
    for chunk, values in pairs:
        written[id(chunk)] = values
    store = indexed_store()
    await store.vector.create_from_vector(pairs)
    assert caplog.messages.count(conv.WARNING) == (1 if shape is vector_there else 0)
    for chunk, values in pairs:
        if shape is share_with_next and chunk is pairs[position][0]:
            assert chunk.metadata["vector"] is pairs[position + 1][1]
        else:
            assert chunk.metadata["vector"] is written[id(chunk)]
            if not (shape is same_chunk_next and chunk is pairs[position][0]):
                assert chunk.metadata["vector"] is values  # a vector is stored as it is
        assert store.store[chunk.id] is chunk
    placed = conv.placed_like(pairs, as_they_stand=True)
    assert await conv.outcomes(store) == await conv.outcomes(placed)
    every = QueryOptions(limit=LARGE)  # each row's own vector tells in its score
    for query in ([1.0, 2.0, -1.0, 0.5], [0.0, 1.0, 0.0, 0.0]):
        assert await conv.outcome(store.vector.retrieve_by_vector(query, options=every)) == await conv.outcome(
            placed.vector.retrieve_by_vector(query, options=every))


@pytest.mark.parametrize("position", [0, LARGE // 2, LARGE - 1], ids=["first", "middle", "last"])
async def test_a_large_create_with_a_blank_content_raises_before_writing_any_vector(large, position):
    pairs = conv.build(-1, {})
    pairs[position][0].content = " \t\x1f "
    store = indexed_store()
    with pytest.raises(ValueError) as raised:
        await store.vector.create_from_vector(pairs)
    assert str(raised.value) == "Chunk content cannot be empty."
    assert store.store == {}
    assert [c.id for c, _ in pairs if "vector" in c.metadata] == []


class Probe:
    """A vector item that is no float: reading it runs code, which looks at the chunk dict."""

    seen = []

    def __init__(self, store, key):
        self.store, self.key = store, key

    def __float__(self):
        Probe.seen.append((len(self.store.store), self.store.store[self.key].content))
        return 1.0


async def test_a_large_create_runs_a_vectors_code_with_the_chunk_dict_as_it_was(large):
    # The pairs read as plain until an item of the last vector, read after the
    # chunk dict took the rows up to a stored id: every write is taken back
    # before the ordinary create runs that item's code.
    store = indexed_store()
    stored = conv.build(-1, {})[LARGE // 2]
    await store.vector.create_from_vector([(Chunk(id=stored[0].id, content="stored before"), stored[1])])
    pairs = conv.build(-1, {})
    pairs[-1] = (pairs[-1][0], [Probe(store, stored[0].id)] + list(pairs[-1][1][1:]))
    Probe.seen.clear()
    await store.vector.create_from_vector(pairs)
    assert Probe.seen == [(1, "stored before")]
    assert [store.store[c.id] is c for c, _ in pairs] == [True] * LARGE
    assert list(store.store) == [stored[0].id] + [c.id for c, _ in pairs if c.id != stored[0].id]
