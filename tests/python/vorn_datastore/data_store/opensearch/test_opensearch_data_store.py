"""The OpenSearch data store on the node of scripts/engines/opensearch (basic
authentication over plain HTTP): owned and adopted clients, passwords, the
client factory's refusals and TLS keys, registration, counts and filter
translation."""

import logging

import pytest

from engines.search_support import CloseCounter, own_index_name, own_store
from engines.support import engine_info
from vorn_core.schema import Chunk
import vorn_datastore.core.filters as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.opensearch import OpenSearchDataStore, OpenSearchFulltextCapability

pytestmark = pytest.mark.engine("opensearch")


def index_name():
    return own_index_name("store")


def from_url(password=None, **kwargs):
    info = engine_info("opensearch")
    return OpenSearchDataStore(index_name(), url=info["url"], username=info["user"],
                               password=info["password"] if password is None else password, **kwargs)


@pytest.fixture
async def store(opensearch_client):
    async with own_store(OpenSearchDataStore, opensearch_client) as made:
        yield made


async def test_an_adopted_client_is_kept_and_never_closed(opensearch_client):
    store = OpenSearchDataStore(index_name(), client=opensearch_client, url="http://unused:1")
    assert store.client is opensearch_client and store._owns_client is False and store._url == "http://unused:1"
    counter = CloseCounter(opensearch_client)
    await store.close()
    assert counter.calls == 0
    assert await opensearch_client.ping()


async def test_a_store_made_from_a_url_owns_its_client_and_closes_it_each_time():
    store = from_url()
    assert store._owns_client is True
    counter = CloseCounter(store.client)
    await store.close()
    await store.close()
    assert counter.calls == 2


async def test_right_and_wrong_passwords():
    from opensearchpy.exceptions import AuthenticationException

    right = from_url()
    wrong = from_url(password="not-the-password")
    try:
        # accepted: the missing index answers empty (a refused login would raise)
        assert await right.with_fulltext().fulltext.retrieve() == []
        with pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
            await wrong.get_size()
        assert isinstance(info.value.__cause__, AuthenticationException)
        with pytest.raises(AuthenticationException):
            await wrong.with_fulltext().fulltext.retrieve()
    finally:
        await right.close()
        await wrong.close()


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"url": "http://127.0.0.1:1", "cloud_id": "c"}, ValueError, "cloud_id parameter is not supported"),
        ({"cloud_id": "c", "api_key": "k"}, ValueError, "cloud_id parameter is not supported"),
        ({"url": "http://127.0.0.1:1", "api_key": "k"}, ValueError, "api_key parameter is not supported"),
        ({}, ValueError, "Please provide either `url` or `cloud_id`"),
        ({"client": object()}, TypeError, "`client` must be an instance of AsyncOpenSearch"),
    ],
)
def test_construction_refuses_what_the_client_factory_refuses(kwargs, error, text):
    with pytest.raises(error, match=text):
        OpenSearchDataStore("docs", **kwargs)


@pytest.mark.parametrize(
    ("url", "params", "expected"),
    [
        ("https://127.0.0.1:1", None, {"verify_certs": True, "ssl_show_warn": True, "use_ssl": True}),
        ("https://127.0.0.1:1", {"verify_certs": False},
         {"verify_certs": False, "ssl_show_warn": True, "use_ssl": True}),
        ("http://127.0.0.1:1", None, {}),
    ],
)
def test_tls_keys_are_derived_from_the_url_and_overridden_by_connection_params(url, params, expected):
    store = OpenSearchDataStore("docs", url=url, connection_params=params)
    built = store.client.transport.kwargs
    assert {k: built[k] for k in ("verify_certs", "ssl_show_warn", "use_ssl") if k in built} == expected


def test_a_user_without_a_password_is_warned_and_sent_without_credentials(caplog):
    with caplog.at_level(logging.WARNING):
        store = OpenSearchDataStore("docs", url="http://127.0.0.1:1", username="admin")
    assert "Authentication format invalid. Skipping authentication." in caplog.text
    assert "http_auth" not in store.client.transport.kwargs


def test_registration(store):
    assert store.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.HYBRID, CapabilityType.VECTOR]
    with pytest.raises(NotRegisteredException):
        store.fulltext
    with pytest.raises(NotSupportedException):
        store.file
    for name in (None, ""):
        store.with_fulltext(index_name=name)
        assert (store.fulltext.index_name, store.fulltext._query_field) == (store.index_name, "text")
    first = store.fulltext
    store.with_fulltext(index_name="other", query_field="body")
    assert isinstance(store.fulltext, OpenSearchFulltextCapability) and store.fulltext is not first
    assert (store.fulltext.index_name, store.fulltext._query_field) == ("other", "body")
    assert store.fulltext.client is store.client
    with pytest.raises(TypeError):
        store.with_fulltext(default_batch_size=3)


async def test_sizes(store, caplog):
    await store.with_fulltext().fulltext.create(
        [Chunk(id=f"c{i}", content=f"text {i}", metadata={"kind": "ab"[i % 2], "rank": i}) for i in range(5)]
    )
    assert await store.get_size() == 5
    assert await store.get_size(F.QueryFilter(filters=[])) == 5
    assert await store.get_size(F.eq("metadata.kind", "a")) == 3
    assert await store.get_size(F.eq("id", "c3")) == 1
    # counts the store's own index, whichever index a capability was registered on
    store.with_fulltext(index_name="elsewhere")
    assert await store.get_size() == 5
    missing = OpenSearchDataStore(index_name(), client=store.client)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
            await missing.get_size(F.eq("metadata.kind", "a"))
    assert type(info.value.__cause__).__name__ == "NotFoundError"
    line = caplog.records[-1]
    assert line.getMessage().startswith(f"Failed to get size from opensearch index '{missing.index_name}': ")
    assert line.exc_info is not None


def test_translate_query_filter_is_callable_on_the_class():
    translate = OpenSearchDataStore.translate_query_filter
    assert translate(None) is None and translate(F.QueryFilter(filters=[])) is None
    clause = F.eq("metadata.status", "active")
    assert translate(clause, anything=1) == translate(F.and_(clause)) == {"term": {"metadata.status.keyword": "active"}}
    assert translate(F.or_(F.gt("metadata.date", "2024-01-01"), F.in_("metadata.tag", []))) == {"bool": {
        "should": [{"range": {"metadata.date": {"gt": "2024-01-01"}}}, {"terms": {"metadata.tag.keyword": []}}],
        "minimum_should_match": 1}}
    with pytest.raises(ValueError, match="NOT condition must have exactly one filter, got 2"):
        translate(F.QueryFilter(filters=[clause, clause], condition="not"))
