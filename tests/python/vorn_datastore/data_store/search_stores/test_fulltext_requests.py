"""What the full-text capability sends for its update, deletes and clear, the
same on both engines. The Elasticsearch node here has no scripting, update-
or delete-by-query, so a loopback recorder answering as an Elasticsearch node
catches the requests of both clients; every case checks that the
Elasticsearch client sends exactly the body the OpenSearch client sends,
which the OpenSearch tests run for real."""

import pytest

from engines.http_support import elastic_node_answers, elastic_recorder, recorded_body
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.core.filters import OrderSpec, QueryOptions

INDEX = "vorn-recorded"
FILTER = F.and_(F.eq("metadata.author", "ann"), F.gt("metadata.rank", 2))
QUERY = {"bool": {"must": [{"term": {"metadata.author.keyword": "ann"}}, {"range": {"metadata.rank": {"gt": 2}}}]}}
answer = elastic_node_answers(INDEX)
body_of = recorded_body


def store_class(engine):
    if engine == "elasticsearch":
        from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

        return ElasticsearchDataStore
    from vorn_datastore.data_store.opensearch import OpenSearchDataStore

    return OpenSearchDataStore


@pytest.fixture(params=["elasticsearch", "opensearch"])
def engine(request):
    return request.param


async def recorded(operation, engine="elasticsearch"):
    """(path, query string, body) of every request `operation(fulltext)` sends."""
    with elastic_recorder(answer) as (url, seen):
        store = store_class(engine)(INDEX, url=url).with_fulltext()
        try:
            await operation(store.fulltext)
        finally:
            await store.close()
    return [(path, query, body_of(body)) for _, path, query, body in seen]


def ids_query(*ids):
    return {"query": {"bool": {"filter": [{"terms": {"_id": list(ids)}}]}}}


def script(source, params):
    return {"source": source, "params": params, "lang": "painless"}


UPDATE = f"/{INDEX}/_update_by_query"
DELETE = f"/{INDEX}/_delete_by_query"
REFRESH = (f"/{INDEX}/_refresh", "", None)
BY_RANK = QueryOptions(limit=2, order=[OrderSpec(field="metadata.rank", direction="desc")])

CASES = [
    ("update_content", lambda c: c.update({"content": "new"}, filters=FILTER),
     [(UPDATE, "", {"query": QUERY, "script": script("ctx._source.text = params.text", {"text": "new"})}), REFRESH]),
    ("update_nested_metadata", lambda c: c.update({"metadata": {"a": {"b": 1}, "tags": ["x"]}}, filters=FILTER),
     [(UPDATE, "", {"query": QUERY, "script": script(
         "ctx._source.metadata.a.b = params['metadata.a.b']; ctx._source.metadata.tags = params['metadata.tags']",
         {"metadata.a.b": 1, "metadata.tags": ["x"]})}), REFRESH]),
    ("update_everything", lambda c: c.update({"metadata": {"seen": True}}),
     [(UPDATE, "", {"query": {"match_all": {}},
                    "script": script("ctx._source.metadata.seen = params['metadata.seen']", {"metadata.seen": True})}),
      REFRESH]),
    ("delete_by_filter", lambda c: c.delete(filters=FILTER), [(DELETE, "refresh=true", {"query": QUERY})]),
    ("delete_by_filter_without_refresh", lambda c: c.delete(filters=FILTER, refresh=False),
     [(DELETE, "refresh=false", {"query": QUERY})]),
    ("delete_by_options", lambda c: c.delete(filters=FILTER, options=BY_RANK),
     [(f"/{INDEX}/_search", "", {"query": QUERY, "from": 0, "size": 2, "_source": False,
                                 "sort": [{"metadata.rank": {"order": "desc"}}]}),
      (DELETE, "refresh=true", ids_query("c3", "c1"))]),
    # options that set no limit bound nothing: every match goes
    ("delete_by_options_without_limit", lambda c: c.delete(filters=FILTER, options=QueryOptions(order_by="x")),
     [(DELETE, "refresh=true", {"query": QUERY})]),
    ("delete_nothing", lambda c: c.delete(), []),
    ("delete_empty_filter", lambda c: c.delete(filters=F.QueryFilter(filters=[])), []),
    ("delete_by_id", lambda c: c.delete_by_id("abc"), [(DELETE, "", ids_query("abc"))]),
    ("delete_by_ids", lambda c: c.delete_by_id(["a", "b"]), [(DELETE, "", ids_query("a", "b"))]),
    ("clear", lambda c: c.clear(), [(DELETE, "refresh=true", {"query": {"match_all": {}}})]),
    ("clear_without_refresh", lambda c: c.clear(refresh=False), [(DELETE, "refresh=false", {"query": {"match_all": {}}})]),
]


@pytest.mark.parametrize(("name", "operation", "expected"), CASES, ids=[c[0] for c in CASES])
async def test_requests(name, operation, expected):
    assert await recorded(operation, "elasticsearch") == expected
    assert await recorded(operation, "opensearch") == expected


@pytest.mark.parametrize("values", [{"metadata": {"bad-key": 1}}, {"metadata.a..b": 1}, {"x\n": 1}])
async def test_an_invalid_update_path_sends_nothing(engine, values):
    async def update(fulltext):
        with pytest.raises(ValueError, match="Invalid field path"):
            await fulltext.update(values, filters=FILTER)

    assert await recorded(update, engine) == []


async def test_a_keyword_a_delete_sets_itself_is_refused_before_any_request(engine):
    async def delete(fulltext):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'body'"):
            await fulltext.delete(filters=FILTER, body={})

    assert await recorded(delete, engine) == []


@pytest.mark.parametrize(("index_name", "error", "message"), [
    ("", ValueError, "index_name must name an index"),
    (None, ValueError, "index_name must name an index"),
    ({}, TypeError, "index_name must be a str"),
    (["vorn-recorded"], TypeError, "index_name must be a str"),
])
async def test_a_delete_by_id_without_an_index_name_is_refused_before_any_request(engine, index_name, error, message):
    import importlib

    query = importlib.import_module(f"vorn_datastore.data_store.{engine}.query")

    async def delete(fulltext):
        with pytest.raises(error, match=message):
            await query.delete_by_id(fulltext.client, index_name, ["a"])

    assert await recorded(delete, engine) == []


async def test_bulk_body(engine):
    async def create(fulltext):
        await fulltext.create([Chunk(id="a", content="x", metadata={"k": 1}), Chunk(id="b", content="y")])

    [(path, query, body)] = await recorded(create, engine)
    assert (path, query) == ("/_bulk", "refresh=true")
    assert body == [{"index": {"_index": INDEX, "_id": "a"}}, {"text": "x", "metadata": {"k": 1}},
                    {"index": {"_index": INDEX, "_id": "b"}}, {"text": "y", "metadata": {}}]
