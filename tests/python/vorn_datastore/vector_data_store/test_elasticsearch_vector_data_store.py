"""ElasticsearchVectorDataStore: construction (refusals in order, what the
wrapper is handed), similarity and field queries, writes and deletes on the
test node; the delete-by-query of `delete_chunks` (which the node lacks) at
request level, its body proven on OpenSearch."""

import logging
import uuid

import pytest
from elasticsearch import AsyncElasticsearch, Elasticsearch
from langchain_core.embeddings import Embeddings
from vorn_core.schema import Chunk

from elastic_vector_support import angle, recorded
from elasticsearch_vectors import es_stores, exact_vectors_mapping, placed, refreshed
from fake_invokers import FakeEMInvoker
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import (
    DEFAULT_FETCH_K,
    ElasticsearchVectorDataStore,
)


class ListEmbeddings(Embeddings):
    def embed_documents(self, texts):
        return [angle(10) for _ in texts]

    def embed_query(self, text):
        return angle(10)


@pytest.fixture
def wrapper_calls(monkeypatch):
    """The keyword arguments of every wrapper the store constructs (the wrapper still runs)."""
    import langchain_elasticsearch.vectorstores as vectorstores

    calls = []

    class Recording(vectorstores.AsyncElasticsearchStore):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(vectorstores, "AsyncElasticsearchStore", Recording)
    return calls


@pytest.fixture
async def loose_client():
    """An AsyncElasticsearch that no request reaches (construction only)."""
    client = AsyncElasticsearch("http://127.0.0.1:9")
    yield client
    await client.close()


# --- construction -------------------------------------------------------------------------------------


def test_default_fetch_k():
    assert DEFAULT_FETCH_K == 50


def _foreign_strategy():
    return object()


REFUSALS = [
    ({"embedding": "model"}, "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got str"),
    ({"embedding": "model", "connection": "sync", "strategy": 1},
     "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got str"),
    ({"connection": "sync"}, "`connection` must be an instance of AsyncElasticsearch, got Elasticsearch"),
    ({"connection": "sync", "strategy": 1}, "`connection` must be an instance of AsyncElasticsearch, got Elasticsearch"),
    ({"strategy": 1}, "`strategy` must be an instance of AsyncRetrievalStrategy, got int"),
    ({"strategy": "dense"}, "`strategy` must be an instance of AsyncRetrievalStrategy, got str"),
]


@pytest.mark.parametrize("options, message", REFUSALS)
async def test_refusals_come_in_order_and_name_only_the_type(options, message, loose_client, wrapper_calls):
    sync = Elasticsearch("http://127.0.0.1:9")
    options = {k: (sync if v == "sync" else v) for k, v in options.items()}
    options.setdefault("connection", loose_client)
    with pytest.raises(TypeError) as raised:
        ElasticsearchVectorDataStore("idx", **options)
    assert str(raised.value) == message
    assert wrapper_calls == []
    sync.close()


def test_an_embedding_refusal_comes_before_the_package_check(monkeypatch):
    import vorn_core.utils.imports as imports

    def missing(*args, **kwargs):
        raise ImportError("missing extra")

    monkeypatch.setattr(imports, "check_optional_packages", missing)
    with pytest.raises(TypeError, match="`embedding` must be"):
        ElasticsearchVectorDataStore("idx", embedding=3.5)


def _library_strategies():
    import langchain_elasticsearch.vectorstores as v

    return [v.AsyncDenseVectorStrategy(), v.AsyncDenseVectorStrategy(hybrid=True), v.AsyncBM25Strategy(),
            v.AsyncDenseVectorScriptScoreStrategy(), v.AsyncSparseVectorStrategy(model_id="m")]


@pytest.mark.parametrize("index", range(5))
async def test_the_integrations_own_async_strategies_are_accepted(index, loose_client, wrapper_calls):
    strategy = _library_strategies()[index]
    store = ElasticsearchVectorDataStore("idx", connection=loose_client, strategy=strategy)
    assert wrapper_calls[0][1]["strategy"] is strategy
    assert store.vector_store._store.retrieval_strategy is strategy


async def test_the_wrapper_gets_its_thirteen_arguments(loose_client, wrapper_calls):
    from langchain_elasticsearch.vectorstores import AsyncDenseVectorStrategy

    embeddings = ListEmbeddings()
    store = ElasticsearchVectorDataStore("idx", embeddings, loose_client, "http://127.0.0.1:9", "cid", "ann", "key",
                                         "pw", "vec", "body", "COSINE", None, 5)
    (args, kwargs), = wrapper_calls
    assert args == ()
    assert list(kwargs) == ["index_name", "embedding", "client", "es_url", "es_cloud_id", "es_user", "es_api_key",
                            "es_password", "vector_query_field", "query_field", "distance_strategy", "strategy",
                            "es_params"]
    strategy = kwargs.pop("strategy")
    assert type(strategy) is AsyncDenseVectorStrategy
    assert kwargs == {"index_name": "idx", "embedding": embeddings, "client": loose_client,
                      "es_url": "http://127.0.0.1:9", "es_cloud_id": "cid", "es_user": "ann", "es_api_key": "key",
                      "es_password": "pw", "vector_query_field": "vec", "query_field": "body",
                      "distance_strategy": "COSINE", "es_params": {"request_timeout": 5}}
    assert store.embedding is embeddings and store.index_name == "idx"
    assert store.vector_store.client.transport is loose_client.transport  # the caller's client, as given
    assert store.logger.name == "ElasticsearchVectorDataStore"
    assert set(vars(store)) == {"_embedding", "index_name", "vector_store", "logger"}


def test_index_name_alone_reaches_the_wrapper_with_defaults(wrapper_calls):
    with pytest.raises(ValueError, match="Provide either 'client' or credentials"):
        ElasticsearchVectorDataStore("idx")
    (_, kwargs), = wrapper_calls
    assert kwargs["embedding"] is None and kwargs["client"] is None
    assert [kwargs[k] for k in ("es_url", "es_cloud_id", "es_user", "es_api_key", "es_password",
                                "distance_strategy")] == [None] * 6
    assert (kwargs["vector_query_field"], kwargs["query_field"]) == ("vector", "text")
    assert kwargs["es_params"] == {"request_timeout": 60}


async def test_an_invoker_is_adapted_while_embedding_returns_it(loose_client, wrapper_calls):
    from vorn_inference.em_invoker.langchain import EMInvokerEmbeddings

    invoker = FakeEMInvoker(2)
    store = ElasticsearchVectorDataStore("idx", embedding=invoker, connection=loose_client)
    handed = wrapper_calls[0][1]["embedding"]
    assert isinstance(handed, EMInvokerEmbeddings) and handed.em_invoker is invoker
    assert store.embedding is invoker


async def test_each_store_gets_its_own_default_strategy_and_a_subclass_its_own_logger(loose_client):
    class Mine(ElasticsearchVectorDataStore):
        pass

    first = ElasticsearchVectorDataStore("a", connection=loose_client)
    second = Mine("b", connection=loose_client)
    assert first.vector_store._store.retrieval_strategy is not second.vector_store._store.retrieval_strategy
    assert second.logger.name == "Mine"
    assert second._logger.name == "vorn_datastore.vector_data_store.vector_data_store"


@pytest.mark.parametrize("credentials", [{"user": "ann", "password": "pw"}, {"api_key": "a2V5"}, {}])
async def test_a_client_is_built_from_the_address_and_logins(credentials):
    store = ElasticsearchVectorDataStore("idx", url="http://127.0.0.1:9", request_timeout=7, **credentials)
    client = store.vector_store.client
    try:
        assert isinstance(client, AsyncElasticsearch)
        headers = client._headers
        if "user" in credentials:
            assert headers["authorization"].startswith("Basic ")
        elif credentials:
            assert headers["authorization"] == "ApiKey a2V5"
        else:
            assert "authorization" not in headers
        assert client._request_timeout == 7
    finally:
        await client.close()


async def test_a_client_is_built_from_a_cloud_id():
    import base64

    cloud_id = "c:" + base64.b64encode(b"example.net:9243$abc$def").decode()
    store = ElasticsearchVectorDataStore("idx", cloud_id=cloud_id, api_key="a2V5")
    client = store.vector_store.client
    try:
        assert [node.host for node in client.transport.node_pool.all()] == ["abc.example.net"]
        assert client._headers["authorization"] == "ApiKey a2V5"
    finally:
        await client.close()


# --- search parameters --------------------------------------------------------------------------------

PARAMS = [
    (5, None, {"k": 5, "filter": None, "num_candidates": 50, "custom_query": None, "doc_builder": None}),
    (80, {}, {"k": 80, "filter": None, "num_candidates": 80, "custom_query": None, "doc_builder": None}),
    (10, {"size": 3}, {"k": 3, "filter": None, "num_candidates": 50, "custom_query": None, "doc_builder": None}),
    (10, {"fetch_k": 5}, {"k": 10, "filter": None, "num_candidates": 10, "custom_query": None, "doc_builder": None}),
    (10, {"filter": {"term": {"a": 1}}, "filters": {"term": {"b": 2}}},
     {"k": 10, "filter": {"term": {"b": 2}}, "num_candidates": 50, "custom_query": None, "doc_builder": None}),
    (10, {"filter": {"term": {"a": 1}}, "filters": []},
     {"k": 10, "filter": {"term": {"a": 1}}, "num_candidates": 50, "custom_query": None, "doc_builder": None}),
]


@pytest.mark.parametrize("top_k, params, expected", PARAMS)
async def test_search_parameters(top_k, params, expected, loose_client, caplog):
    store = ElasticsearchVectorDataStore("idx", connection=loose_client)
    with caplog.at_level(logging.WARNING):
        record = await store._prepare_search_params(top_k, params)
    assert list(record.items()) == list(expected.items())
    warned = "The `filters` parameter from `retrieval_params` is deprecated" in caplog.text
    assert warned == bool(params and params.get("filters"))
    if warned:
        assert params["filter"] == {"term": {"b": 2}}  # written into the caller's mapping


# --- on the node ------------------------------------------------------------------------------------------


@pytest.fixture
async def make_store(elasticsearch_client):
    async with es_stores(elasticsearch_client) as make:
        yield make


async def placed_store(make_store):
    """Chunks at 0, 60, 90 and 180 degrees from the query "north" (scores 1, 0.75, 0.5, 0)."""
    store = await make_store(placed(north=0, a=0, b=60, c=90, d=180), mapping=exact_vectors_mapping())
    await store.add_chunks([Chunk(id=f"id-{t}", content=t, metadata={"kind": "x" if t != "d" else "y", "n": i})
                            for i, t in enumerate("abcd")])
    await refreshed(store)
    return store


async def test_query_gives_stored_ids_and_the_engines_scores_in_order(make_store):
    store = await placed_store(make_store)
    chunks = await store.query("north", top_k=4)
    assert [(c.id, c.content) for c in chunks] == [("id-a", "a"), ("id-b", "b"), ("id-c", "c"), ("id-d", "d")]
    assert [round(c.score, 4) for c in chunks[:3]] == [1.0, 0.75, 0.5]
    assert chunks[3].score is None  # a score of exactly 0 falls back to the metadata's "score"
    assert chunks[1].metadata == {"kind": "x", "n": 1}
    again = await store.query("north", top_k=4)
    assert [c.id for c in again] == [c.id for c in chunks]
    filtered = await store.query("north", retrieval_params={"filter": {"term": {"metadata.kind.keyword": "y"}}})
    assert [c.id for c in filtered] == ["id-d"]


async def test_query_by_vector_cuts_to_top_k_then_drops_low_scores(make_store):
    store = await placed_store(make_store)
    scores = {c.id: c.score for c in await store.query("north", top_k=4)}
    cases = [(2, 0.0, {"size": 4}, ["id-a", "id-b"]),
             (4, scores["id-b"], None, ["id-a", "id-b"]),  # a score equal to the bound stays
             (4, 0.8, None, ["id-a"]),
             (1, 0.9, {"size": 10}, ["id-a"])]
    for top_k, bound, params, expected in cases:
        chunks = await store.query_by_vector(angle(0), top_k=top_k, min_similarity=bound, retrieval_params=params)
        assert [c.id for c in chunks] == expected, (top_k, bound)
        assert all(c.score == scores[c.id] for c in chunks)


async def test_query_hands_on_custom_query_and_doc_builder(make_store):
    from langchain_core.documents import Document

    store = await placed_store(make_store)
    seen = []

    def only_kind_y(body, text):
        seen.append(text)
        body["knn"]["filter"] = [{"term": {"metadata.kind.keyword": "y"}}]
        return body

    def builder(hit):
        return Document(id="built-" + hit["_id"], page_content=hit["_source"]["text"].upper(), metadata={})

    [chunk] = await store.query("north", retrieval_params={"custom_query": only_kind_y, "doc_builder": builder})
    assert (chunk.id, chunk.content, seen) == ("built-id-d", "D", ["north"])


async def test_query_by_field_takes_raw_dsl_match_all_and_limit(make_store):
    store = await placed_store(make_store)
    cases = [({"filter": {"term": {"metadata.kind.keyword": "y"}}}, None, ["id-d"]),
             ({}, None, ["id-a", "id-b", "id-c", "id-d"]),
             ({}, 2, 2),
             ({"size": 1}, 3, 1),
             ({"filters": {"range": {"metadata.n": {"gte": 2}}}}, 0, ["id-c", "id-d"])]
    for params, limit, expected in cases:
        chunks = await store.query_by_field(params, limit=limit, sort=[{"metadata.n": "asc"}])
        if isinstance(expected, int):
            assert len(chunks) == expected
        else:
            assert [c.id for c in chunks] == expected
        assert all(c.score is None for c in chunks)
    first = (await store.query_by_field({}, sort=[{"metadata.n": "asc"}]))[0]
    assert (first.content, first.metadata) == ("a", {"kind": "x", "n": 0})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'size'"):
        await store.query_by_field({}, size=3)


async def test_field_query_reads_the_stores_own_fields_and_fills_gaps(make_store, elasticsearch_client):
    store = await make_store(query_field="body")
    index = store.index_name
    await elasticsearch_client.index(index=index, id="1", document={"body": "one", "metadata": {"m": 1}}, refresh=True)
    await elasticsearch_client.index(index=index, id="2", document={"other": "x"}, refresh=True)
    chunks = sorted(await store.query_by_field({}), key=lambda c: c.id)
    assert [(c.id, c.content, c.metadata) for c in chunks] == [("1", "one", {"m": 1}), ("2", "", {})]


async def test_writes_deletes_by_id_and_size(make_store):
    store = await make_store(placed(a=0, b=90))
    ids = await store.add_chunks(Chunk(id="one", content="a"))
    assert ids == ["one"]
    fresh = await store.add_chunks([Chunk(content="b")])
    assert len(fresh) == 1 and uuid.UUID(fresh[0]).version == 4
    added = await store.add_embeddings([("c", angle(45))], metadatas=[{"m": 1}], ids=["three"])
    assert added == ["three"]
    await refreshed(store)
    assert await store.get_size() == 3
    await store.delete_chunks_by_ids("one")
    await store.delete_chunks_by_ids([fresh[0], "three"])
    await refreshed(store)
    assert await store.get_size() == 0


async def test_size_of_a_missing_index_is_the_engines_error(make_store):
    from elasticsearch import NotFoundError

    store = await make_store()
    with pytest.raises(NotFoundError):
        await store.get_size()


async def test_query_by_id_is_not_offered(loose_client):
    store = ElasticsearchVectorDataStore("idx", connection=loose_client)
    with pytest.raises(NotImplementedError) as raised:
        await store.query_by_id(["x"])
    assert str(raised.value) == ""


# --- delete by query (request level; the test node has no delete-by-query) ---------------------------------

QUERY = {"terms": {"text": ["k1", "k2"]}}


@pytest.mark.parametrize("query, options", [(QUERY, {}), ({"match_all": {}}, {"refresh": True})])
async def test_delete_chunks_sends_the_query_as_is(query, options):
    requests = await recorded(lambda c: ElasticsearchVectorDataStore("vorn-recorded", connection=c),
                              lambda store: store.delete_chunks(query, **options))
    (method, path, params, body), = requests
    assert (method, path, body) == ("POST", "/vorn-recorded/_delete_by_query", {"query": query})
    assert params == ("refresh=true" if options else "")


async def test_delete_chunks_refuses_a_repeated_body(loose_client):
    store = ElasticsearchVectorDataStore("idx", connection=loose_client)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'body'"):
        await store.delete_chunks(QUERY, body={})


async def test_the_delete_chunks_body_deletes_exactly_its_matches_on_opensearch(opensearch_client):
    from engines.search_support import own_index_name

    requests = await recorded(lambda c: ElasticsearchVectorDataStore("vorn-recorded", connection=c),
                              lambda store: store.delete_chunks(QUERY))
    body = requests[0][3]
    index = own_index_name("delete-chunks")
    try:
        for i, text in enumerate(["k1", "k2", "k3"]):
            await opensearch_client.index(index=index, id=str(i), body={"text": text, "metadata": {}})
        await opensearch_client.indices.refresh(index=index)
        await opensearch_client.delete_by_query(index=index, body=body, refresh=True)
        left = await opensearch_client.search(index=index, body={"query": {"match_all": {}}})
        assert [h["_source"]["text"] for h in left["hits"]["hits"]] == ["k3"]
    finally:
        await opensearch_client.indices.delete(index=index, ignore_unavailable=True)
