"""Fixtures of the vector-store tests (helpers in chroma_vectors.py)."""

import pytest

from chroma_vectors import CLIENT_TYPES, VectorStoreMaker


@pytest.fixture(params=CLIENT_TYPES)
def make_vector_store(request, tmp_path):
    info = request.getfixturevalue("chroma_info") if request.param == "http" else None
    maker = VectorStoreMaker(request.param, tmp_path, info)
    yield maker
    maker.cleanup()


@pytest.fixture
def memory_vector_store(tmp_path):
    maker = VectorStoreMaker("memory", tmp_path)
    yield maker
    maker.cleanup()
