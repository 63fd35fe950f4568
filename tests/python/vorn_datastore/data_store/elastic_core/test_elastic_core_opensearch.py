"""The shared core's write paths on the OpenSearch node, with that client's
classes: scripted updates (field table, conflicts retried), deletes by
filter and by options, and clears."""

import asyncio
import uuid

import pytest

from engines.search_support import OWN_INDEX_PREFIX

from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore
from vorn_datastore.data_store.opensearch.query_translator import OpenSearchQueryTranslator

pytestmark = pytest.mark.engine("opensearch")


def update_classes():
    from opensearchpy._async.helpers.update_by_query import AsyncUpdateByQuery
    from opensearchpy.exceptions import ConflictError
    from opensearchpy.helpers.query import MatchAll

    return AsyncUpdateByQuery, MatchAll, ConflictError


class OpenSearchCore(ElasticLikeCore):
    """The core as an OpenSearch capability builds on it."""

    def __init__(self, index_name, client):
        super().__init__(index_name, client)
        self._query_translator = OpenSearchQueryTranslator()

    def _get_update_classes(self):
        return update_classes()


async def delete_by_query(client, index_name, filters, **kwargs):
    query = OpenSearchQueryTranslator().translate(filters)
    query = query.to_dict() if query is not None else {"match_all": {}}
    return await client.delete_by_query(index=index_name, body={"query": query}, refresh=True, **kwargs)


def create_search(client, index_name, filters):
    from opensearchpy._async.helpers.search import AsyncSearch

    return OpenSearchQueryTranslator().apply_filters_and_options(AsyncSearch(using=client, index=index_name), filters)


async def delete_by_ids(client, index_name, ids, **kwargs):
    body = [{"delete": {"_index": index_name, "_id": i}} for i in ids]
    await client.bulk(body=body, refresh=True)


@pytest.fixture
async def core(opensearch_client):
    index = f"{OWN_INDEX_PREFIX}core-{uuid.uuid4().hex[:12]}"
    await opensearch_client.indices.create(index=index, body={"settings": {"number_of_replicas": 0}})
    try:
        yield OpenSearchCore(index, opensearch_client)
    finally:
        await opensearch_client.indices.delete(index=index, ignore=[404])


async def load(core, n, metadata=lambda i: {}):
    body = []
    for i in range(n):
        body.append({"index": {"_index": core.index_name, "_id": f"d{i:02d}"}})
        body.append({"text": f"text {i}", "other": "kept", "metadata": {"rank": i, "tag": "t", **metadata(i)}})
    await core.client.bulk(body=body, refresh=True)


async def sources(core):
    response = await core.client.search(index=core.index_name, body={"size": 100, "sort": [{"metadata.rank": "asc"}]})
    return {h["_id"]: h["_source"] for h in response["hits"]["hits"]}


UPDATES = [
    ("content", {"content": "new"}, {"text": "new"}),
    ("metadata", {"metadata": {"author": "a", "tags": ["x", "y"]}},
     {"metadata": {"rank": 1, "tag": "t", "author": "a", "tags": ["x", "y"]}}),
    ("both", {"content": "new", "metadata": {"n": 1}}, {"text": "new", "metadata": {"rank": 1, "tag": "t", "n": 1}}),
    ("nested", {"metadata": {"info": {"lang": "en"}}}, {"metadata": {"rank": 1, "tag": "t", "info": {"lang": "en"}}}),
]


@pytest.mark.parametrize("name,values,changed", UPDATES, ids=[u[0] for u in UPDATES])
async def test_update_changes_just_those_fields(core, name, values, changed):
    await load(core, 3, lambda i: {"info": {}} if name == "nested" else {})
    before = await sources(core)
    await core._update_chunks("text", values, OpenSearchQueryTranslator(), filters=F.eq("metadata.rank", 1).to_query_filter())
    after = await sources(core)
    assert after["d00"] == before["d00"] and after["d02"] == before["d02"]
    assert after["d01"] == {**before["d01"], **changed}


async def test_update_without_filter_updates_every_document(core):
    await load(core, 4)
    await core._update_chunks("text", {"metadata": {"seen": True}}, OpenSearchQueryTranslator())
    assert all(s["metadata"]["seen"] is True for s in (await sources(core)).values())


async def test_a_conflict_from_a_concurrent_write_is_retried(core):
    AsyncUpdateByQuery, MatchAll, ConflictError = update_classes()
    attempts = []

    class Counting(AsyncUpdateByQuery):
        async def execute(self, *args, **kwargs):
            attempts.append(1)
            return await super().execute(*args, **kwargs)

    await load(core, 6)

    async def write_meanwhile():
        # The update is throttled to one document per batch: once its task
        # runs, it has its snapshot, and this write lands before it reaches d05.
        for _ in range(300):
            tasks = await core.client.tasks.list(actions="*byquery")
            if any(node["tasks"] for node in tasks["nodes"].values()):
                break
            await asyncio.sleep(0.01)
        await core.client.index(index=core.index_name, id="d05", body={"text": "rewritten", "metadata": {"rank": 5}},
                                refresh=True)

    writer = asyncio.create_task(write_meanwhile())
    await core._update_by_query({"metadata": {"seen": 1}}, OpenSearchQueryTranslator(), None, Counting, MatchAll,
                                ConflictError, scroll_size=1, requests_per_second=4)
    await writer
    assert len(attempts) >= 2
    after = await sources(core)
    assert all(s["metadata"]["seen"] == 1 for s in after.values())
    assert after["d05"]["text"] == "rewritten"


async def test_delete_by_filter(core):
    await load(core, 5)
    await core._delete_chunks(delete_by_query, filters=F.gte("metadata.rank", 3).to_query_filter())
    assert sorted(await sources(core)) == ["d00", "d01", "d02"]


@pytest.mark.parametrize("by_id", ["function", "own_method"])
async def test_delete_by_options_deletes_exactly_the_first_n(core, by_id):
    await load(core, 25)
    options = QueryOptions(limit=3, order=[OrderSpec(field="metadata.rank", direction="desc")])
    if by_id == "own_method":
        async def own(ids, **kwargs):
            await delete_by_ids(core.client, core.index_name, ids)

        core.delete_by_id = own
        await core._delete_chunks(delete_by_query, F.gte("metadata.rank", 5).to_query_filter(), options, create_search)
    else:
        await core._delete_chunks(delete_by_query, F.gte("metadata.rank", 5).to_query_filter(), options, create_search,
                                  delete_by_ids)
    left = await sources(core)
    assert len(left) == 22 and not {"d24", "d23", "d22"} & set(left)


async def test_delete_by_options_without_a_limit_deletes_every_match(core):
    await load(core, 25)
    # The engine's default page is 10 hits; options without a limit must not bound the delete by it.
    options = QueryOptions(order=[OrderSpec(field="metadata.rank", direction="asc")])
    await core._delete_chunks(delete_by_query, F.eq("metadata.tag", "t").to_query_filter(), options, create_search,
                              delete_by_ids)
    assert await sources(core) == {}


async def test_clear_keeps_the_index(core):
    await load(core, 12)
    await core._clear_chunks(core.client.delete_by_query)
    assert await core.get_index_count() == 0
    assert await core.check_index_exists()


async def test_safe_execute_answers_empty_for_a_missing_index_only(core):
    from opensearchpy._async.helpers.search import AsyncSearch
    from opensearchpy.exceptions import RequestError

    assert await core.safe_execute(AsyncSearch(using=core.client, index=core.index_name + "-none")) is None
    await load(core, 2)
    with pytest.raises(RequestError):
        await core.safe_execute(AsyncSearch(using=core.client, index=core.index_name)[10000:10010])
