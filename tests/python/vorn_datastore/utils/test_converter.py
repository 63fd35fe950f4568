"""Score conversions and conversions between chunks and LangChain documents."""

import math
import re
import subprocess
import sys
import textwrap

import pytest
from langchain_core.documents import Document

from vorn_core.schema import Chunk
from vorn_datastore.utils.converter import (
    cosine_distance_to_similarity_score,
    from_langchain,
    l2_distance_to_similarity_score,
    similarity_score_to_cosine_distance,
    to_langchain,
)

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.mark.parametrize(
    ("function", "argument", "expected"),
    [
        (l2_distance_to_similarity_score, 0, 0.9999900000999989),
        (l2_distance_to_similarity_score, 1, 0.49999750001249993),
        (l2_distance_to_similarity_score, 2, 0.3333322222259259),
        (l2_distance_to_similarity_score, 10, 0.09090900826453795),
        (cosine_distance_to_similarity_score, 0, 1.0),
        (cosine_distance_to_similarity_score, 0.5, 0.75),
        (cosine_distance_to_similarity_score, 1, 0.5),
        (cosine_distance_to_similarity_score, 2, 0.0),
        (cosine_distance_to_similarity_score, 3, 0.0),
        (cosine_distance_to_similarity_score, -1, 1.5),
        (similarity_score_to_cosine_distance, 1, 0.0),
        (similarity_score_to_cosine_distance, 0.75, 0.5),
        (similarity_score_to_cosine_distance, 0.5, 1.0),
        (similarity_score_to_cosine_distance, 0, 2.0),
        (similarity_score_to_cosine_distance, 1.5, 0.0),
        (similarity_score_to_cosine_distance, -0.5, 3.0),
    ],
)
def test_score_conversions(function, argument, expected):
    result = function(argument)
    assert type(result) is float
    assert result == expected


@pytest.mark.parametrize(
    "function",
    [l2_distance_to_similarity_score, cosine_distance_to_similarity_score, similarity_score_to_cosine_distance],
)
def test_not_a_number_passes_through(function):
    assert math.isnan(function(math.nan))


def test_large_distance_stays_positive():
    assert 0 < l2_distance_to_similarity_score(1e300) < 1e-299


def test_cosine_conversions_are_inverse():
    assert cosine_distance_to_similarity_score(similarity_score_to_cosine_distance(0.1)) == 0.09999999999999998
    for similarity in (0.0, 0.25, 0.5, 0.9, 1.0):
        assert cosine_distance_to_similarity_score(similarity_score_to_cosine_distance(similarity)) == pytest.approx(
            similarity
        )


@pytest.mark.parametrize("function", [l2_distance_to_similarity_score, cosine_distance_to_similarity_score])
def test_score_conversion_rejects_text(function):
    with pytest.raises(TypeError):
        function("1.0")


@pytest.mark.parametrize(
    ("metadata", "doc_id", "expected_id"),
    [
        ({"chunk_id": "c1", "id": "m1"}, "d1", "c1"),
        ({"id": "m1"}, "d1", "d1"),
        ({"id": "m1"}, None, "m1"),
        ({"chunk_id": "", "id": "m1"}, "", "m1"),
    ],
)
def test_from_langchain_id_precedence(metadata, doc_id, expected_id):
    chunk = from_langchain(Document(page_content="text", id=doc_id, metadata=metadata))
    assert isinstance(chunk, Chunk)
    assert chunk.id == expected_id
    assert chunk.content == "text"
    assert chunk.metadata == metadata  # chunk_id, id and score entries stay


def test_from_langchain_generates_fresh_ids():
    docs = [Document(page_content="x", metadata={"chunk_id": ""}) for _ in range(2)]
    first, second = (from_langchain(d).id for d in docs)
    assert UUID.match(first) and UUID.match(second)
    assert first != second


@pytest.mark.parametrize(
    ("score", "metadata", "expected"),
    [
        (0.7, {"score": 0.2}, 0.7),
        (None, {"score": 0.2}, 0.2),
        (None, {"other": 1}, None),
        (0, {"score": 0.2}, 0.2),  # a zero score counts as absent
        (0, {}, None),
        (0.0, {"other": 1}, None),
    ],
)
def test_from_langchain_score(score, metadata, expected):
    chunk = from_langchain(Document(page_content="x", id="d", metadata=metadata), score=score)
    assert chunk.score == expected
    assert chunk.metadata == metadata


def test_from_langchain_empty_metadata_becomes_a_new_mapping():
    doc = Document(page_content="x", id="d")
    chunk = from_langchain(doc)
    assert chunk.metadata == {}
    chunk.metadata["added"] = True
    assert doc.metadata == {}


def test_from_langchain_reports_the_chunk_validation_error():
    with pytest.raises(ValueError):  # an id of the wrong type taken from metadata
        from_langchain(Document(page_content="x", metadata={"chunk_id": 42}))


@pytest.mark.parametrize(
    ("chunk", "expected_id"),
    [
        (Chunk(id="a", content="hello", metadata={"k": 1}, score=0.9), "a"),
        (Chunk(id="", content="hello", metadata={"k": 1}, score=0.9), None),
    ],
)
def test_to_langchain(chunk, expected_id):
    doc = to_langchain(chunk)
    assert isinstance(doc, Document)
    assert doc.id == expected_id if expected_id else UUID.match(doc.id)
    assert doc.page_content == "hello"
    assert doc.metadata == {"k": 1}
    assert "score" not in doc.metadata and not hasattr(doc, "score")


@pytest.mark.parametrize(
    ("metadata", "expected_score"),
    [({"k": 1}, None), ({"k": 1, "score": 0.4}, 0.4)],
)
def test_round_trip(metadata, expected_score):
    chunk = Chunk(id="a", content="hello", metadata=metadata, score=0.9)
    back = from_langchain(to_langchain(chunk))
    assert (back.id, back.content, back.metadata, back.score) == ("a", "hello", metadata, expected_score)


def test_to_langchain_without_langchain_names_the_extra():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["langchain_core"] = None  # as if not installed
        from vorn_core.schema import Chunk
        from vorn_datastore.utils.converter import to_langchain
        try:
            to_langchain(Chunk(id="a", content="x"))
        except ImportError as exc:
            print(exc)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert 'pip install "vorn-datastore[langchain]"' in result.stdout
