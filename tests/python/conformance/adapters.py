"""Small adapters that let every back end run the conformance table: load the
fixture, then retrieve, count or delete by a filter, answering with ids."""

import importlib
import uuid

import pytest

from engines.search_support import OWN_INDEX_PREFIX

from elastic_dict_translator import DictQueryTranslator
from vorn_datastore.core.filters import FilterOperator, QueryOptions


class MemoryAdapter:
    """The in-memory store through its public capability operations: the reference."""

    engine = "memory"

    def __init__(self):
        try:
            module = importlib.import_module("vorn_datastore.data_store.in_memory")
        except ImportError:
            pytest.skip("the in-memory store is not part of this build yet")
        self.store = module.InMemoryDataStore().with_fulltext()
        self.fulltext = self.store.fulltext
        self.operators = frozenset(self.fulltext.query_features.filter_operators)

    async def load(self, chunks):
        await self.fulltext.clear()
        await self.fulltext.create([c.model_copy(deep=True) for c in chunks])

    async def retrieve(self, filters):
        return {c.id for c in await self.fulltext.retrieve(filters=filters)}

    async def size(self, filters):
        return await self.store.get_size(filters)

    async def delete(self, filters):
        await self.fulltext.delete(filters=filters)

    async def ids(self):
        return {c.id for c in await self.fulltext.retrieve()}

    async def close(self):
        await self.fulltext.clear()


class ElasticLikeAdapter:
    """One index on a running node, read and written by the shared translator's
    queries (the request-body form) through the engine's raw client."""

    operators = frozenset(FilterOperator)
    page = 100

    def __init__(self, engine, client):
        self.engine = engine
        self.client = client
        self.index = f"{OWN_INDEX_PREFIX}conformance-{uuid.uuid4().hex[:12]}"
        self.translator = DictQueryTranslator()

    def _query(self, filters):
        return self.translator.translate(filters) or {"match_all": {}}

    async def _bulk(self, operations):
        if operations:
            response = await self.client.bulk(body=operations, refresh=True)
            assert not response["errors"], response

    async def _search_ids(self, query):
        response = await self.client.search(index=self.index, body={"query": query, "size": self.page, "_source": False})
        return [hit["_id"] for hit in response["hits"]["hits"]]

    async def load(self, chunks):
        if not await self.client.indices.exists(index=self.index):
            await self.client.indices.create(index=self.index)
        # the ids are fixed, so indexing again restores every chunk
        operations = []
        for chunk in chunks:
            operations.append({"index": {"_index": self.index, "_id": chunk.id}})
            operations.append({"text": chunk.content, "metadata": chunk.metadata})
        await self._bulk(operations)

    async def retrieve(self, filters):
        return set(await self._search_ids(self._query(filters)))

    async def size(self, filters):
        return (await self.client.count(index=self.index, body={"query": self._query(filters)}))["count"]

    async def delete(self, filters):
        query = self._query(filters)
        if self.engine == "opensearch":
            await self.client.delete_by_query(index=self.index, body={"query": query}, refresh=True)
        else:  # this Elasticsearch node has no delete-by-query: ids, then a bulk delete
            await self._bulk([{"delete": {"_index": self.index, "_id": i}} for i in await self._search_ids(query)])

    async def ids(self):
        return set(await self._search_ids({"match_all": {}}))

    async def close(self):
        await self.client.indices.delete(index=self.index, ignore_unavailable=True)


class ElasticsearchStoreAdapter:
    """The Elasticsearch data store through its public operations, by retrieve
    and size. This node has no delete by query: the delete cases run on
    OpenSearch, which shares the translation."""

    engine = "elasticsearch"
    operators = frozenset(FilterOperator)
    modes = ("retrieve", "size")

    def __init__(self, client):
        from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

        self.client = client
        index = f"{OWN_INDEX_PREFIX}conformance-{uuid.uuid4().hex[:12]}"
        self.store = ElasticsearchDataStore(index, client=client).with_fulltext()
        self.fulltext = self.store.fulltext

    async def load(self, chunks):
        # the ids are fixed, so indexing again restores every chunk
        await self.fulltext.create([c.model_copy(deep=True) for c in chunks])

    async def retrieve(self, filters):
        return {c.id for c in await self.fulltext.retrieve(filters=filters, options=QueryOptions(limit=100))}

    async def size(self, filters):
        try:
            return await self.store.get_size(filters)
        except RuntimeError as exc:  # the store reports every failure so; the table names the cause
            raise exc.__cause__ from None

    async def ids(self):
        return await self.retrieve(None)

    async def close(self):
        await self.client.indices.delete(index=self.store.index_name, ignore_unavailable=True)


class ChromaStoreAdapter:
    """The Chroma data store through the public operations of one capability
    ("fulltext" or "vector"), on an in-memory client and a collection of its
    own (made with the tests' deterministic embedding function)."""

    engine = "chroma"

    def __init__(self, kind):
        from engines.chroma_support import SETTINGS, prepare_collection, unique_name
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.data_store.chroma import ChromaDataStore

        self.kind = kind
        self.store = ChromaDataStore(unique_name(f"conf-{kind[:2]}"), client_settings=dict(SETTINGS))
        prepare_collection(self.store.client, self.store.collection_name)
        if kind == "fulltext":
            self.capability = self.store.with_fulltext().fulltext
        else:
            self.capability = self.store.with_vector(em_invoker=FakeEMInvoker(8)).vector
        self.operators = frozenset(self.capability.query_features.filter_operators)

    async def load(self, chunks):
        await self.capability.clear()
        await self.capability.create([c.model_copy(deep=True) for c in chunks])

    async def retrieve(self, filters):
        if self.kind == "fulltext":
            found = await self.capability.retrieve(filters=filters)
        else:
            found = await self.capability.retrieve_by_vector([1.0] + [0.0] * 7, filters=filters,
                                                              options=QueryOptions(limit=100))
        return {c.id for c in found}

    async def size(self, filters):
        try:
            return await self.store.get_size(filters)
        except RuntimeError as exc:  # the store reports every failure so; the table names the cause
            raise exc.__cause__ from None

    async def delete(self, filters):
        await self.capability.delete(filters=filters)

    async def ids(self):
        return await self.retrieve(None)

    async def close(self):
        self.store.client.delete_collection(self.store.collection_name)


class MilvusAdapter:
    """The Milvus store's full-text capability on one collection of its own."""

    engine = "milvus"

    def __init__(self, info):
        import secrets

        from vorn_datastore.data_store.milvus import MilvusDataStore
        from vorn_datastore.data_store.milvus.constants import MILVUS_FULLTEXT_FILTER_OPERATORS

        self.store = MilvusDataStore(uri=info["uri"], token=info["token"],
                                     collection_name=f"vorn_conformance_{secrets.token_hex(6)}").with_fulltext()
        self.fulltext = self.store.fulltext
        self.operators = frozenset(MILVUS_FULLTEXT_FILTER_OPERATORS)

    async def load(self, chunks):
        await self.fulltext.create([c.model_copy(deep=True) for c in chunks])

    async def retrieve(self, filters):
        return {c.id for c in await self.fulltext.retrieve(filters=filters)}

    async def size(self, filters):
        return await self.store.get_size(filters)

    async def delete(self, filters):
        await self.fulltext.delete(filters=filters)

    async def ids(self):
        return {c.id for c in await self.fulltext.retrieve()}

    async def close(self):
        client = self.store.client
        if await client.has_collection(self.store.collection_name):
            await client.drop_collection(self.store.collection_name)
