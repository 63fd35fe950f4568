"""What the Elasticsearch full-text capability sends for its update, deletes
and clear. The node here has no scripting, update- or delete-by-query, so a
loopback recorder answering as an Elasticsearch node catches the requests;
each body is the one the same operation sends on OpenSearch, where the
OpenSearch tests run it for real."""

import json

import pytest

from engines.http_support import elastic_recorder
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

INDEX = "vorn-recorded"
FILTER = F.and_(F.eq("metadata.author", "ann"), F.gt("metadata.rank", 2))
QUERY = {"bool": {"must": [{"term": {"metadata.author.keyword": "ann"}}, {"range": {"metadata.rank": {"gt": 2}}}]}}
SEARCH = {"took": 1, "timed_out": False, "hits": {"total": {"value": 2, "relation": "eq"}, "max_score": None,
                                                   "hits": [{"_index": INDEX, "_id": "c3", "_score": None},
                                                            {"_index": INDEX, "_id": "c1", "_score": None}]}}
UBQ_OK = {"took": 1, "timed_out": False, "total": 2, "updated": 2, "failures": []}


def answer(method, path):
    if path.endswith("/_update_by_query"):
        return 200, UBQ_OK
    if path.endswith("/_delete_by_query"):
        return 200, {"took": 1, "timed_out": False, "deleted": 2, "failures": []}
    if path.endswith("/_search"):
        return 200, SEARCH
    if path == "/_bulk":
        return 200, {"took": 1, "errors": False, "items": []}
    return 200, {"_shards": {"total": 1, "successful": 1, "failed": 0}}


def body_of(raw):
    if not raw:
        return None
    lines = raw.decode().strip().split("\n")
    return json.loads(lines[0]) if len(lines) == 1 else [json.loads(line) for line in lines]


async def recorded(operation):
    """(path, query string, body) of every request `operation(fulltext)` sends."""
    with elastic_recorder(answer) as (url, seen):
        store = ElasticsearchDataStore(INDEX, url=url).with_fulltext()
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
    assert await recorded(operation) == expected


@pytest.mark.parametrize("values", [{"metadata": {"bad-key": 1}}, {"metadata.a..b": 1}, {"x\n": 1}])
async def test_an_invalid_update_path_sends_nothing(values):
    async def update(fulltext):
        with pytest.raises(ValueError, match="Invalid field path"):
            await fulltext.update(values, filters=FILTER)

    assert await recorded(update) == []


async def test_a_keyword_a_delete_sets_itself_is_refused_before_any_request():
    async def delete(fulltext):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'body'"):
            await fulltext.delete(filters=FILTER, body={})

    assert await recorded(delete) == []


async def test_bulk_body_and_an_unaccepted_item():
    async def create(fulltext):
        await fulltext.create([Chunk(id="a", content="x", metadata={"k": 1}), Chunk(id="b", content="y")])

    [(path, query, body)] = await recorded(create)
    assert (path, query) == ("/_bulk", "refresh=true")
    assert body == [{"index": {"_index": INDEX, "_id": "a"}}, {"text": "x", "metadata": {"k": 1}},
                    {"index": {"_index": INDEX, "_id": "b"}}, {"text": "y", "metadata": {}}]
