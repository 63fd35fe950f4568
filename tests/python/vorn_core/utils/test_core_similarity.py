"""cosine: shapes, values against NumPy, and errors."""

import array
import math
import threading

import numpy as np
import pytest

from vorn_core.utils import cosine
from vorn_core.utils.similarity import cosine as from_module


def reference(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    return 0.0 if na == 0 or nb == 0 else float(a @ b / (na * nb))


def test_one_query_against_many_matches_numpy():
    rng = np.random.default_rng(3)
    query = rng.normal(size=37)
    stored = rng.normal(size=(20, 37))
    scores = from_module([query.tolist()], stored.tolist())
    assert isinstance(scores, list) and len(scores) == 20
    assert scores == pytest.approx([reference(query, row) for row in stored], abs=1e-12)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([[1, 0]], [[1, 0], [0, 3], [-2, 0], [1, 1]], [1.0, 0.0, -1.0, 1 / math.sqrt(2)]),
        ([[1, 0], [0, 1]], [[2, 0], [0, -1]], [1.0, -1.0]),  # pairwise
        ([[0, 0]], [[1, 2]], [0.0]),  # zero vector
        ([[1.5, 2]], [], []),
        ((np.array([1.0, 2.0]),), np.array([[2.0, 4.0]]), [1.0]),  # any sequences of numbers
    ],
)
def test_scores(a, b, expected):
    assert cosine(a, b) == pytest.approx(expected)


@pytest.mark.parametrize(
    "a, b, error, match",
    [
        ([[1, 2]], [[1, 2], [1, 2, 3]], ValueError, "same length"),
        ([[1, 2, 3]], [[1, 2]], ValueError, "same length"),
        ([], [[1, 2]], ValueError, "at least one"),
        ([[1], [2]], [[1], [2], [3]], ValueError, "pairwise"),
        ([[1, "x"]], [[1, 2]], TypeError, "real number"),
        ([1, 2], [[1, 2]], TypeError, "sequence"),
    ],
)
def test_errors(a, b, error, match):
    with pytest.raises(error, match=match):
        cosine(a, b)


# --- buffers: read in place, in their float type, never element by element ---


class NoItems(np.ndarray):
    """An ndarray whose elements cannot be reached through the sequence protocol:
    it can only be read through its buffer."""

    def __getitem__(self, index):
        raise AssertionError("element read through __getitem__")

    def __iter__(self):
        raise AssertionError("element read through __iter__")


class NoItemsArray(array.array):
    def __getitem__(self, index):
        raise AssertionError("element read through __getitem__")

    def __iter__(self):
        raise AssertionError("element read through __iter__")


def _buffer_forms():
    rng = np.random.default_rng(5)
    stored = rng.normal(size=(6, 19))
    query = rng.normal(size=19)
    expected = [reference(query, row) for row in stored]
    f32 = stored.astype(np.float32)
    wide = np.zeros((6, 40))
    wide[:, :19] = stored  # rows of a wider block: strided rows, contiguous elements
    return expected, [
        ("float64 ndarray", [query], stored, 1e-12),
        ("float32 ndarray", [query.astype(np.float32)], f32, 1e-6),
        ("2-D query ndarray", query[None, :], stored, 1e-12),
        ("row slice of a wider block", [query], wide[:, :19], 1e-12),
        ("every other column", [query], np.repeat(stored, 2, axis=1)[:, ::2], 1e-12),
        ("Fortran order", [query], np.asfortranarray(stored), 1e-12),
        ("int32 ndarray", [[1.0, 2.0]], np.array([[2, 4], [1, 0]], dtype=np.int32), 1e-12),
        ("memoryview of 2-D", [query], memoryview(stored), 1e-12),
        ("array.array rows", [array.array("d", query)], [array.array("d", r) for r in stored], 1e-12),
        ("float32 array.array rows", [array.array("f", query)], [array.array("f", r) for r in f32], 1e-6),
        ("mixed rows", [query.tolist()], [stored[0], stored[1].tolist(), array.array("f", f32[2]),
                                          tuple(stored[3]), memoryview(stored[4]), stored[5].astype(np.float32)], 1e-6),
    ]


@pytest.mark.parametrize("index", range(11))
def test_buffers_match_lists(index):
    expected, forms = _buffer_forms()
    name, a, b, tol = forms[index]
    if name == "int32 ndarray":
        expected = [1.0, 1 / math.sqrt(5)]
    assert cosine(a, b) == pytest.approx(expected, abs=tol), name


def test_ndarray_and_array_are_read_without_boxing():
    rng = np.random.default_rng(2)
    stored = rng.normal(size=(5, 33))
    expected = [reference(stored[0], row) for row in stored]
    for dtype, tol in ((np.float64, 1e-12), (np.float32, 1e-6)):
        m = stored.astype(dtype).view(NoItems)
        assert cosine(stored[:1].astype(dtype).view(NoItems), m) == pytest.approx(expected, abs=tol)
        rows = [np.asarray(r, dtype=dtype).view(NoItems) for r in stored]
        assert cosine([rows[0]], rows) == pytest.approx(expected, abs=tol)
    rows = [NoItemsArray("d", r) for r in stored]
    assert cosine([rows[0]], rows) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "a, b, error, match",
    [
        (np.zeros((1, 3)), np.zeros((2, 4)), ValueError, "same length"),
        ([np.zeros(3)], [np.zeros(3), np.zeros(2)], ValueError, "same length"),
        (np.zeros(3), np.zeros((2, 3)), TypeError, "sequence"),  # a 1-D array is one vector, not a list
        ([np.zeros((2, 2))], np.zeros((2, 4)), TypeError, "2-dimensional"),
    ],
)
def test_buffer_errors(a, b, error, match):
    with pytest.raises(error, match=match):
        cosine(a, b)


def test_scores_do_not_depend_on_the_size_of_the_call():
    """Calls large enough to run without the GIL and small ones that keep it give
    the same scores to the bit."""
    rng = np.random.default_rng(7)
    stored = rng.normal(size=(600, 384))
    for query in (stored[:1] * 0.5, stored[::-1]):  # one against all, pairwise
        whole = cosine(query, stored)
        parts = []
        for i in range(0, 600, 50):
            parts += cosine(query if len(query) == 1 else query[i:i + 50], stored[i:i + 50])
        assert whole == parts


def test_buffers_are_held_while_the_gil_is_released():
    """Threads resizing the arrays they pass never see freed memory: the buffers stay
    exported (array.array refuses to resize) for the whole call. 400 x 512 numbers
    are enough work for the kernel to run with the GIL released."""
    rows = [array.array("d", [1.0] * 512) for _ in range(400)]
    errors = []

    def resize():
        for _ in range(2000):
            try:
                rows[7].extend([1.0] * 64)
                del rows[7][-64:]
            except BufferError:
                pass
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

    t = threading.Thread(target=resize)
    t.start()
    for _ in range(200):
        try:
            scores = cosine([rows[0]], rows)
        except ValueError:
            continue  # a row was longer at the moment it was read
        assert all(s == pytest.approx(1.0) for s in scores)
    t.join()
    assert not errors
