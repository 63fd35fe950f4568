"""The shared core on the Elasticsearch node: owned and adopted clients, counts,
guarded searches, the index helpers and the relevance-scored kNN search over
a LangChain store."""

import logging
import uuid

import pytest

from engines.search_support import OWN_INDEX_PREFIX

from engines.support import engine_info
from vorn_datastore.data_store._elastic_core.client_factory import EngineType, create_client
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store._elastic_core.index_manager import create_index_if_not_exists, delete_index_if_exists

pytestmark = pytest.mark.engine("elasticsearch")


def index_name():
    return f"{OWN_INDEX_PREFIX}core-{uuid.uuid4().hex[:12]}"


@pytest.fixture
async def index(elasticsearch_client):
    name = index_name()
    await elasticsearch_client.indices.create(index=name, settings={"number_of_replicas": 0})
    body = []
    for i in range(5):
        body += [{"index": {"_index": name, "_id": f"d{i}"}}, {"text": f"t {i}", "metadata": {"rank": i}}]
    await elasticsearch_client.bulk(operations=body, refresh=True)
    try:
        yield name
    finally:
        await elasticsearch_client.indices.delete(index=name, ignore_unavailable=True)


async def test_owned_and_adopted_clients(elasticsearch_client):
    info = engine_info("elasticsearch")
    owned = create_client(EngineType.ELASTICSEARCH, url=info["url"])
    try:
        assert await owned.ping()
    finally:
        await owned.close()
    adopted = create_client("elasticsearch", client=elasticsearch_client, url="http://unused:1", api_key="k")
    assert adopted is elasticsearch_client


async def test_counts(elasticsearch_client, index):
    core = ElasticLikeCore(index_name=index, client=elasticsearch_client)
    assert await core.check_index_exists()
    assert await core.get_index_count() == 5
    assert await core.get_index_count_with_filters() == 5
    assert await core.get_index_count_with_filters({}) == 5
    assert await core.get_index_count_with_filters({"range": {"metadata.rank": {"gte": 3}}}) == 2
    assert not await ElasticLikeCore(index + "-none", elasticsearch_client).check_index_exists()


async def test_safe_execute(elasticsearch_client, index, caplog):
    from elasticsearch import ApiError
    from elasticsearch.dsl import AsyncSearch

    core = ElasticLikeCore(index, elasticsearch_client)
    response = await core.safe_execute(AsyncSearch(using=elasticsearch_client, index=index)[:2])
    assert len(response.hits) == 2
    # A missing index answers empty ...
    with caplog.at_level(logging.ERROR):
        assert await core.safe_execute(AsyncSearch(using=elasticsearch_client, index=index + "-none")) is None
    assert caplog.records[-1].getMessage().startswith("Error during DSL search: ")
    # ... a refused query is raised, not answered as no hits.
    with pytest.raises(ApiError) as info:
        await core.safe_execute(AsyncSearch(using=elasticsearch_client, index=index)[10000:10010])
    assert "result window is too large" in str(info.value).lower()
    # errors that are not the engine's pass unchanged
    class Broken:
        async def execute(self):
            raise KeyError("x")

    with pytest.raises(KeyError):
        await core.safe_execute(Broken())


async def test_index_helpers(elasticsearch_client):
    name = index_name()
    mapping = {"properties": {"text": {"type": "text"}, "n": {"type": "integer"}}}
    try:
        await create_index_if_not_exists(elasticsearch_client, name, mapping, {"number_of_replicas": 0})
        got = await elasticsearch_client.indices.get(index=name)
        assert got[name]["mappings"] == mapping
        assert got[name]["settings"]["index"]["number_of_replicas"] == "0"
        # present: nothing is sent beyond the check, the mapping is not compared
        await create_index_if_not_exists(elasticsearch_client, name, {"properties": {"x": {"type": "keyword"}}})
        assert (await elasticsearch_client.indices.get(index=name))[name]["mappings"] == mapping
        await delete_index_if_exists(elasticsearch_client, name)
        assert not await elasticsearch_client.indices.exists(index=name)
        await delete_index_if_exists(elasticsearch_client, name)
        with pytest.raises(RuntimeError, match="^Failed to create index 'Bad Name': ") as info:
            await create_index_if_not_exists(elasticsearch_client, "Bad Name")
        assert info.value.__cause__ is not None
    finally:
        await elasticsearch_client.indices.delete(index=name, ignore_unavailable=True)


class Embeddings:
    """Fixed two-dimensional embeddings for the LangChain store."""

    VECTORS = {"north": [0.0, 1.0], "east": [1.0, 0.0], "north-east": [0.7, 0.7]}

    def embed_documents(self, texts):
        return [self.VECTORS[t] for t in texts]

    def embed_query(self, text):
        return self.VECTORS.get(text, [0.5, 0.5])

    async def aembed_documents(self, texts):
        return self.embed_documents(texts)

    async def aembed_query(self, text):
        return self.embed_query(text)


async def test_relevance_scored_knn_search_returns_stored_ids_and_raw_scores(elasticsearch_client):
    pytest.importorskip("langchain_elasticsearch")
    from langchain_elasticsearch import AsyncElasticsearchStore
    from langchain_elasticsearch.vectorstores import AsyncDenseVectorStrategy

    from vorn_datastore.data_store._elastic_core.search import asimilarity_search_with_relevance_scores

    name = index_name()
    store = AsyncElasticsearchStore(name, client=elasticsearch_client, embedding=Embeddings(),
                                    strategy=AsyncDenseVectorStrategy())
    try:
        await store.aadd_texts(["north", "east", "north-east"], metadatas=[{"n": 1}, {"n": 2}, {}],
                               ids=["id-n", "id-e", "id-ne"], refresh_indices=True)
        pairs = await asimilarity_search_with_relevance_scores(store, k=2, num_candidates=10, query_vector=(0.1, 1.0))
        raw = await elasticsearch_client.search(index=name, knn={
            "field": "vector", "query_vector": [0.1, 1.0], "k": 2, "num_candidates": 10})
        expected = [(h["_id"], h["_score"]) for h in raw["hits"]["hits"]]
        assert [(doc.id, score) for doc, score in pairs] == expected
        assert [doc.id for doc, _ in pairs] == ["id-n", "id-ne"]
        assert [(doc.page_content, doc.metadata) for doc, _ in pairs] == [("north", {"n": 1}), ("north-east", {})]

        hybrid = AsyncElasticsearchStore(name, client=elasticsearch_client, embedding=Embeddings(),
                                         strategy=AsyncDenseVectorStrategy(hybrid=True))
        with pytest.raises(ValueError, match="^scores are currently not supported in hybrid mode.$"):
            await asimilarity_search_with_relevance_scores(hybrid, k=1, num_candidates=10, query_vector=[1.0, 0.0])
    finally:
        await elasticsearch_client.indices.delete(index=name, ignore_unavailable=True)


def test_hits_to_documents():
    pytest.importorskip("langchain_core")
    from vorn_datastore.data_store._elastic_core.search import _hits_to_docs_scores

    hits = [{"_id": "a", "_score": 2.5, "_source": {"text": "x", "metadata": {"k": 1}}},
            {"_id": "b", "_score": 1.0, "_source": {}}, {"_id": "c", "_score": 0.5, "_source": {}}]
    pairs = _hits_to_docs_scores(hits, "text")
    assert [(d.id, d.page_content, d.metadata, s) for d, s in pairs] == [
        ("a", "x", {"k": 1}, 2.5), ("b", "", {}, 1.0), ("c", "", {}, 0.5)]
    assert pairs[1][0].metadata is not pairs[2][0].metadata
    assert _hits_to_docs_scores(hits[:1], "text", lambda h: h["_id"]) == [("a", 2.5)]
    assert _hits_to_docs_scores([], "text") == []
    with pytest.raises(KeyError):
        _hits_to_docs_scores([{"_id": "x", "_source": {}}], "text")
