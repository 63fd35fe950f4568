"""The Redis chunk hash and what is read back from search results and raw
hashes; the field configurations, the input checks, the sort clause and the
connection settings handed to the index read-back."""

import json
import logging
import struct
from types import SimpleNamespace

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.constants import FieldType
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.data_store.redis import query

NUMERIC_SCORE = [{"name": "metadata.score", "type": "numeric"}]


def test_chunk_document_layout():
    chunk = Chunk(id="my_index::doc1", content="hi", metadata={
        "score": 5, "tags": ["a", "b"], "active": True, "author.name": "x", "note": None, "city": "é"})
    doc = query.prepare_chunk_document(chunk, NUMERIC_SCORE, include_vector=True, vector=[[0.5, 1.0]],
                                       index_name="my_index")
    assert list(doc) == ["id", "content", "metadata", "vector", "metadata_score", "metadata_tags",
                         "metadata_active", "metadata_author_name", "metadata_note", "metadata_city"]
    assert doc["id"] == "doc1" and doc["content"] == "hi"
    assert doc["metadata"] == json.dumps(chunk.metadata)
    assert doc["vector"] == bytes.fromhex("0000003f0000803f")
    assert doc["metadata_score"] == 5 and isinstance(doc["metadata_score"], int)
    assert (doc["metadata_tags"], doc["metadata_active"], doc["metadata_author_name"], doc["metadata_note"]) == (
        "a,b", "1", "x", "None")


@pytest.mark.parametrize(
    ("metadata", "fields", "expected"),
    [
        ({"n": 5}, [], {"metadata_n": "5"}),
        ({"n": 0.5}, [{"name": "metadata.n", "type": "tag"}], {"metadata_n": "0.5"}),
        ({"n": 0.5}, [{"name": "n", "type": "numeric"}], {"metadata_n": 0.5}),
        ({"b": False}, [{"name": "metadata.b", "type": "numeric"}], {"metadata_b": "0"}),
        ({"l": [True, 2, "x"]}, [], {"metadata_l": "True,2,x"}),
        ({"l": ["a,b", "c"]}, [], {"metadata_l": "a,b,c"}),
        ({"l": []}, [], {"metadata_l": ""}),
        ({"f": 1e20}, [], {"metadata_f": "1e+20"}),
        ({"a.b": 1, "a_b": 2}, [], {"metadata_a_b": "2"}),
    ],
)
def test_typed_field_values(metadata, fields, expected):
    assert query.metadata_field_mapping(metadata, fields) == expected


@pytest.mark.parametrize("metadata", [{"x": {"nested": [1, {"é": 1.5}]}}, {"big": 10**18, "neg": -0.0, "t": "a\"\\\n"}])
def test_metadata_text_is_what_json_dumps_writes(metadata):
    doc = query.prepare_chunk_document(Chunk(content="c", metadata=metadata), [])
    assert doc["metadata"] == json.dumps(metadata)


def test_chunk_document_edges():
    empty = query.prepare_chunk_document(Chunk(id="a", content="c", metadata={}), [], include_vector=True)
    assert empty == {"id": "a", "content": "c", "metadata": "{}"}
    ignored = query.prepare_chunk_document(Chunk(id="a", content="c"), [], include_vector=False, vector=[1.0])
    assert "vector" not in ignored
    vec = query.prepare_chunk_document(Chunk(id="a", content="c"), [], True, [0.1, 2])
    assert vec["vector"] == struct.pack("<2f", 0.1, 2)
    with pytest.raises(TypeError):
        query.prepare_chunk_document(Chunk(id="a", content="c", metadata={"o": object()}), [])
    with pytest.raises((TypeError, ValueError)):
        query.prepare_chunk_document(Chunk(id="a", content="c"), [], True, ["x"])


class Real(float):
    pass


@pytest.mark.parametrize("vector", [
    [0.5, -1.25, 0.0, -0.0, 3.0e38, 1e-40, float("inf"), 0.1],  # floats only
    [0.5, 2, 0.25],  # an int among them
    [Real(0.75), 0.5],  # a float subclass
    (0.5, 0.125),  # a tuple
    [[0.5, 0.3]],  # a batch holding one
    [],
])
def test_vectors_are_packed_as_little_endian_float32(vector):
    components = vector[0] if vector and isinstance(vector[0], list) else vector
    doc = query.prepare_chunk_document(Chunk(id="a", content="c"), [], True, vector)
    assert doc["vector"] == struct.pack(f"<{len(components)}f", *components)


def test_strip_index_prefix_and_ids_of_keys():
    assert query.strip_index_prefix("my_index:::doc1", "my_index") == ":doc1"
    assert query.strip_index_prefix("other:doc1", "my_index") == "other:doc1"
    docs = [SimpleNamespace(id=k) for k in ("docs::a:b", "docs::c", "docs::")]
    assert query._extract_doc_ids(docs, "docs") == ["a:b", "c", ""]
    assert query._extract_doc_ids([SimpleNamespace(id="idx:abc"), SimpleNamespace(id="abc")]) == ["abc", "abc"]


def test_get_str_value():
    data = {b"content": b"hi", b"empty": b"", b"zero": 0, "five": 5, "text": "t"}
    assert query.get_str_value(data, "content") == "hi"
    assert query.get_str_value(data, "empty", "d") == "d"
    assert query.get_str_value(data, "zero", "d") == "d"
    assert query.get_str_value(data, "five") == "5"
    assert query.get_str_value(data, "text") == "t"
    assert query.get_str_value({}, "missing", "d") == "d"
    with pytest.raises(UnicodeDecodeError):
        query.get_str_value({b"x": b"\xff"}, "x")


def test_parsers(caplog):
    docs = [
        SimpleNamespace(id="docs::a:b", content="one", metadata='{"k": 1}'),
        SimpleNamespace(id="docs::bad", content="two", metadata="not json"),
        SimpleNamespace(id=5, content="three"),  # a key that is not text: logged and skipped
        SimpleNamespace(id="docs::bare"),
    ]
    with caplog.at_level(logging.WARNING, logger="redis_query"):
        chunks = query.parse_redis_documents(docs, index_name="docs")
    assert [(c.id, c.content, c.metadata) for c in chunks] == [
        ("a:b", "one", {"k": 1}), ("bare", "", {})]
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0].startswith("Failed to parse metadata for doc bad: ")
    assert messages[1].startswith("Failed to parse document 5: ")

    items = [{"id": "docs::x", "content": "c", "metadata": '{"a": 2}', "vector_distance": "0.1"}, {"content": "d"}]
    assert [(c.id, c.metadata) for c in query.parse_redisvl_result_to_chunks(items, "docs")] == [("x", {"a": 2}), ("", {})]

    hashes = [{b"content": b"c1", b"metadata": b'{"z": true}'}, {}]
    parsed = query.parse_hash_data_to_chunks(["a", "b", "c"], hashes, "docs")
    assert [(c.id, c.content, c.metadata) for c in parsed] == [("a", "c1", {"z": True})]


def test_inferred_field_configurations(caplog):
    with caplog.at_level(logging.INFO, logger="redis_query"):
        assert query.infer_filterable_fields_from_chunks([]) == []
    assert caplog.records[0].getMessage() == "Inferring fields schema from chunks metadata."
    chunks = [
        Chunk(content="x", metadata={"b": 5, "flag": True, "nested": {"i": 1}, "none": None}),
        Chunk(content="x", metadata={}),
        Chunk(content="x", metadata={"a": 1.5, "b": "high", "l": [1]}),
        {"metadata": {"ignored": 1}},
    ]
    fields = query.infer_filterable_fields_from_chunks(chunks)
    assert fields == [
        {"name": "metadata.b", "type": FieldType.TEXT},  # the last chunk holding a key decides
        {"name": "metadata.flag", "type": FieldType.TAG},
        {"name": "metadata.nested", "type": FieldType.TEXT},
        {"name": "metadata.none", "type": FieldType.TEXT},
        {"name": "metadata.a", "type": FieldType.NUMERIC},
        {"name": "metadata.l", "type": FieldType.TEXT},
    ]
    assert query.normalize_field_name_for_schema("metadata.a.b") == "metadata_a_b"
    assert query.get_filterable_field_type("score", [{"name": "metadata.score", "type": "NUMERIC"}]) == "numeric"


def test_input_checks():
    chunk = Chunk(content="x")
    assert query.validate_chunk_list(chunk) == [chunk]
    same = [1, 2]
    assert query.validate_chunk_list(same) is same
    with pytest.raises(ValueError, match="Expected Chunk or list\\[Chunk\\], got tuple"):
        query.validate_chunk_list((chunk,))
    query.validate_chunk_content([])
    for content, message in ((" \n ", "Chunk content cannot be empty."), (None, "Chunk content must be a string.")):
        with pytest.raises(ValueError, match=message):
            query.validate_chunk_content([chunk, Chunk(content=content)])
    query.validate_metadata_fields([Chunk(content="x", metadata={"score": True}), Chunk(content="x")], NUMERIC_SCORE)
    query.validate_metadata_fields([Chunk(content="x", metadata={"score": "high"})], [])
    for bad in ("5", None):
        with pytest.raises(ValueError, match=f"Metadata field 'score' is configured as numeric but got value of type "):
            query.validate_metadata_fields([Chunk(content="x", metadata={"score": 1}),
                                            Chunk(content="x", metadata={"score": bad})], NUMERIC_SCORE)
    with pytest.raises(ValueError, match="got value of type str: high$"):
        query._validate_metadata_dict({"score": "high"}, NUMERIC_SCORE)


def test_sort_clause_and_options():
    from redis.commands.search.query import Query

    sort = query.MultiSortbyField([OrderSpec(field="metadata.score", direction="desc"),
                                   OrderSpec(field="metadata.age", direction="asc", nulls="first")])
    assert sort.args == ["metadata_score", "DESC", "metadata_age", "ASC"]
    q = query.apply_query_options(Query("*"), QueryOptions(order=[OrderSpec(field="metadata.score", direction="asc")], offset=20, limit=10))
    args = q.get_args()
    assert args[args.index("SORTBY"):args.index("SORTBY") + 3] == ["SORTBY", "metadata_score", "ASC"]
    assert args[-3:] == ["LIMIT", 20, 10]
    fresh = Query("*")
    assert query.apply_query_options(fresh, QueryOptions(order=[], limit=5)) is fresh
    assert "SORTBY" not in fresh.get_args() and fresh.get_args()[-2:] == [0, 5]
    assert query.apply_query_options(fresh, None) is fresh
    two = QueryOptions(order=[OrderSpec(field="a", direction="asc"), OrderSpec(field="b", direction="asc")], limit=1)
    with pytest.raises(ValueError, match="sorts by one field only; got 2 order keys"):
        query.apply_query_options(Query("*"), two)


def test_connection_url_and_client_for_the_index_read():
    import redis.asyncio as redis

    client = redis.Redis(host="h", port=7000, username="us@r", password="p@ss/w:rd", db=3)
    assert query.get_redis_url_from_client(client) == "redis://us%40r:p%40ss%2Fw%3Ard@h:7000/3"
    plain = redis.Redis(host="h")
    assert query.get_redis_url_from_client(plain) == "redis://h:6379"
    tls = redis.Redis(host="h", password="pw", ssl=True)
    assert query.get_redis_url_from_client(tls) == "rediss://:pw@h:6379"


async def test_check_index_exists_is_false_when_unreachable():
    import redis.asyncio as redis

    client = redis.Redis(host="127.0.0.1", port=1, socket_connect_timeout=0.2, retry=None)
    try:
        assert await query.check_index_exists(client, "anything") is False
    finally:
        await client.aclose()


async def test_batch_runner():
    calls = []

    async def batch(client, index_name, ids, *extra):
        calls.append((client, index_name, list(ids), extra))
        return len(ids)

    assert await query.process_doc_ids_in_batches("c", "i", list(range(5)), batch, "x", "y", batch_size=2) == 5
    assert [c[2] for c in calls] == [[0, 1], [2, 3], [4]] and calls[0][3] == ("x", "y")
    assert await query.process_doc_ids_in_batches("c", "i", [], batch) == 0
    with pytest.raises(ValueError):
        await query.process_doc_ids_in_batches("c", "i", [], batch, batch_size=0)
    assert await query.process_doc_ids_in_batches("c", "i", [1], batch, batch_size=-1) == 0


def test_field_level_update_commands():
    doc = {b"content": b"old", b"metadata": b'{"k": 1, "tags": ["y"]}', b"vector": b"\x00" * 4}
    content, merged, old = query.prepare_update_values(doc, {"metadata": {"tags": ["x"]}, "other": 1}, [])
    assert (content, merged, old) == ("old", {"k": 1, "tags": ["x"]}, {"metadata_k", "metadata_tags"})
    updates, removals = query.build_update_commands(["i::a"], [doc], {"content": "new"}, NUMERIC_SCORE)
    assert updates == {"i::a": {"content": "new", "metadata": '{"k": 1, "tags": ["y"]}', "metadata_k": "1",
                                "metadata_tags": "y"}}
    assert removals == {"i::a": {"metadata_k", "metadata_tags"}}
    with pytest.raises(ValueError):
        query.build_update_commands(["a", "b"], [doc], {}, [])


def test_updates_applied_to_chunks():
    chunks = [Chunk(id="a", content="x", metadata={"tags": ["y"], "k": 1}), Chunk(id="b", content="y")]
    query.apply_updates_to_chunks(chunks, {"metadata": {"tags": ["x"], "a": 1}, "a": 2, "vector": [1.0]})
    assert chunks[0].metadata == {"tags": ["x"], "k": 1, "a": 2}
    assert chunks[1].metadata == {"tags": ["x"], "a": 2}
    with pytest.raises(ValueError, match="Content must be a string, got int"):
        query.apply_updates_to_chunks(chunks, {"content": 5})
    with pytest.raises(ValueError, match="configured as numeric"):
        query.apply_updates_to_chunks(chunks, {"score": "high"}, NUMERIC_SCORE)
    assert chunks[0].content == "x"
    query.apply_updates_to_chunks(chunks, {"content": ""})
    assert chunks[0].content == ""
