"""The client factory in Python: the engine's client class with exactly the
keywords the decisions give (recorded by a subclass of the real class), ready
clients, errors, and clients that really reach the running nodes."""

import logging

import pytest

from vorn_datastore.data_store._elastic_core import client_factory
from vorn_datastore.data_store._elastic_core.client_factory import EngineType, _resolve_engine, create_client

# one case turns certificate checks off on purpose
pytestmark = pytest.mark.filterwarnings("ignore:Connecting to .* verify_certs=False is insecure")


@pytest.fixture
def constructed(monkeypatch):
    """Records the keywords each engine's client class is constructed with."""
    import elasticsearch
    import opensearchpy

    calls = []

    def recording(module, name):
        base = getattr(module, name)

        class Recording(base):
            def __init__(self, **kwargs):
                calls.append(kwargs)
                super().__init__(**kwargs)

        Recording.__name__ = name
        monkeypatch.setattr(module, name, Recording)

    recording(elasticsearch, "AsyncElasticsearch")
    recording(opensearchpy, "AsyncOpenSearch")
    return calls


CASES = [
    ("es_https_basic", dict(engine="elasticsearch", url="https://h:9200", username="u", password="p"),
     {"hosts": ["https://h:9200"], "cloud_id": None, "request_timeout": 60, "basic_auth": ("u", "p"),
      "verify_certs": True, "ssl_show_warn": True}),
    ("os_https_http_auth", dict(engine=EngineType.OPENSEARCH, url="https://h:9200", username="u", password="p"),
     {"hosts": ["https://h:9200"], "request_timeout": 60, "http_auth": ("u", "p"), "verify_certs": True,
      "ssl_show_warn": True, "use_ssl": True}),
    ("es_api_key_wins", dict(engine="elasticsearch", url="http://h:9200", api_key="k", username="u", password="p",
                             request_timeout=5),
     {"hosts": ["http://h:9200"], "cloud_id": None, "request_timeout": 5, "api_key": "k"}),
    ("es_cloud_id_only", dict(engine="elasticsearch", cloud_id="demo:ZXhhbXBsZS5jb206NDQzJGFiYyRkZWY="),
     {"hosts": None, "cloud_id": "demo:ZXhhbXBsZS5jb206NDQzJGFiYyRkZWY=", "request_timeout": 60}),
    ("params_win", dict(engine="elasticsearch", url="https://h:9200", connection_params={"verify_certs": False,
                                                                                    "max_retries": 1}),
     {"hosts": ["https://h:9200"], "cloud_id": None, "request_timeout": 60, "verify_certs": False, "ssl_show_warn": True,
      "max_retries": 1}),
    ("es_use_ssl_dropped", dict(engine="elasticsearch", url="https://h:9200", connection_params={"use_ssl": True}),
     {"hosts": ["https://h:9200"], "cloud_id": None, "request_timeout": 60, "verify_certs": True, "ssl_show_warn": True}),
    ("os_use_ssl_false_kept", dict(engine="opensearch", url="https://h:9200", connection_params={"use_ssl": False}),
     {"hosts": ["https://h:9200"], "request_timeout": 60, "verify_certs": True, "ssl_show_warn": True, "use_ssl": False}),
    ("empty_texts_are_absent", dict(engine="opensearch", url="http://h:9200", username="", password="",
                                    connection_params={}),
     {"hosts": ["http://h:9200"], "request_timeout": 60}),
]


@pytest.mark.parametrize("name,kwargs,expected", CASES, ids=[c[0] for c in CASES])
async def test_constructor_keywords(constructed, name, kwargs, expected):
    client = create_client(**kwargs)
    try:
        assert constructed == [expected]
    finally:
        await client.close()


def test_lone_credential_warns_and_skips_authentication(constructed, caplog):
    with caplog.at_level(logging.WARNING, logger=client_factory.__name__):
        create_client("elasticsearch", url="http://h:9200", password="s3cret-value")
    assert "basic_auth" not in constructed[0]
    assert [r.getMessage() for r in caplog.records] == ["Authentication format invalid. Skipping authentication."]
    assert "s3cret-value" not in caplog.text


ERRORS = [
    (dict(engine="Elasticsearch", url="http://h:9200"), ValueError, "Unsupported engine type: Elasticsearch"),
    (dict(engine="opensearch", url="http://h:9200", cloud_id="c", api_key="k"), ValueError,
     "cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead."),
    (dict(engine="opensearch", url="http://h:9200", api_key="k"), ValueError,
     "api_key parameter is not supported by OpenSearch client. Use http_auth parameter instead."),
    (dict(engine="opensearch", cloud_id=""), ValueError,
     "Please provide either `url` or `cloud_id` when `client` is not supplied."),
    (dict(engine="elasticsearch", url="http://h:9200", connection_params={"use_ssl": True}), ValueError,
     "Elasticsearch enables TLS via an https:// URL, not the use_ssl connection parameter. Use an https:// URL for "
     "Elasticsearch TLS."),
    (dict(engine="elasticsearch", url="http://h:9200", connection_params={"request_timeout": 3}), TypeError,
     "AsyncElasticsearch() got multiple values for keyword argument 'request_timeout'"),
]


@pytest.mark.parametrize("kwargs,error,message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_refused_arguments(constructed, kwargs, error, message):
    with pytest.raises(error) as info:
        create_client(**kwargs)
    assert str(info.value) == message
    assert constructed == []


async def test_ready_clients(opensearch_client, elasticsearch_client):
    # returned unchanged, every other argument ignored (the OpenSearch restrictions too)
    assert create_client(EngineType.OPENSEARCH, client=opensearch_client, cloud_id="c", api_key="k") is opensearch_client
    assert create_client("elasticsearch", client=elasticsearch_client, connection_params={"x": 1}) is elasticsearch_client
    with pytest.raises(TypeError) as info:
        create_client(EngineType.ELASTICSEARCH, client=opensearch_client)
    assert str(info.value) == "`client` must be an instance of AsyncElasticsearch, got AsyncOpenSearch"


def test_resolve_engine():
    import elasticsearch
    import opensearchpy

    assert _resolve_engine("elasticsearch") == ("elasticsearch", elasticsearch.AsyncElasticsearch)
    assert _resolve_engine(EngineType.OPENSEARCH) == ("opensearch", opensearchpy.AsyncOpenSearch)
    with pytest.raises(ValueError, match="^Unsupported engine type: opensearch2$"):
        _resolve_engine("opensearch2")


async def test_owned_opensearch_client_logs_in(opensearch_client):
    from engines.support import engine_info
    from opensearchpy.exceptions import AuthenticationException

    info = engine_info("opensearch")
    client = create_client("opensearch", url=info["url"], username=info["user"], password=info["password"])
    try:
        assert (await client.info())["version"]["number"] == info["version"]
    finally:
        await client.close()
    wrong = create_client("opensearch", url=info["url"], username=info["user"], password="wrong")
    try:
        with pytest.raises(AuthenticationException):
            await wrong.info()
    finally:
        await wrong.close()
