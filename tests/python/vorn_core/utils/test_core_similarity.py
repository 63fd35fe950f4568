"""cosine: shapes, values against NumPy, and errors."""

import math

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
