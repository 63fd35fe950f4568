"""The OpenSearch node of scripts/engines/opensearch: what the search back ends rely on."""

import pytest

from .support import engine_info

pytestmark = pytest.mark.engine("opensearch")

DOCS = [
    {"_id": "1", "title": "red apple pie", "kind": "food", "count": 1, "emb": [1.0, 0.0, 0.0]},
    {"_id": "2", "title": "green apple tree", "kind": "plant", "count": 2, "emb": [0.9, 0.1, 0.0]},
    {"_id": "3", "title": "blue whale song", "kind": "animal", "count": 3, "emb": [0.0, 0.0, 1.0]},
]


@pytest.fixture
async def own_index(opensearch_client):
    """own_index(name) -> an index name of this test alone (runs share the node),
    deleted afterwards."""
    from .search_support import own_index_names

    async with own_index_names(opensearch_client) as name:
        yield name


async def _load(client, index, body):
    from opensearchpy.helpers import async_bulk

    from .search_support import bulk_load

    await client.indices.create(index=index, body=body)
    await bulk_load(async_bulk, client, index, DOCS)


async def test_knn_vector_with_the_lucene_engine(opensearch_client, own_index):
    knn_index = own_index("smoke-knn")
    await _load(opensearch_client, knn_index, {
        "settings": {"index": {"knn": True, "number_of_replicas": 0}},
        "mappings": {"properties": {
            "emb": {"type": "knn_vector", "dimension": 3,
                    "method": {"name": "hnsw", "space_type": "cosinesimil", "engine": "lucene"}},
            "kind": {"type": "keyword"},
        }},
    })
    query = {"size": 2, "query": {"knn": {"emb": {"vector": [1.0, 0.05, 0.0], "k": 2}}}}
    hits = (await opensearch_client.search(index=knn_index, body=query))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["1", "2"]
    # The lucene engine filters inside the graph search.
    query["query"]["knn"]["emb"]["filter"] = {"term": {"kind": "plant"}}
    hits = (await opensearch_client.search(index=knn_index, body=query))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["2"]


async def test_painless_update_by_query(opensearch_client, own_index):
    ubq_index = own_index("smoke-ubq")
    await _load(opensearch_client, ubq_index, {"settings": {"number_of_replicas": 0}})
    result = await opensearch_client.update_by_query(
        index=ubq_index, refresh=True, conflicts="proceed",
        body={
            "query": {"range": {"count": {"gte": 2}}},
            "script": {"lang": "painless", "source": "ctx._source.count += params.step; ctx._source.seen = true",
                       "params": {"step": 10}},
        },
    )
    assert result["updated"] == 2 and not result["failures"]
    docs = (await opensearch_client.search(index=ubq_index, body={"sort": [{"count": "asc"}]}))["hits"]["hits"]
    assert [(d["_id"], d["_source"]["count"], d["_source"].get("seen")) for d in docs] == [
        ("1", 1, None), ("2", 12, True), ("3", 13, True)]


async def test_completion_suggester_and_shingle_analyzer(opensearch_client, own_index):
    text_index = own_index("smoke-text")
    await _load(opensearch_client, text_index, {
        "settings": {"number_of_replicas": 0, "analysis": {
            "filter": {"pairs": {"type": "shingle", "min_shingle_size": 2, "max_shingle_size": 2}},
            "analyzer": {"shingled": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "pairs"]}},
        }},
        "mappings": {"properties": {
            "title": {"type": "text", "fields": {
                "shingles": {"type": "text", "analyzer": "shingled"},
                "suggest": {"type": "completion"},
            }},
        }},
    })
    tokens = await opensearch_client.indices.analyze(index=text_index, body={"analyzer": "shingled", "text": "Green Apple Tree"})
    assert [t["token"] for t in tokens["tokens"] if t["type"] == "shingle"] == ["green apple", "apple tree"]

    hits = (await opensearch_client.search(index=text_index, body={
        "query": {"match_phrase": {"title.shingles": "apple pie"}}}))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["1"]

    suggest = await opensearch_client.search(index=text_index, body={
        "suggest": {"s": {"prefix": "gre", "completion": {"field": "title.suggest"}}}})
    assert [o["text"] for o in suggest["suggest"]["s"][0]["options"]] == ["green apple tree"]


async def test_login_is_required(opensearch_client):
    from opensearchpy import AsyncOpenSearch
    from opensearchpy.exceptions import AuthenticationException

    info = engine_info("opensearch")
    assert info["security"] and (await opensearch_client.info())["version"]["number"] == info["version"]
    for auth in (None, (info["user"], "not-the-password")):
        other = AsyncOpenSearch(hosts=[info["url"]], http_auth=auth)
        try:
            with pytest.raises(AuthenticationException):
                await other.info()
        finally:
            await other.close()
