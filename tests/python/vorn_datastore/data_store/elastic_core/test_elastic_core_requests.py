"""What the Elasticsearch client sends for the core's writes, on Elasticsearch's
own paths: this node lacks update- and delete-by-query, so a loopback
recorder answering as an Elasticsearch node catches the requests, and each
body is the one the OpenSearch client sends for the same call (the body the
OpenSearch tests prove on a real node)."""

import pytest

from engines.http_support import elastic_node_answers, elastic_recorder, recorded_body
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore

INDEX = "vorn-recorded"
FILTER = F.and_(F.eq("metadata.author", "ann"), F.gt("metadata.rank", 2))

UBQ_OK = {"took": 1, "timed_out": False, "total": 2, "updated": 2, "failures": []}
UBQ_FAILED = {"took": 1, "timed_out": False, "total": 2, "updated": 1,
              "failures": [{"index": INDEX, "id": "c2", "cause": {"type": "mapper_parsing_exception",
                                                                   "reason": "failed to parse [metadata.rank]"}}]}


def answers(ubq=UBQ_OK):
    return elastic_node_answers(INDEX, update_by_query=ubq)


def translator(engine):
    """The engine's own query translator."""
    if engine == "elasticsearch":
        from vorn_datastore.data_store.elasticsearch.query_translator import ElasticsearchQueryTranslator

        return ElasticsearchQueryTranslator()
    from vorn_datastore.data_store.opensearch.query_translator import OpenSearchQueryTranslator

    return OpenSearchQueryTranslator()


def engine_classes(engine):
    if engine == "elasticsearch":
        from elasticsearch import AsyncElasticsearch, ConflictError
        from elasticsearch.dsl import AsyncSearch, AsyncUpdateByQuery
        from elasticsearch.dsl.query import MatchAll

        return AsyncElasticsearch, AsyncUpdateByQuery, MatchAll, ConflictError, AsyncSearch
    from opensearchpy import AsyncOpenSearch
    from opensearchpy._async.helpers.search import AsyncSearch
    from opensearchpy._async.helpers.update_by_query import AsyncUpdateByQuery
    from opensearchpy.exceptions import ConflictError
    from opensearchpy.helpers.query import MatchAll

    return AsyncOpenSearch, AsyncUpdateByQuery, MatchAll, ConflictError, AsyncSearch


class Core(ElasticLikeCore):
    def __init__(self, engine, client):
        super().__init__(INDEX, client)
        self.engine = engine
        self._query_translator = translator(engine)

    def _get_update_classes(self):
        return engine_classes(self.engine)[1:4]


async def delete_by_query(client, index_name, filters, **kwargs):
    engine = "elasticsearch" if type(client).__module__.startswith("elasticsearch") else "opensearch"
    query = translator(engine).translate(filters)
    query = query.to_dict() if query is not None else {"match_all": {}}
    return await client.delete_by_query(index=index_name, body={"query": query}, refresh=True, **kwargs)


async def delete_by_ids(client, index_name, ids, **kwargs):
    await client.bulk(body=[{"delete": {"_index": index_name, "_id": i}} for i in ids], refresh=True)


async def update(core):
    await core._update_chunks("text", {"content": "new", "metadata": {"n": 1}}, core._query_translator, FILTER)


async def delete_filtered(core):
    await core._delete_chunks(delete_by_query, FILTER)


async def delete_by_options(core):
    def create_search(client, index_name, filters):
        search = engine_classes(core.engine)[4](using=client, index=index_name)
        return core._query_translator.apply_filters_and_options(search, filters)

    options = QueryOptions(limit=2, order=[OrderSpec(field="metadata.rank", direction="desc")])
    await core._delete_chunks(delete_by_query, FILTER, options, create_search, delete_by_ids)


async def clear(core):
    await core._clear_chunks(core.client.delete_by_query)


async def recorded(engine, operation, ubq=UBQ_OK):
    client_cls = engine_classes(engine)[0]
    with elastic_recorder(answers(ubq)) as (url, seen):
        client = client_cls(hosts=[url])
        try:
            await operation(Core(engine, client))
        finally:
            await client.close()
    return [(method, path, query, body_of(body)) for method, path, query, body in seen]


body_of = recorded_body


# "content" moves to the query field (the last key), as the update values are reordered
SCRIPT = {"source": "ctx._source.metadata.n = params['metadata.n']; ctx._source.text = params.text",
          "params": {"metadata.n": 1, "text": "new"}, "lang": "painless"}
QUERY = translator("elasticsearch").translate(FILTER).to_dict()

WRITES = [
    ("update_by_query", update, [
        (f"/{INDEX}/_update_by_query", {"query": QUERY, "script": SCRIPT}),
        (f"/{INDEX}/_refresh", None)]),
    ("delete_by_query", delete_filtered, [(f"/{INDEX}/_delete_by_query", {"query": QUERY})]),
    ("delete_by_options", delete_by_options, [
        (f"/{INDEX}/_search", {"query": QUERY, "from": 0, "size": 2, "sort": [{"metadata.rank": {"order": "desc"}}]}),
        # exactly the ids of the bounded search, in its order
        ("/_bulk", [{"delete": {"_index": INDEX, "_id": "c3"}}, {"delete": {"_index": INDEX, "_id": "c1"}}])]),
    ("clear", clear, [(f"/{INDEX}/_delete_by_query", {"query": {"match_all": {}}})]),
]


@pytest.mark.parametrize("name,operation,expected", WRITES, ids=[w[0] for w in WRITES])
async def test_elasticsearch_sends_the_body_proven_on_opensearch(name, operation, expected):
    pytest.importorskip("elasticsearch")
    pytest.importorskip("opensearchpy")
    sent = await recorded("elasticsearch", operation)
    assert [(p, b) for _, p, _, b in sent] == expected
    assert [(p, b) for _, p, _, b in await recorded("opensearch", operation)] == expected
    if name in ("delete_by_query", "clear", "delete_by_options"):
        assert "refresh=true" in sent[-1][2]


async def test_reported_failures_raise_after_the_refresh(caplog):
    pytest.importorskip("elasticsearch")
    with pytest.raises(RuntimeError) as info:
        await recorded("elasticsearch", update, ubq=UBQ_FAILED)
    assert str(info.value) == "Update by query failed for 1 document(s); first reason: failed to parse [metadata.rank]"
    assert any(r.getMessage().startswith("Update method encountered failures: ") for r in caplog.records)
    # the refresh went out before the error
    with elastic_recorder(answers(UBQ_FAILED)) as (url, seen):
        from elasticsearch import AsyncElasticsearch

        client = AsyncElasticsearch(hosts=[url])
        with pytest.raises(RuntimeError):
            await update(Core("elasticsearch", client))
        await client.close()
    assert [p for _, p, _, _ in seen] == [f"/{INDEX}/_update_by_query", f"/{INDEX}/_refresh"]


async def test_bm25_parameters_and_reserved_extra_body_keys_send_nothing():
    pytest.importorskip("elasticsearch")
    from elasticsearch import AsyncElasticsearch
    from elasticsearch.dsl import AsyncSearch
    from elasticsearch.dsl.query import Match, MultiMatch

    with elastic_recorder(answers()) as (url, seen):
        client = AsyncElasticsearch(hosts=[url])
        core = Core("elasticsearch", client)

        async def bm25_search(k1=None, extra_body=None):
            query = core._build_bm25_match_query("red fox", ["title"], k1, None, Match, MultiMatch)
            search = ElasticLikeCore.apply_search_extra_body(AsyncSearch(using=client, index=INDEX).query(query),
                                                             extra_body)
            return await core.safe_execute(search)

        with pytest.raises(ValueError, match="similarity settings"):
            await bm25_search(k1=1.2)
        for key in ("knn", "script_fields", "size"):
            with pytest.raises(ValueError, match="reserved search body keys"):
                await bm25_search(extra_body={key: {}})
        assert seen == []
        await bm25_search(extra_body={"track_total_hits": True})
        assert body_of(seen[0][3]) == {"query": {"match": {"title": {"query": "red fox"}}}, "track_total_hits": True}
        await client.close()
