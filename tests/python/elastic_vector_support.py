"""What the Elasticsearch and OpenSearch vector and hybrid tests share: index
names of their own, vectors placed at chosen angles, and a recorder run of a
capability whose requests the test node cannot serve."""

import json
import math
import uuid

import pytest

from engines.http_support import elastic_recorder
from engines.search_support import OWN_INDEX_PREFIX


def own_index(kind):
    return f"{OWN_INDEX_PREFIX}{kind}-{uuid.uuid4().hex[:12]}"


def angle(degrees, dimension=2):
    """A unit vector at `degrees` from the first axis, in the plane of the first two axes."""
    vector = [0.0] * dimension
    vector[0], vector[1] = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return vector


def hnsw_vector(dimension, similarity="cosine"):
    """A dense_vector mapping without quantisation, so that rankings are exact."""
    return {"type": "dense_vector", "dims": dimension, "index": True, "similarity": similarity,
            "index_options": {"type": "hnsw"}}


def body_of(raw):
    if not raw:
        return None
    lines = raw.decode().strip().split("\n")
    return json.loads(lines[0]) if len(lines) == 1 else [json.loads(line) for line in lines]


SEARCH_HITS = {"took": 1, "timed_out": False,
               "hits": {"total": {"value": 2, "relation": "eq"}, "max_score": None,
                        "hits": [{"_index": "i", "_id": "c3", "_score": None, "_source": {}},
                                 {"_index": "i", "_id": "c1", "_score": None, "_source": {}}]}}


def node_answers(method, path):
    """Answers as an Elasticsearch node would to the capabilities' requests."""
    if path.endswith("/_update_by_query"):
        return 200, {"took": 1, "timed_out": False, "total": 2, "updated": 2, "failures": []}
    if path.endswith("/_delete_by_query"):
        return 200, {"took": 1, "timed_out": False, "deleted": 2, "failures": []}
    if path.endswith("/_search"):
        return 200, SEARCH_HITS
    if path.endswith("/_bulk"):
        return 200, {"took": 1, "errors": False, "items": []}
    if method == "HEAD":
        return 200, {}
    return 200, {"_shards": {"total": 1, "successful": 1, "failed": 0}}


async def recorded(make_capability, operation, answer=node_answers):
    """Runs `operation(capability)` on a capability whose client talks to a
    loopback recorder; returns the (method, path, query, body) of each request."""
    from elasticsearch import AsyncElasticsearch

    with elastic_recorder(answer) as (url, seen):
        client = AsyncElasticsearch(hosts=[url])
        try:
            await operation(make_capability(client))
        finally:
            await client.close()
    return [(method, path, query, body_of(body)) for method, path, query, body in seen]


@pytest.fixture
async def es_client():
    """An AsyncElasticsearch on the test node. Unlike the shared fixture it
    deletes nothing afterwards: each test removes only the index it made."""
    from elasticsearch import AsyncElasticsearch

    from engines.support import engine_info, unavailable

    info = engine_info("elasticsearch")
    client = AsyncElasticsearch(info["url"])
    try:
        if not await client.ping():
            unavailable("elasticsearch", f"no node answers at {info['url']}")
        yield client
    finally:
        await client.close()


@pytest.fixture
async def os_client():
    """An AsyncOpenSearch on the test node (with its login). Like `es_client`
    it deletes nothing afterwards."""
    from opensearchpy import AsyncOpenSearch

    from engines.support import engine_info, unavailable

    info = engine_info("opensearch")
    auth = (info["user"], info["password"]) if info.get("user") else None
    client = AsyncOpenSearch(hosts=[info["url"]], http_auth=auth, verify_certs=False)
    try:
        if not await client.ping():
            unavailable("opensearch", f"no node answers at {info['url']}")
        yield client
    finally:
        await client.close()


def knn_vector(dimension, space_type="l2"):
    """A knn_vector mapping on the lucene engine (the one this node runs)."""
    return {"type": "knn_vector", "dimension": dimension,
            "method": {"name": "hnsw", "space_type": space_type, "engine": "lucene"}}


async def os_recorded(make_capability, operation, answer=node_answers):
    """As `recorded`, with an OpenSearch client."""
    from opensearchpy import AsyncOpenSearch

    with elastic_recorder(answer) as (url, seen):
        client = AsyncOpenSearch(hosts=[url])
        try:
            await operation(make_capability(client))
        finally:
            await client.close()
    return [(method, path, query, body_of(body)) for method, path, query, body in seen]
