"""What the full-text tests of the Elasticsearch and OpenSearch stores need to
run alike on both engines: `engine` is the engine's description (store class,
strategies, error classes, index creation), parametrised over both, and
`engine_client` the raw client of its node."""

from dataclasses import dataclass
from typing import Any, Callable

import pytest

from engines.support import engine_info


@dataclass(frozen=True)
class Engine:
    name: str
    store: type
    methods: Any  # the engine's SupportedQueryMethods
    bulk_error: type
    api_error: type  # what a refused search raises
    create_index: Callable  # async (client, index, settings, mappings)

    def store_on(self, client, index, **kwargs):
        return self.store(index, client=client, **kwargs)

    def store_from_url(self, index, **kwargs):
        info = engine_info(self.name)
        if info.get("user"):
            kwargs.setdefault("username", info["user"])
            kwargs.setdefault("password", info["password"])
        return self.store(index, url=info["url"], **kwargs)


def elasticsearch():
    from elasticsearch import ApiError
    from elasticsearch.helpers import BulkIndexError

    from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore
    from vorn_datastore.data_store.elasticsearch.fulltext import SupportedQueryMethods

    async def create_index(client, index, settings, mappings):
        await client.indices.create(index=index, settings=settings, mappings=mappings)

    return Engine("elasticsearch", ElasticsearchDataStore, SupportedQueryMethods, BulkIndexError, ApiError,
                  create_index)


def opensearch():
    from opensearchpy.exceptions import TransportError
    from opensearchpy.helpers import BulkIndexError

    from vorn_datastore.data_store.opensearch import OpenSearchDataStore
    from vorn_datastore.data_store.opensearch.fulltext import SupportedQueryMethods

    async def create_index(client, index, settings, mappings):
        await client.indices.create(index=index, body={"settings": settings, "mappings": mappings})

    return Engine("opensearch", OpenSearchDataStore, SupportedQueryMethods, BulkIndexError, TransportError,
                  create_index)


ENGINES = {"elasticsearch": elasticsearch, "opensearch": opensearch}


@pytest.fixture(params=[pytest.param(name, marks=pytest.mark.engine(name)) for name in ENGINES])
def engine(request):
    return ENGINES[request.param]()


@pytest.fixture
def engine_client(engine, request):
    return request.getfixturevalue(f"{engine.name}_client")
