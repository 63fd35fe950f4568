"""The Elasticsearch node of scripts/engines/elasticsearch: what the search back ends rely on.

This node has no Painless and no update- or delete-by-query (their modules are
not published as jars; see docs/engines.md and the "missing" list in its
connection facts); those paths of the shared search core run on OpenSearch.
"""

import pytest

pytestmark = pytest.mark.engine("elasticsearch")

DOCS = [
    {"_id": "1", "title": "red apple pie", "kind": "food", "emb": [1.0, 0.0, 0.0]},
    {"_id": "2", "title": "green apple tree", "kind": "plant", "emb": [0.9, 0.1, 0.0]},
    {"_id": "3", "title": "blue whale song", "kind": "animal", "emb": [0.0, 0.0, 1.0]},
]


@pytest.fixture
async def own_index(elasticsearch_client):
    """own_index(name) -> an index name of this test alone (runs share the node),
    deleted afterwards."""
    from .search_support import own_index_names

    async with own_index_names(elasticsearch_client) as name:
        yield name


async def _load(client, index, **create):
    from elasticsearch.helpers import async_bulk

    from .search_support import bulk_load

    await client.indices.create(index=index, **create)
    await bulk_load(async_bulk, client, index, DOCS)


async def test_node_identifies_itself(elasticsearch_client):
    info = await elasticsearch_client.info()
    assert info["version"]["number"].startswith("8.")
    # The client refuses any response without this header.
    assert info.meta.headers["x-elastic-product"] == "Elasticsearch"


async def test_dense_vector_knn_search(elasticsearch_client, own_index):
    knn_index = own_index("smoke-knn")
    await _load(elasticsearch_client, knn_index, settings={"number_of_replicas": 0}, mappings={"properties": {
        "emb": {"type": "dense_vector", "dims": 3, "index": True, "similarity": "cosine"},
        "kind": {"type": "keyword"},
    }})
    knn = {"field": "emb", "query_vector": [1.0, 0.05, 0.0], "k": 2, "num_candidates": 10}
    hits = (await elasticsearch_client.search(index=knn_index, knn=knn))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["1", "2"]
    hits = (await elasticsearch_client.search(
        index=knn_index, knn={**knn, "filter": {"term": {"kind": "plant"}}}))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["2"]
    # A boolean query next to the k-NN clause: scores add up, as hybrid search needs.
    hits = (await elasticsearch_client.search(
        index=knn_index, knn={**knn, "boost": 0.5},
        query={"match": {"title": {"query": "whale", "boost": 0.5}}}, size=3))["hits"]["hits"]
    assert {h["_id"] for h in hits} == {"1", "2", "3"}


async def test_completion_suggester_and_shingle_analyzer(elasticsearch_client, own_index):
    text_index = own_index("smoke-text")
    await _load(elasticsearch_client, text_index, settings={"number_of_replicas": 0, "analysis": {
        "filter": {"pairs": {"type": "shingle", "min_shingle_size": 2, "max_shingle_size": 2}},
        "analyzer": {"shingled": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "pairs"]}},
    }}, mappings={"properties": {
        "title": {"type": "text", "fields": {
            "shingles": {"type": "text", "analyzer": "shingled"},
            "suggest": {"type": "completion"},
        }},
    }})
    tokens = await elasticsearch_client.indices.analyze(index=text_index, analyzer="shingled", text="Green Apple Tree")
    assert [t["token"] for t in tokens["tokens"] if t["type"] == "shingle"] == ["green apple", "apple tree"]

    hits = (await elasticsearch_client.search(
        index=text_index, query={"match_phrase": {"title.shingles": "apple pie"}}))["hits"]["hits"]
    assert [h["_id"] for h in hits] == ["1"]

    suggest = await elasticsearch_client.search(
        index=text_index, suggest={"s": {"prefix": "gre", "completion": {"field": "title.suggest"}}})
    assert [o["text"] for o in suggest["suggest"]["s"][0]["options"]] == ["green apple tree"]


async def test_document_update_delete_and_count(elasticsearch_client, own_index):
    docs_index = own_index("smoke-docs")
    await _load(elasticsearch_client, docs_index, settings={"number_of_replicas": 0})
    await elasticsearch_client.update(index=docs_index, id="1", doc={"kind": "dessert"}, refresh=True)
    await elasticsearch_client.delete(index=docs_index, id="3", refresh=True)
    assert (await elasticsearch_client.count(index=docs_index))["count"] == 2
    count = await elasticsearch_client.count(index=docs_index, query={"term": {"kind.keyword": "dessert"}})
    assert count["count"] == 1
