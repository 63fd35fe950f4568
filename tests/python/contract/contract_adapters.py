"""The stores that run the capability contract, one adapter each.

A back end joins the contract by adding an adapter here: a class with

- `name`: shown in the test ids;
- `capabilities`: the CapabilityType members whose contract it runs
  (FULLTEXT, VECTOR);
- `async make(em_invoker, encryptor=None)`: a fresh, empty store (a
  BaseDataStore) with those capabilities registered, and with
  `with_encryption(encryptor, ["content"])` when an encryptor is given;
- `async stored_contents(store)`: the content of every stored record as the
  engine keeps it (what encryption must hide), or None when the engine cannot
  be read around the store;
- `async close(store)`: drop what `make` created (indexes, collections).

An engine back end starts its engine with the project's own scripts and reads
its connection facts as its other tests do; its adapter makes a uniquely named
index per store so that runs do not meet.
"""

from __future__ import annotations

from dict_store import DictStore
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.in_memory import InMemoryDataStore


class DictAdapter:
    """The dict store the data-store core and cache tests use."""

    name = "dict"
    capabilities = (CapabilityType.FULLTEXT, CapabilityType.VECTOR)

    async def make(self, em_invoker, encryptor=None):
        store = DictStore()
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        return store.with_fulltext().with_vector(em_invoker=em_invoker)

    async def stored_contents(self, store):
        return [c.content for c in store.records.values()]

    async def close(self, store):
        store.records.clear()


class InMemoryAdapter:
    """The in-memory back end, plain and with its field index."""

    capabilities = (CapabilityType.FULLTEXT, CapabilityType.VECTOR)

    def __init__(self, indexed):
        self.indexed = indexed
        self.name = "in_memory_indexed" if indexed else "in_memory"

    async def make(self, em_invoker, encryptor=None):
        fields = ["metadata.category"] if self.indexed else None
        store = InMemoryDataStore(indexed=self.indexed, indexed_fields=fields)
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        return store.with_fulltext().with_vector(em_invoker=em_invoker)

    async def stored_contents(self, store):
        return None

    async def close(self, store):
        await store.fulltext.clear()


ADAPTERS = [DictAdapter(), InMemoryAdapter(indexed=False), InMemoryAdapter(indexed=True)]


# --- the Elasticsearch vector capability --------------------------------------------------------------


class ElasticsearchVectorAdapter:
    """The Elasticsearch store's vector capability on the test node, one index
    per store (mapped without quantisation, so that an exact match scores 1)."""

    name = "elasticsearch_vector"
    capabilities = (CapabilityType.VECTOR,)
    # The node has no update- or delete-by-query: these run at request level
    # in the back end's tests (and for real on OpenSearch, through the same core).
    not_on_this_node = frozenset({"test_update_reaches_exactly_the_matching_records",
                                  "test_delete_removes_the_matching_records_and_clear_removes_all",
                                  "test_encrypted_content_round_trips"})

    async def make(self, em_invoker, encryptor=None):
        import uuid

        from elasticsearch import AsyncElasticsearch

        from engines.search_support import OWN_INDEX_PREFIX
        from engines.support import engine_info
        from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

        client = AsyncElasticsearch(engine_info("elasticsearch")["url"])
        store = ElasticsearchDataStore(f"{OWN_INDEX_PREFIX}contract-{uuid.uuid4().hex[:12]}", client=client)
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_vector(em_invoker=em_invoker)
        dimension = len(await em_invoker.invoke("dimension"))
        await store.vector.ensure_index(mapping={"properties": {
            "text": {"type": "text"}, "metadata": {"type": "object"},
            "vector": {"type": "dense_vector", "dims": dimension, "index": True, "similarity": "cosine",
                       "index_options": {"type": "hnsw"}}}})
        return store

    async def stored_contents(self, store):
        response = await store.client.search(index=store.index_name, body={"size": 100})
        return [hit["_source"]["text"] for hit in response["hits"]["hits"]]

    async def close(self, store):
        await store.client.indices.delete(index=store.index_name, ignore_unavailable=True)
        await store.client.close()


ADAPTERS.append(ElasticsearchVectorAdapter())
