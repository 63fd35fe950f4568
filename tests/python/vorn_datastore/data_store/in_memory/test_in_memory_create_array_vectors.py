"""What a create stores of vectors given as buffers of floats (NumPy rows,
array.array, memoryview): each is kept under its chunk's metadata "vector"
as given. Whatever form the vectors come in, a create of 300 rows or of 5,000
(a large create) ranks, retrieves, updates, deletes and rebuilds exactly as
the same vectors given as float lists; a buffer that holds no float vector
makes searches refuse as a list holding a value that is no number does."""

import array

import numpy as np
import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator as Op, QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryVectorCapability

DIM = 24
SMALL = 300
LARGE = 5_000  # a large create


def matrix(n):
    # float32 values: the list form (tolist) holds exactly the same numbers
    return np.random.default_rng(7).standard_normal((n, DIM), dtype=np.float32)


# name -> the vectors of a create, made from the float32 matrix `m`
FORMS = {
    "float lists": lambda m: [row.tolist() for row in m],
    "float32 rows of one 2-D array": lambda m: list(m),
    "float64 rows of one 2-D array": lambda m: list(m.astype(np.float64)),
    "a list of 1-D float32 arrays": lambda m: [np.array(row) for row in m],
    "big-endian float64 rows": lambda m: list(m.astype(">f8")),
    "strided rows": lambda m: list(np.repeat(m, 2, axis=1)[:, ::2]),
    "array.array of float32": lambda m: [array.array("f", row.tobytes()) for row in m],
    "memoryviews of float32": lambda m: [memoryview(row.tobytes()).cast("f") for row in m],
}


def store_of(n):
    store = InMemoryDataStore(indexed=True, indexed_fields=["metadata.slot"])
    store.with_fulltext().with_vector(em_invoker=FakeEMInvoker(DIM))
    return store


def pairs_of(m, form):
    vectors = FORMS[form](m)
    return [(Chunk(id=f"c{i}", content=f"text {i % 13}", metadata={"slot": i % 5, "name": f"n{i % 3}"}), v)
            for i, v in enumerate(vectors)]


def as_numbers(vector):
    return [float(x) for x in vector] if vector is not None else None


def seen(chunks):
    """What a caller reads of retrieved chunks, the vector as its numbers."""
    return [(c.id, c.content, c.score, {k: as_numbers(v) if k == "vector" else v for k, v in c.metadata.items()})
            for c in chunks]


async def answers(store, m):
    """Every answer the scenario gives: searches, listings, then the same after an
    update, a delete and a rebuild of the indexes."""
    vec, ft = store.vector, store.fulltext
    queries = [m[3].tolist(), m[len(m) // 2].tolist(), [1.0] * DIM]
    slot = FilterClause(key="metadata.slot", operator=Op.EQ, value=2)

    async def snapshot():
        out = []
        for q in queries:
            out.append(seen(await vec.retrieve_by_vector(q, options=QueryOptions(limit=7))))
            out.append(seen(await vec.retrieve_by_vector(q, filters=slot, options=QueryOptions(limit=5))))
        out.append(seen(await ft.retrieve(filters=slot, options=QueryOptions(order_by="id", limit=9))))
        out.append(seen(await ft.retrieve(filters=FilterClause(key="vector", operator=Op.EXISTS, value=None),
                                          options=QueryOptions(order_by="id", limit=4))))
        out.append(await store.get_size())
        return out

    out = [await snapshot()]
    # an update that keeps the vectors, then one that brings a vector
    await vec.update({"metadata": {"name": "renamed"}}, filters=FilterClause(key="metadata.slot", operator=Op.EQ, value=1))
    await vec.update({"vector": [0.5] * DIM}, filters=FilterClause(key="id", operator=Op.EQ, value="c4"))
    out.append(await snapshot())
    await vec.delete(filters=FilterClause(key="metadata.slot", operator=Op.EQ, value=3))
    out.append(await snapshot())
    store.rebuild_indexes()
    out.append(await snapshot())
    return out


@pytest.mark.parametrize("n", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("form", list(FORMS))
async def test_every_vector_form_answers_as_float_lists(form, n):
    m = matrix(n)
    store = store_of(n)
    pairs = pairs_of(m, form)
    await store.vector.create_from_vector(pairs)
    # each vector is kept as given, not copied into a list
    assert all(store.store[c.id].metadata["vector"] is v for c, v in pairs)
    lists = store_of(n)
    await lists.vector.create_from_vector(pairs_of(m, "float lists"))
    assert await answers(store, m) == await answers(lists, m)


@pytest.mark.parametrize("n", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("sequence", [list, tuple])
async def test_pairs_zipped_with_the_rows_of_one_2d_array(sequence, n):
    m = matrix(n)
    store = store_of(n)
    await store.vector.create_from_vector(
        sequence(zip((Chunk(id=f"c{i}", content="t", metadata={"slot": i % 5}) for i in range(n)), m)))
    found = await store.vector.retrieve_by_vector(m[17].tolist(), options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["c17"] and found[0].score == pytest.approx(1.0)
    kept = store.store["c17"].metadata["vector"]
    assert isinstance(kept, np.ndarray) and kept.base is m  # a view of the caller's array


async def test_a_float_buffer_is_kept_as_given_and_costs_no_python_floats():
    # The array itself stays under the metadata: no list, no float objects, one object per vector.
    import gc

    vec = InMemoryVectorCapability(FakeEMInvoker(3))
    given = np.asarray([1.0, 2.0, 3.0], dtype=np.float32)
    before = len(gc.get_objects())
    await vec.create_from_vector([(Chunk(id="a", content="a"), given)])
    assert vec.store["a"].metadata["vector"] is given
    assert not any(type(o) is list and o == [1.0, 2.0, 3.0] for o in gc.get_objects()[before:])


# A vector of each refused kind, beside float lists; the list that fails the same way, if any.
REFUSED = [
    ("a 2-D array as one vector", lambda v: np.asarray([v], dtype=np.float32), TypeError,
     "a vector buffer must hold one dimension of float32 or float64 values, not 2 dimensions of format 'f'"),
    ("an int array", lambda v: np.asarray(v, dtype=np.int64), TypeError, "of format 'l'"),
    ("an array.array of ints", lambda v: array.array("i", [1] * len(v)), TypeError, "of format 'i'"),
    ("a 0-d array", lambda v: np.array(1.0, dtype=np.float32), TypeError, "not 0 dimensions"),
    ("a float16 array", lambda v: np.asarray(v, dtype=np.float16), TypeError, "of format 'e'"),
    ("a complex array", lambda v: np.asarray(v, dtype=np.complex64), TypeError, "of format 'Zf'"),
    ("a released memoryview", lambda v: _released(v), TypeError, "released"),
]


def _released(v):
    view = memoryview(np.asarray(v, dtype=np.float32))
    view.release()
    return view


@pytest.mark.parametrize("n", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("name, make, error, message", REFUSED, ids=[r[0] for r in REFUSED])
async def test_a_buffer_holding_no_float_vector_makes_searches_refuse(name, make, error, message, n):
    m = matrix(n)
    pairs = pairs_of(m, "float lists")
    odd = make(pairs[n // 2][1])
    pairs[n // 2] = (pairs[n // 2][0], odd)
    store = store_of(n)
    await store.vector.create_from_vector(pairs)
    assert store.store[f"c{n // 2}"].metadata["vector"] is odd
    with pytest.raises(error, match=message):
        await store.vector.retrieve_by_vector(m[0].tolist())
    # the same as a list holding a text
    listed = pairs_of(m, "float lists")
    listed[n // 2][1][1] = "x"
    lists = store_of(n)
    await lists.vector.create_from_vector(listed)
    with pytest.raises(TypeError, match="must be real number, not str"):
        await lists.vector.retrieve_by_vector(m[0].tolist())
    # filters that pass the odd chunk over still rank the others
    others = FilterClause(key="id", operator=Op.NE, value=f"c{n // 2}")
    found = await store.vector.retrieve_by_vector(m[0].tolist(), filters=others, options=QueryOptions(limit=1))
    assert [c.id for c in found] == ["c0"]


@pytest.mark.parametrize("form", [f for f in FORMS if f != "float lists"])
async def test_a_float_buffer_of_another_length_fails_as_a_list_of_that_length(form):
    m = matrix(SMALL)
    for make in (FORMS[form], FORMS["float lists"]):
        pairs = pairs_of(m, form if make is FORMS[form] else "float lists")
        pairs[9] = (pairs[9][0], make(matrix(1)[:, :-1])[0])
        store = store_of(SMALL)
        await store.vector.create_from_vector(pairs)
        with pytest.raises(ValueError, match=f"^All vectors must have the same length: got {DIM} and {DIM - 1}.$"):
            await store.vector.retrieve_by_vector(m[0].tolist())
