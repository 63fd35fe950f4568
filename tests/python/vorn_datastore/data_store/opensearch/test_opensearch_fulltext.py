"""The OpenSearch full-text capability's writes on the node of
scripts/engines/opensearch, which has scripting, update- and delete-by-query
and the common analysis module: updates (content, nested metadata, conflicts
retried, failures reported), deletes, clear, autosuggest over edge n-grams and
search-as-you-type fields, and the cache over the store. The reads the two
engines share run in search_stores/."""

import asyncio
import uuid

import pytest

from engines.http_support import elastic_node_answers, elastic_recorder
from engines.search_support import OWN_INDEX_PREFIX
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.data_store.opensearch import OpenSearchDataStore
from vorn_datastore.data_store.opensearch.fulltext import SupportedQueryMethods as S

pytestmark = pytest.mark.engine("opensearch")

SETTINGS = {
    "number_of_replicas": 0,
    "analysis": {
        "filter": {"grams": {"type": "edge_ngram", "min_gram": 2, "max_gram": 10}},
        "analyzer": {
            "prefixes": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "asciifolding", "grams"]},
            "plain": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "asciifolding"]},
        },
    },
}
MAPPINGS = {"properties": {
    "text": {"type": "text", "analyzer": "english"},
    "metadata": {"properties": {
        "title": {"type": "text", "analyzer": "prefixes", "search_analyzer": "plain",
                  "fields": {"keyword": {"type": "keyword"}}},
        "name": {"type": "search_as_you_type"},
        "rank": {"type": "long"},
    }},
}}


def documents(n):
    return [Chunk(id=f"d{i:02d}", content=f"document number {i}",
                  metadata={"rank": i, "kind": "ab"[i % 2], "nested": {"level": 0}}) for i in range(n)]


@pytest.fixture
async def fulltext(opensearch_client):
    store = OpenSearchDataStore(f"{OWN_INDEX_PREFIX}ft-{uuid.uuid4().hex[:12]}", client=opensearch_client)
    await opensearch_client.indices.create(index=store.index_name, body={"settings": SETTINGS, "mappings": MAPPINGS})
    try:
        yield store.with_fulltext().fulltext
    finally:
        await opensearch_client.indices.delete(index=store.index_name, ignore_unavailable=True)


async def stored(fulltext):
    found = await fulltext.retrieve(options=QueryOptions(limit=1000))
    return {c.id: c for c in found}


async def test_update_of_content_and_nested_metadata(fulltext):
    await fulltext.create(documents(4))
    await fulltext.update({"content": "rewritten", "metadata": {"nested": {"level": 2}, "tags": ["x"]}},
                          filters=F.eq("metadata.kind", "a"))
    after = await stored(fulltext)
    changed = {k for k, c in after.items() if c.content == "rewritten"}
    assert changed == {"d00", "d02"}
    assert after["d02"].metadata == {"rank": 2, "kind": "a", "nested": {"level": 2}, "tags": ["x"]}
    assert after["d01"].metadata == {"rank": 1, "kind": "b", "nested": {"level": 0}}
    # without a filter every document changes
    await fulltext.update({"metadata": {"seen": True}})
    assert all(c.metadata["seen"] is True for c in (await stored(fulltext)).values())


@pytest.mark.parametrize("values", [{"metadata": {"bad key": 1}}, {"metadata": {"a-b": 1}}, {"metadata.": 1}])
async def test_an_invalid_path_is_refused_before_any_request(fulltext, values):
    await fulltext.create(documents(2))
    with pytest.raises(ValueError, match="^Invalid field path: "):
        await fulltext.update(values, filters=F.eq("id", "d00"))
    assert {c.metadata.get("bad key") for c in (await stored(fulltext)).values()} == {None}


async def test_a_conflict_from_a_concurrent_write_is_retried(fulltext):
    from opensearchpy._async.helpers.update_by_query import AsyncUpdateByQuery

    attempts = []

    class Counting(AsyncUpdateByQuery):
        async def execute(self, *args, **kwargs):
            attempts.append(1)
            return await super().execute(*args, **kwargs)

    _, match_all, conflict = fulltext._get_update_classes()
    fulltext._get_update_classes = lambda: (Counting, match_all, conflict)
    await fulltext.create(documents(6))

    async def write_meanwhile():
        # the update runs one document per batch: this write lands after its snapshot
        for _ in range(300):
            tasks = await fulltext.client.tasks.list(actions="*byquery")
            if any(node["tasks"] for node in tasks["nodes"].values()):
                break
            await asyncio.sleep(0.01)
        await fulltext.client.index(index=fulltext.index_name, id="d05",
                                    body={"text": "meanwhile", "metadata": {"rank": 5}}, refresh=True)

    writer = asyncio.create_task(write_meanwhile())
    await fulltext.update({"metadata": {"seen": 1}}, scroll_size=1, requests_per_second=4)
    await writer
    assert len(attempts) >= 2
    after = await stored(fulltext)
    assert all(c.metadata["seen"] == 1 for c in after.values()) and after["d05"].content == "meanwhile"


async def test_a_reported_update_failure_raises():
    # This node answers a mapping failure with HTTP 400; a node that reports
    # failures inside a 200 answer is played by the recorder.
    failed = {"took": 1, "timed_out": False, "total": 2, "updated": 1,
              "failures": [{"index": "i", "id": "d1", "cause": {"type": "mapper_parsing_exception",
                                                              "reason": "failed to parse [metadata.rank]"}}]}

    with elastic_recorder(elastic_node_answers("i", update_by_query=failed)) as (url, seen):
        store = OpenSearchDataStore("i", url=url).with_fulltext()
        with pytest.raises(RuntimeError, match=r"failed for 1 document\(s\); first reason: failed to parse"):
            await store.fulltext.update({"metadata": {"rank": "x"}}, filters=F.eq("id", "d1"))
        await store.close()
    assert [path for _, path, _, _ in seen] == ["/i/_update_by_query", "/i/_refresh"]


async def test_an_update_the_node_refuses_raises(fulltext):
    from opensearchpy.exceptions import RequestError

    await fulltext.create(documents(2))
    with pytest.raises(RequestError):
        await fulltext.update({"metadata": {"rank": "not a number"}}, filters=F.eq("id", "d01"))


async def test_deletes(fulltext):
    await fulltext.create(documents(25))
    await fulltext.delete(filters=F.lt("metadata.rank", 3))
    assert len(await stored(fulltext)) == 22
    # the first N of the order among the matches, exactly
    by_rank = [OrderSpec(field="metadata.rank", direction="desc")]
    await fulltext.delete(filters=F.eq("metadata.kind", "a"), options=QueryOptions(limit=2, order=by_rank))
    assert set(await stored(fulltext)).isdisjoint({"d24", "d22"}) and "d20" in await stored(fulltext)
    # options without a limit: every match, beyond the engine's first page of ten
    assert await fulltext.get_size() == 20
    await fulltext.delete(filters=F.gte("metadata.rank", 0), options=QueryOptions(order=by_rank))
    assert await fulltext.get_size() == 0


async def test_delete_by_id_clear_and_no_ops(fulltext):
    await fulltext.create(documents(5))
    assert await fulltext.delete() is None
    assert await fulltext.delete(filters=F.QueryFilter(filters=[])) is None
    await fulltext.delete_by_id("d00")
    await fulltext.delete_by_id(["d01", "d02"])
    await fulltext.client.indices.refresh(index=fulltext.index_name)  # deletes by id request no refresh
    assert sorted(await stored(fulltext)) == ["d03", "d04"]
    answer = await fulltext.delete(filters=F.eq("id", "d03"))
    assert answer["deleted"] == 1
    await fulltext.clear()
    assert await fulltext.get_size() == 0
    assert await fulltext.client.indices.exists(index=fulltext.index_name)


async def test_delete_by_id_request_parameters_and_the_engine_forms_of_the_hooks(fulltext):
    await fulltext.create(documents(3))
    # further named arguments are the request's parameters: refreshed, the delete shows at once
    await fulltext.delete_by_id(["d00", "d01"], refresh=True)
    assert sorted(await stored(fulltext)) == ["d02"]
    # by-field retrieval accepts (and ignores) further named arguments, from _retrieve too
    assert [c.id for c in await fulltext._retrieve_by_field(None, None, unused=1)] == ["d02"]
    assert [c.id for c in await fulltext._retrieve(strategy=S.BY_FIELD, unused=1)] == ["d02"]
    # the fuzzy hook keeps the base's defaults
    assert [c.id for c in await fulltext._retrieve_fuzzy("documnt")] == ["d02"]


async def test_a_keyword_the_operation_sets_itself_raises(fulltext):
    for operation in (lambda: fulltext.create([Chunk(id="x", content="x")], refresh=False),
                      lambda: fulltext.create([Chunk(id="x", content="x")], body=[]),
                      lambda: fulltext.delete(filters=F.eq("id", "x"), body={})):
        with pytest.raises(TypeError, match="got multiple values for keyword argument"):
            await operation()


async def test_autosuggest_over_edge_ngrams_and_search_as_you_type(fulltext):
    titles = ["Café au lait", "Cafeteria menu", "Camera guide", "Canal boats"]
    await fulltext.create([Chunk(id=f"t{i}", content=t, metadata={"title": t, "name": t, "kind": "ab"[i % 2]})
                           for i, t in enumerate(titles)])
    # asciifolding: "cafe" finds "Café"; edge n-grams give the prefixes
    assert sorted(await fulltext.retrieve(S.AUTOSUGGEST, query="cafe", search_fields=["metadata.title"],
                                          autocomplete_field="metadata.title.keyword")) == ["Cafeteria menu",
                                                                                            "Café au lait"]
    sayt = ["metadata.name", "metadata.name._2gram", "metadata.name._3gram"]
    assert sorted(await fulltext.retrieve(S.AUTOSUGGEST, query="cam", search_fields=sayt,
                                          autocomplete_field="metadata.title.keyword")) == ["Camera guide"]
    assert await fulltext.retrieve(S.AUTOSUGGEST, query="ca", search_fields=["metadata.title"], min_length=2,
                                   autocomplete_field="metadata.title.keyword",
                                   filters=F.eq("metadata.kind", "b")) in (["Cafeteria menu", "Canal boats"],
                                                                           ["Canal boats", "Cafeteria menu"])


async def test_the_cache_over_the_store_counts_hits_on_the_stored_entry(opensearch_client):
    from vorn_datastore.cache.cache import Cache

    store = OpenSearchDataStore(f"{OWN_INDEX_PREFIX}cache-{uuid.uuid4().hex[:12]}", client=opensearch_client)
    try:
        cache = Cache(store.with_fulltext())
        await cache.store("question", "answer")
        for _ in range(2):
            assert await cache.retrieve("question") == "answer"
        [entry] = await store.fulltext.retrieve()
        assert entry.metadata["access_count"] == 2
    finally:
        await opensearch_client.indices.delete(index=store.index_name, ignore_unavailable=True)
