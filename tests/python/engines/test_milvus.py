"""The Milvus engine answers what the Milvus back end needs through
`AsyncMilvusClient`: a BM25 function feeding a sparse field, HNSW and IVF_FLAT
dense indexes, JSON-field filters, hybrid search with a weighted ranker,
partial upserts, deletes by filter, and token authentication.

The engine is milvus-lite; where it differs from a Milvus server the
difference is recorded below as a strict expected failure (see
docs/engines.md), so that a release that closes the gap shows up."""

import pytest

from engines.support import client_library

pytestmark = pytest.mark.engine("milvus")

ROWS = [
    {"id": "a", "content": "the quick brown fox jumps over the fence",
     "metadata": {"tags": ["news", "tech"], "score": 3, "author": {"name": "Ann"}},
     "hnsw": [1.0, 0.0, 0.0, 0.0], "ivf": [1.0, 0.0, 0.0, 0.0]},
    {"id": "b", "content": "lazy dogs sleep all day long",
     "metadata": {"tags": ["sport"], "score": 7, "author": {"name": "Bo"}},
     "hnsw": [0.0, 1.0, 0.0, 0.0], "ivf": [0.0, 1.0, 0.0, 0.0]},
    {"id": "c", "content": "a fox and a dog became friends",
     "metadata": {"tags": ["news"], "score": 5, "author": {"name": "Cy"}},
     "hnsw": [0.9, 0.1, 0.0, 0.0], "ivf": [0.9, 0.1, 0.0, 0.0]},
]


def _pymilvus():
    return client_library("milvus", "pymilvus", "pymilvus==3.0.4")


async def _create_collection(client, milvus_info, name):
    """content (analysed) -> BM25 function -> content_sparse_vector, a JSON
    metadata field, and two dense fields under HNSW and IVF_FLAT; the indexes
    go through `create_index` as the back end does it."""
    pymilvus = _pymilvus()
    DataType = pymilvus.DataType
    schema = client.create_schema()
    schema.add_field(field_name="id", datatype=DataType.VARCHAR, is_primary=True, auto_id=False, max_length=100)
    schema.add_field(field_name="content", datatype=DataType.VARCHAR, max_length=65535, enable_analyzer=True)
    schema.add_field(field_name="metadata", datatype=DataType.JSON)
    schema.add_field(field_name="content_sparse_vector", datatype=DataType.SPARSE_FLOAT_VECTOR)
    schema.add_function(pymilvus.Function(
        name="content_bm25", function_type=pymilvus.FunctionType.BM25,
        input_field_names="content", output_field_names="content_sparse_vector"))
    schema.add_field(field_name="hnsw", datatype=DataType.FLOAT_VECTOR, dim=4)
    schema.add_field(field_name="ivf", datatype=DataType.FLOAT_VECTOR, dim=4)
    await client.create_collection(collection_name=name, schema=schema)
    sync_client = pymilvus.MilvusClient(uri=milvus_info["uri"], token=milvus_info["token"])
    try:
        index_params = sync_client.prepare_index_params()
    finally:
        sync_client.close()
    index_params.add_index(field_name="content_sparse_vector", index_type="SPARSE_INVERTED_INDEX", metric_type="BM25")
    index_params.add_index(field_name="hnsw", index_type="HNSW", metric_type="COSINE",
                           params={"M": 16, "efConstruction": 100})
    index_params.add_index(field_name="ivf", index_type="IVF_FLAT", metric_type="L2", params={"nlist": 128})
    await client.create_index(collection_name=name, index_params=index_params)
    await client.load_collection(collection_name=name)


async def _ids(client, name, expr):
    rows = await client.query(collection_name=name, filter=expr, output_fields=["id"])
    return sorted(row["id"] for row in rows)


async def test_schema_indexes_and_json_filters(milvus_client, milvus_info, milvus_collection_name):
    name = milvus_collection_name
    await _create_collection(milvus_client, milvus_info, name)
    assert sorted(await milvus_client.list_indexes(collection_name=name)) == ["content_sparse_vector", "hnsw", "ivf"]
    described = await milvus_client.describe_collection(collection_name=name)
    content = next(f for f in described["fields"] if f["name"] == "content")
    assert content["params"].get("enable_analyzer") in (True, "true")
    assert [f["name"] for f in described["functions"]] == ["content_bm25"]

    await milvus_client.insert(collection_name=name, data=ROWS)
    assert (await milvus_client.get_collection_stats(collection_name=name))["row_count"] == 3
    cases = {
        'metadata["score"] >= 5': ["b", "c"],
        'metadata["author"]["name"] == "Ann"': ["a"],
        'json_contains(metadata["tags"], "news")': ["a", "c"],
        'json_contains(metadata["tags"], "news") and metadata["score"] > 4': ["c"],
        'not (metadata["score"] < 5) or content like "%fence%"': ["a", "b", "c"],
        'content like "%fox%"': ["a", "c"],
        'exists metadata["author"]': ["a", "b", "c"],
        'id in ["a", "b"]': ["a", "b"],
    }
    found = {expr: await _ids(milvus_client, name, expr) for expr in cases}
    assert found == cases
    page = await milvus_client.query(collection_name=name, filter='id != ""', output_fields=["id"], limit=2, offset=1)
    assert len(page) == 2


async def test_searches_partial_upsert_and_delete(milvus_client, milvus_info, milvus_collection_name):
    pymilvus = _pymilvus()
    name = milvus_collection_name
    await _create_collection(milvus_client, milvus_info, name)
    await milvus_client.insert(collection_name=name, data=ROWS)

    async def search(field, query, metric, **kw):
        hits = await milvus_client.search(collection_name=name, data=[query], anns_field=field,
                                          search_params={"metric_type": metric}, limit=3,
                                          output_fields=["id"], **kw)
        return [hit["id"] for hit in hits[0]]

    assert sorted(await search("content_sparse_vector", "fox", "BM25")) == ["a", "c"]
    assert await search("hnsw", [1.0, 0.05, 0.0, 0.0], "COSINE") == ["a", "c", "b"]
    assert await search("ivf", [1.0, 0.05, 0.0, 0.0], "L2",
                        filter='json_contains(metadata["tags"], "news")') == ["a", "c"]

    # Hybrid: BM25 on "dogs" finds only b; the dense branch prefers a. The
    # heavier dense weight puts a first, b (matched by both) still ranks.
    requests = [
        pymilvus.AnnSearchRequest(data=["dogs"], anns_field="content_sparse_vector",
                                  param={"metric_type": "BM25"}, limit=3, expr='metadata["score"] > 0'),
        pymilvus.AnnSearchRequest(data=[[1.0, 0.0, 0.0, 0.0]], anns_field="hnsw",
                                  param={"metric_type": "COSINE"}, limit=3, expr='metadata["score"] > 0'),
    ]
    hits = await milvus_client.hybrid_search(collection_name=name, reqs=requests,
                                             ranker=pymilvus.WeightedRanker(0.25, 0.75),
                                             limit=3, output_fields=["id", "content"])
    assert [hit["id"] for hit in hits[0]][0] == "a"
    assert {hit["id"] for hit in hits[0]} == {"a", "b", "c"}
    assert all("content" in hit["entity"] for hit in hits[0])

    # Partial upsert: only the fields sent change; BM25 follows new text.
    await milvus_client.upsert(collection_name=name, partial_update=True,
                               data=[{"id": "b", "metadata": {"tags": ["sport"], "score": 1}}])
    await milvus_client.upsert(collection_name=name, partial_update=True,
                               data=[{"id": "c", "content": "zebra crossing"}])
    rows = {row["id"]: row for row in await milvus_client.query(
        collection_name=name, filter='id in ["b", "c"]', output_fields=["id", "content", "metadata", "hnsw"])}
    assert rows["b"]["content"] == ROWS[1]["content"]
    assert rows["b"]["metadata"] == {"tags": ["sport"], "score": 1}
    assert rows["b"]["hnsw"] == pytest.approx(ROWS[1]["hnsw"])
    assert rows["c"]["metadata"] == ROWS[2]["metadata"]
    assert await search("content_sparse_vector", "zebra", "BM25") == ["c"]
    assert await search("content_sparse_vector", "fox", "BM25") == ["a"]

    await milvus_client.delete(collection_name=name, filter='metadata["score"] < 2')
    assert await _ids(milvus_client, name, 'id != ""') == ["a", "c"]
    await milvus_client.delete(collection_name=name, ids=["a"])
    assert await _ids(milvus_client, name, 'id != ""') == ["c"]


async def test_token_is_required(milvus_info, milvus_client):
    pymilvus = _pymilvus()
    intruder = pymilvus.AsyncMilvusClient(uri=milvus_info["uri"], token="root:wrong", timeout=5)
    try:
        with pytest.raises(pymilvus.MilvusException):
            await intruder.list_collections()
    finally:
        await intruder.close()
    assert isinstance(await milvus_client.list_collections(), list)


async def _refused(call):
    """Awaits a call that a Milvus server accepts; an engine refusal becomes an
    assertion failure, so that only the gap itself counts as the expected one."""
    pymilvus = _pymilvus()
    try:
        return await call
    except pymilvus.MilvusException as exc:
        raise AssertionError(f"the engine refused: {exc}") from exc


async def _gap_json_path_in(client, name):
    rows = await _refused(client.query(collection_name=name, output_fields=["id"],
                                       filter='metadata["author"]["name"] in ["Ann", "Cy"]'))
    assert sorted(row["id"] for row in rows) == ["a", "c"]


async def _gap_empty_sparse_vector(client, name):
    # A sparse field without a BM25 function, written empty.
    pymilvus = _pymilvus()
    other = name + "_sparse"
    schema = client.create_schema()
    schema.add_field(field_name="id", datatype=pymilvus.DataType.VARCHAR, is_primary=True, max_length=10)
    schema.add_field(field_name="sparse_vector", datatype=pymilvus.DataType.SPARSE_FLOAT_VECTOR)
    await client.create_collection(collection_name=other, schema=schema)
    await _refused(client.insert(collection_name=other, data=[{"id": "x", "sparse_vector": {}}]))


async def _gap_bm25_score_sign(client, name):
    hits = await client.search(collection_name=name, data=["fox"], anns_field="content_sparse_vector",
                               search_params={"metric_type": "BM25"}, limit=3)
    assert hits[0] and all(hit["distance"] > 0 for hit in hits[0])


@pytest.mark.parametrize("gap", [_gap_json_path_in, _gap_empty_sparse_vector, _gap_bm25_score_sign],
                         ids=["in-on-json-path", "empty-sparse-vector", "positive-bm25-score"])
@pytest.mark.xfail(strict=True, raises=AssertionError,
                   reason="milvus-lite differs from a Milvus server here (docs/engines.md)")
async def test_milvus_lite_gaps(milvus_client, milvus_info, milvus_collection_name, gap):
    await _create_collection(milvus_client, milvus_info, milvus_collection_name)
    await milvus_client.insert(collection_name=milvus_collection_name, data=ROWS)
    await gap(milvus_client, milvus_collection_name)
