"""The Elasticsearch data store on the node of scripts/engines/elasticsearch:
owned and adopted clients, registration, counts and filter translation."""

import logging

import pytest

from engines.search_support import CloseCounter, own_index_name, own_store
from engines.support import engine_info
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore, ElasticsearchFulltextCapability
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException

pytestmark = pytest.mark.engine("elasticsearch")


def index_name():
    return own_index_name("store")


@pytest.fixture
async def store(elasticsearch_client):
    async with own_store(ElasticsearchDataStore, elasticsearch_client) as made:
        yield made


async def test_an_adopted_client_is_kept_and_never_closed(elasticsearch_client):
    store = ElasticsearchDataStore(index_name(), client=elasticsearch_client, url="http://unused:1", api_key="k")
    assert store.client is elasticsearch_client and store._owns_client is False
    counter = CloseCounter(elasticsearch_client)
    await store.close()
    assert counter.calls == 0
    assert await elasticsearch_client.ping()


async def test_a_store_made_from_a_url_owns_its_client_and_closes_it_each_time():
    store = ElasticsearchDataStore(index_name(), url=engine_info("elasticsearch")["url"], request_timeout=5)
    assert store._owns_client is True
    assert await store.client.ping()
    counter = CloseCounter(store.client)
    await store.close()
    await store.close()
    assert counter.calls == 2


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({}, ValueError, "Please provide either `url` or `cloud_id`"),
        ({"client": object()}, TypeError, "`client` must be an instance of AsyncElasticsearch"),
        ({"url": "http://127.0.0.1:1", "connection_params": {"use_ssl": True}}, ValueError, "https:// URL"),
    ],
)
def test_construction_refuses_what_the_client_factory_refuses(kwargs, error, text):
    with pytest.raises(error, match=text):
        ElasticsearchDataStore("docs", **kwargs)


def test_registration(store):
    assert store.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR, CapabilityType.HYBRID]
    assert store.supported_capabilities is not store.supported_capabilities
    with pytest.raises(NotRegisteredException):
        store.fulltext
    with pytest.raises(NotSupportedException):
        store.graph
    for name in (None, ""):
        assert store.with_fulltext(index_name=name) is store
        assert store.fulltext.index_name == store.index_name and store.fulltext.client is store.client
    first = store.fulltext
    store.with_fulltext(index_name="other", query_field="body")
    assert store.registered_capabilities == [CapabilityType.FULLTEXT]
    assert store.fulltext is not first and isinstance(store.fulltext, ElasticsearchFulltextCapability)
    assert (store.fulltext.index_name, store.fulltext._query_field) == ("other", "body")
    with pytest.raises(TypeError):
        store.with_fulltext(batch=3)
    assert store.fulltext.index_name == "other"
    with pytest.raises(KeyError, match="query_field"):
        store._initialize_fulltext_capabilities(index_name="x", client=store.client)


async def test_sizes(store, caplog):
    await store.with_fulltext().fulltext.create(
        [Chunk(id=f"c{i}", content=f"text {i}", metadata={"kind": "ab"[i % 2], "rank": i}) for i in range(5)]
    )
    assert await store.get_size() == 5
    assert await store.get_size(F.QueryFilter(filters=[])) == 5
    assert await store.get_size(F.eq("metadata.kind", "a")) == 3
    assert await store.get_size(F.and_(F.eq("metadata.kind", "a"), F.gte("metadata.rank", 2))) == 2
    assert await store.get_size(F.eq("id", "c3")) == 1
    # a filter the translator refuses is a size failure too
    with pytest.raises(RuntimeError, match="Failed to get size: Invalid filter structure"):
        await store.get_size(F.in_("metadata.kind", "a"))

    missing = ElasticsearchDataStore(index_name(), client=store.client)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
            await missing.get_size()
    assert type(info.value.__cause__).__name__ == "NotFoundError"
    line = caplog.records[-1]
    assert line.getMessage().startswith(f"Failed to get size from elasticsearch index '{missing.index_name}': ")
    assert line.exc_info is not None


def test_translate_query_filter_is_callable_on_the_class():
    translate = ElasticsearchDataStore.translate_query_filter
    assert translate(None) is None
    assert translate(F.QueryFilter(filters=[])) is None
    assert translate(F.eq("metadata.status", "active"), ignored=1) == {"term": {"metadata.status.keyword": "active"}}
    assert translate(
        F.and_(F.eq("metadata.status", "active"), F.gte("metadata.price", 100),
               F.not_(F.in_("metadata.status", ["deleted", "archived"])))
    ) == {"bool": {"must": [
        {"term": {"metadata.status.keyword": "active"}},
        {"range": {"metadata.price": {"gte": 100}}},
        {"bool": {"must_not": [{"terms": {"metadata.status.keyword": ["deleted", "archived"]}}]}},
    ]}}
    with pytest.raises(ValueError, match="Invalid filter structure"):
        translate(F.in_("metadata.status", "active"))
