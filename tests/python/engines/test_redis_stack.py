"""Smoke test of the search module: a hash index with tag, text, numeric and
vector fields, filtered and k-nearest-neighbour queries."""

import struct

import pytest

try:
    from redis.commands.search.field import NumericField, TagField, TextField, VectorField
    from redis.commands.search.index_definition import IndexDefinition, IndexType
    from redis.commands.search.query import Query
except ImportError:  # the client fixture reports it (a failure in CI)
    pass

pytestmark = pytest.mark.engine("redis-stack")

DOCS = {
    "doc:1": {"tag": "red", "text": "hello brave new world", "num": 1, "vec": [1, 0, 0, 0]},
    "doc:2": {"tag": "red", "text": "goodbye old world", "num": 5, "vec": [0.9, 0.1, 0, 0]},
    "doc:3": {"tag": "blue,green", "text": "hello again", "num": 9, "vec": [0, 1, 0, 0]},
}


def vector(values) -> bytes:
    """FLOAT32 vector blob, little-endian as the server expects."""
    return struct.pack(f"<{len(values)}f", *values)


@pytest.fixture
async def index(redis_stack_client):
    ft = redis_stack_client.ft("idx:smoke")
    await ft.create_index(
        [
            TagField("tag", separator=","),
            TextField("text"),
            NumericField("num"),
            VectorField("vec", "FLAT", {"TYPE": "FLOAT32", "DIM": 4, "DISTANCE_METRIC": "COSINE"}),
        ],
        definition=IndexDefinition(prefix=["doc:"], index_type=IndexType.HASH),
    )
    for key, doc in DOCS.items():
        await redis_stack_client.hset(key, mapping={**doc, "vec": vector(doc["vec"])})
    return ft


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("@tag:{red}", {"doc:1", "doc:2"}),
        ("@tag:{green}", {"doc:3"}),
        ("@text:hello", {"doc:1", "doc:3"}),
        ("@num:[2 9]", {"doc:2", "doc:3"}),
        ("@num:[(1 (9]", {"doc:2"}),
        ("@tag:{red} @text:world -@num:[5 5]", {"doc:1"}),
        ("@tag:{missing}", set()),
    ],
)
async def test_filters_on_tag_text_and_numeric_fields(index, query, expected):
    result = await index.search(Query(query).no_content().dialect(2))
    assert {doc.id for doc in result.docs} == expected
    assert result.total == len(expected)


@pytest.mark.parametrize(
    ("prefilter", "k", "expected"),
    [
        ("*", 3, ["doc:1", "doc:2", "doc:3"]),
        ("*", 1, ["doc:1"]),
        ("@tag:{red}", 3, ["doc:1", "doc:2"]),
        ("@num:[5 +inf]", 2, ["doc:2", "doc:3"]),
    ],
)
async def test_knn_ranks_by_cosine_distance(index, prefilter, k, expected):
    query = (
        Query(f"({prefilter})=>[KNN {k} @vec $q AS score]")
        .sort_by("score")
        .return_fields("score", "tag")
        .dialect(2)
    )
    result = await index.search(query, query_params={"q": vector([1, 0, 0, 0])})
    assert [doc.id for doc in result.docs] == expected
    scores = [float(doc.score) for doc in result.docs]
    assert scores == sorted(scores)
    if expected[0] == "doc:1":
        assert scores[0] == pytest.approx(0.0, abs=1e-6)  # same direction
    if "doc:3" in expected:
        assert scores[expected.index("doc:3")] == pytest.approx(1.0, abs=1e-6)  # orthogonal
