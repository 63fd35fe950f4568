"""Small adapters that let every back end run the conformance table: load the
fixture, then retrieve, count or delete by a filter, answering with ids."""

import importlib
import uuid

import pytest

from engines.search_support import own_index_name

from vorn_datastore.core.filters import FilterOperator, QueryOptions


def copies(chunks):
    """Deep copies of the fixture's chunks, so that no store changes the table's own."""
    return [c.model_copy(deep=True) for c in chunks]


class StoreAdapter:
    """What the store adapters share: `capability` (the capability under test)
    retrieves and deletes by a filter, `store` counts. Each adapter sets both and
    brings its own `load` and `close`."""

    async def retrieve(self, filters):
        return {c.id for c in await self.capability.retrieve(filters=filters)}

    async def size(self, filters):
        return await self.store.get_size(filters)

    async def delete(self, filters):
        await self.capability.delete(filters=filters)

    async def ids(self):
        return await self.retrieve(None)


class CauseNamingAdapter(StoreAdapter):
    """A store that reports every failure of a count as a RuntimeError: the
    size answers with its cause, which the table names."""

    async def size(self, filters):
        try:
            return await self.store.get_size(filters)
        except RuntimeError as exc:
            raise exc.__cause__ from None


class MemoryAdapter(StoreAdapter):
    """The in-memory store through its public capability operations: the reference."""

    engine = "memory"

    def __init__(self):
        try:
            module = importlib.import_module("vorn_datastore.data_store.in_memory")
        except ImportError:
            pytest.skip("the in-memory store is not part of this build yet")
        self.store = module.InMemoryDataStore().with_fulltext()
        self.capability = self.store.fulltext
        self.operators = frozenset(self.capability.query_features.filter_operators)

    async def load(self, chunks):
        await self.capability.clear()
        await self.capability.create(copies(chunks))

    async def close(self):
        await self.capability.clear()

    async def ordered(self, filters, order_by):
        found = await self.capability.retrieve(filters=filters, options=QueryOptions(order_by=order_by))
        return tuple(c.id for c in found)


class SearchStoreAdapter(CauseNamingAdapter):
    """An Elasticsearch-like data store through its public operations, on a
    fresh index of the engine's node."""

    operators = frozenset(FilterOperator)

    def __init__(self, store_class, client):
        self.client = client
        self.store = store_class(own_index_name("conformance"), client=client).with_fulltext()
        self.capability = self.store.fulltext

    async def load(self, chunks):
        # the ids are fixed, so indexing again restores every chunk
        await self.capability.create(copies(chunks))

    async def retrieve(self, filters):
        return {c.id for c in await self.capability.retrieve(filters=filters, options=QueryOptions(limit=100))}

    async def close(self):
        await self.client.indices.delete(index=self.store.index_name, ignore_unavailable=True)


class ElasticsearchStoreAdapter(SearchStoreAdapter):
    """The Elasticsearch data store, by retrieve and size. This node has no
    delete by query: the delete cases run on OpenSearch, which shares the
    translation."""

    engine = "elasticsearch"
    modes = ("retrieve", "size")

    def __init__(self, client):
        from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

        super().__init__(ElasticsearchDataStore, client)


class OpenSearchStoreAdapter(SearchStoreAdapter):
    """The OpenSearch data store, by retrieve, size and delete."""

    engine = "opensearch"

    def __init__(self, client):
        from vorn_datastore.data_store.opensearch import OpenSearchDataStore

        super().__init__(OpenSearchDataStore, client)


class ChromaStoreAdapter(CauseNamingAdapter):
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
        await self.capability.create(copies(chunks))

    async def retrieve(self, filters):
        if self.kind == "fulltext":
            return await super().retrieve(filters)
        found = await self.capability.retrieve_by_vector([1.0] + [0.0] * 7, filters=filters,
                                                          options=QueryOptions(limit=100))
        return {c.id for c in found}

    async def close(self):
        self.store.client.delete_collection(self.store.collection_name)


def milvus_store(info):
    """A Milvus store on a collection of its own on the engine `info` describes."""
    import secrets

    from vorn_datastore.data_store.milvus import MilvusDataStore

    return MilvusDataStore(uri=info["uri"], token=info["token"],
                           collection_name=f"vorn_conformance_{secrets.token_hex(6)}")


class MilvusAdapter(StoreAdapter):
    """The Milvus store's full-text capability on one collection of its own."""

    engine = "milvus"

    def __init__(self, info):
        from vorn_datastore.data_store.milvus.constants import MILVUS_FULLTEXT_FILTER_OPERATORS

        self.store = milvus_store(info).with_fulltext()
        self.capability = self.store.fulltext
        self.operators = frozenset(MILVUS_FULLTEXT_FILTER_OPERATORS)

    async def load(self, chunks):
        await self.capability.create(copies(chunks))

    async def close(self):
        client = self.store.client
        if await client.has_collection(self.store.collection_name):
            await client.drop_collection(self.store.collection_name)


class SearchCapabilityAdapter(SearchStoreAdapter):
    """A store's vector or hybrid capability, by retrieve and size (and delete
    on OpenSearch): retrieval asks for more neighbours than the fixture holds,
    so the filter alone decides which chunks come back."""

    def __init__(self, engine, kind, client):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig

        if engine == "opensearch":
            from vorn_datastore.data_store.opensearch import OpenSearchDataStore as Store
        else:
            from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore as Store
            self.modes = ("retrieve", "size")
        self.engine = engine
        self.kind = kind
        self.client = client
        self.invoker = FakeEMInvoker(4)
        self.store = Store(own_index_name(f"conformance-{kind}"), client=client)
        if kind == "vector":
            self.capability = self.store.with_vector(self.invoker).vector
        else:
            self.capability = self.store.with_hybrid([
                SearchConfig(search_type=HybridSearchType.FULLTEXT, field="body"),
                SearchConfig(search_type=HybridSearchType.VECTOR, field="emb", em_invoker=self.invoker),
            ]).hybrid
        self.operators = frozenset(self.capability.query_features.filter_operators)

    async def load(self, chunks):
        # For the vector capability the first write makes the index with the
        # mapping of the client library's vector store, which maps the text
        # dynamically (text with a keyword sub-field, as "content" equality
        # needs; the default mapping of ensure_index maps it as text only).
        if self.kind == "hybrid" and not await self.client.indices.exists(index=self.store.index_name):
            if self.engine == "opensearch":
                body = {"settings": {"index": {"knn": True}}, "mappings": {"properties": {"emb": {
                    "type": "knn_vector", "dimension": 4,
                    "method": {"name": "hnsw", "space_type": "l2", "engine": "lucene"}}}}}
            else:
                body = {"mappings": {"properties": {"emb": {"type": "dense_vector", "dims": 4, "index": True,
                                                            "similarity": "cosine"}}}}
            await self.client.indices.create(index=self.store.index_name, body=body)
        await self.capability.create(copies(chunks))

    async def retrieve(self, filters):
        options = QueryOptions(limit=100)
        query = self.invoker.embed("a query")
        if self.kind == "vector":
            found = await self.capability.retrieve_by_vector(query, filters=filters, options=options)
        else:
            found = await self.capability.retrieve_by_vector(dense_vectors={"emb": query}, filters=filters,
                                                             options=options)
        return {c.id for c in found}

    async def ids(self):
        # what a delete left, read from the index itself: an approximate
        # nearest-neighbour search over an index rewritten case after case can
        # miss live documents
        await self.client.indices.refresh(index=self.store.index_name)
        found = await self.client.search(index=self.store.index_name, body={"query": {"match_all": {}}},
                                         size=100, _source=False)
        return {hit["_id"] for hit in found["hits"]["hits"]}


class MilvusVectorAdapter(MilvusAdapter):
    """The Milvus store's vector capability: retrieval is a nearest-neighbour
    search (every chunk is among the hits) narrowed by the filter."""

    def __init__(self, info):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.data_store.milvus.constants import MILVUS_VECTOR_FILTER_OPERATORS

        self.store = milvus_store(info)
        self.store.with_vector(FakeEMInvoker(4), dimension=4)
        self.capability = self.store.vector
        self.operators = frozenset(MILVUS_VECTOR_FILTER_OPERATORS)

    async def load(self, chunks):
        await self.capability.create_from_vector([(chunk, [1.0, 0.5, 0.25, float(i)])
                                                  for i, chunk in enumerate(copies(chunks))])

    async def retrieve(self, filters):
        found = await self.capability.retrieve_by_vector([1.0, 0.0, 0.0, 0.0], filters=filters,
                                                         options=QueryOptions(limit=100))
        return {c.id for c in found}


class MilvusHybridAdapter(MilvusAdapter):
    """The Milvus store's hybrid capability (a BM25 and a dense branch):
    retrieval by a query vector reaches every chunk, narrowed by the filter."""

    def __init__(self, info):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
        from vorn_datastore.data_store.milvus.constants import MILVUS_HYBRID_FILTER_OPERATORS

        self.invoker = FakeEMInvoker(4)
        self.store = milvus_store(info).with_hybrid([
            SearchConfig(search_type=HybridSearchType.FULLTEXT, field="content"),
            SearchConfig(search_type=HybridSearchType.VECTOR, field="dense", em_invoker=self.invoker),
        ])
        self.capability = self.store.hybrid
        self.operators = frozenset(MILVUS_HYBRID_FILTER_OPERATORS)

    async def retrieve(self, filters):
        found = await self.capability.retrieve_by_vector(dense_vectors={"dense": self.invoker.embed("a query")},
                                                         filters=filters, options=QueryOptions(limit=100))
        return {c.id for c in found}


# --- Redis -----------------------------------------------------------------------------------

REDIS_OPERATORS = frozenset({
    FilterOperator.EQ, FilterOperator.NE, FilterOperator.GT, FilterOperator.LT, FilterOperator.GTE,
    FilterOperator.LTE, FilterOperator.IN, FilterOperator.NIN, FilterOperator.TEXT_CONTAINS,
})


async def drop_redis_index(client, name):
    """Drops the index `name` and deletes the keys under "<name>::" (and nothing else)."""
    from redis.exceptions import ResponseError

    try:
        await client.ft(name).dropindex(delete_documents=False)
    except ResponseError:
        pass
    keys = [key async for key in client.scan_iter(match=f"{name}::*", count=1000)]
    for start in range(0, len(keys), 1000):
        await client.delete(*keys[start:start + 1000])


class RedisQueryAdapter:
    """The Redis query layer on its own: an index made from the fixture's inferred
    field types, hashes in the chunk layout, and the layer's search, paging and
    deletion routines."""

    engine = "redis"
    operators = REDIS_OPERATORS

    def __init__(self, engine, client):
        from vorn_datastore.data_store.redis import query
        from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator

        self.client = client
        self.query = query
        self.index = f"vorn_conf_{uuid.uuid4().hex[:12]}"
        self.fields = []
        self.translator = RedisQueryTranslator(lambda: self.fields)

    def _filter(self, filters):
        return filters.to_query_filter() if hasattr(filters, "to_query_filter") else filters

    async def load(self, chunks):
        from redis.commands.search.field import NumericField, TagField, TextField
        from redis.commands.search.index_definition import IndexDefinition, IndexType

        if not self.fields:
            self.fields = self.query.infer_filterable_fields_from_chunks(chunks)
            kinds = {"numeric": NumericField, "tag": TagField}
            schema = [TextField("content"), TextField("metadata")] + [
                kinds.get(f["type"], TextField)(self.query.normalize_field_name_for_schema(f["name"]))
                for f in self.fields]
            await self.client.ft(self.index).create_index(
                schema, definition=IndexDefinition(prefix=[f"{self.index}::"], index_type=IndexType.HASH))
        async with self.client.pipeline() as pipe:
            for chunk in chunks:
                pipe.delete(f"{self.index}::{chunk.id}")
                pipe.hset(f"{self.index}::{chunk.id}",
                          mapping=self.query.prepare_chunk_document(chunk, self.fields, index_name=self.index))
            await pipe.execute()

    async def retrieve(self, filters):
        result = await self.query.execute_query(self.client, self.index, self.translator, self._filter(filters))
        return {c.id for c in self.query.parse_redis_documents(result.docs, index_name=self.index)}

    async def size(self, filters):
        text = self.query.build_query_expression(self.translator, self._filter(filters))
        return (await self.query._get_total_count(self.client, self.index, text)).total

    async def delete(self, filters):
        batches = self.query.iter_doc_ids_for_deletion(self.client, self.index, self.translator, self._filter(filters))
        async for batch in batches:
            await self.query.delete_keys_batched(self.client, self.index, batch)

    async def ids(self):
        return {key.decode()[len(self.index) + 2:] async for key in self.client.scan_iter(match=f"{self.index}::*")}

    async def close(self):
        await drop_redis_index(self.client, self.index)


class RedisStoreAdapter(CauseNamingAdapter):
    """The Redis data store's full-text capability through its public operations,
    on an index of its own that the first create makes (types inferred from the
    fixture, as the query layer's adapter makes them). Differences from the
    table are those of the Redis query layer, but for stop words, which the
    store's index does not drop."""

    engine = "redis_store"
    operators = REDIS_OPERATORS

    def __init__(self, engine, client):
        from vorn_datastore.data_store.redis import RedisDataStore

        self.client = client
        self.index = f"vorn_conf_{uuid.uuid4().hex[:12]}"
        self.store = RedisDataStore(self.index, client=client).with_fulltext()
        self.capability = self.store.fulltext

    async def load(self, chunks):
        await self.capability.clear()
        await self.capability.create(copies(chunks))

    async def retrieve(self, filters):
        # options without a limit: every match
        return {c.id for c in await self.capability.retrieve(filters=filters, options=QueryOptions())}

    async def ids(self):
        return {key.decode()[len(self.index) + 2:] async for key in self.client.scan_iter(match=f"{self.index}::*")}

    async def close(self):
        await drop_redis_index(self.client, self.index)


class RedisVectorAdapter(RedisStoreAdapter):
    """The Redis data store's vector capability: the first write makes the index
    (flat cosine vector field and the fixture's inferred field types), and
    retrieval is a nearest-neighbour search asking for more neighbours than the
    fixture holds, so the filter alone decides. The differences are the store's
    (the same translation, an index without stop words), but for the chunk
    id, which its index holds as a TAG field. Counting is the
    store's, on an index that also holds an id TAG field; the full-text adapter
    runs it."""

    engine = "redis_vector"
    modes = ("retrieve", "delete")

    def __init__(self, engine, client):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.data_store.redis import RedisDataStore

        self.client = client
        self.index = f"vorn_conf_vec_{uuid.uuid4().hex[:12]}"
        self.store = RedisDataStore(self.index, client=client).with_vector(FakeEMInvoker(4))
        self.capability = self.store.vector

    async def load(self, chunks):
        await self.capability.clear()
        await self.capability.create_from_vector([(chunk, [1.0, 0.5, 0.25, float(i)])
                                                  for i, chunk in enumerate(copies(chunks))])

    async def retrieve(self, filters):
        found = await self.capability.retrieve_by_vector([1.0, 0.0, 0.0, 0.0], filters=filters,
                                                         options=QueryOptions(limit=100))
        return {c.id for c in found}


class SQLAdapter(StoreAdapter):
    """The SQL data store on a test database (SQLite, PostgreSQL or MariaDB)
    through its public full-text operations. `store_class` lets the PostgreSQL
    store run the same table."""

    def __init__(self, engine, sa_engine, store_class=None):
        from vorn_datastore.data_store.sql import SQLDataStore

        self.engine = engine
        self.store = (store_class or SQLDataStore)(sa_engine)
        self.capability = None
        self.operators = frozenset()

    def _register(self):
        """Registers the capability under test on the initialised store."""
        self.store.with_fulltext()
        self.capability = self.store.fulltext

    async def load(self, chunks):
        if self.capability is None:
            await self.store.initialize()
            self._register()
            self.operators = frozenset(self.capability.query_features.filter_operators)
        await self.capability.clear()
        await self.capability.create(copies(chunks))

    async def close(self):
        await self.store.close()

    async def ordered(self, filters, order_by):
        found = await self.capability.retrieve(filters=filters, options=QueryOptions(order_by=order_by))
        return tuple(c.id for c in found)


class PostgreSQLVectorAdapter(SQLAdapter):
    """The PostgreSQL store's vector capability: retrieval by a query text
    (every stored chunk within the limit), deletes through it as well; every
    id held is read through the full-text capability."""

    def __init__(self, engine, sa_engine):
        from fake_invokers import FakeEMInvoker
        from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

        super().__init__(engine, sa_engine, lambda e: PostgreSQLDataStore(e, embedding_dimension=8))
        self.invoker = FakeEMInvoker(8)

    def _register(self):
        self.store.with_fulltext().with_vector(self.invoker)
        self.capability = self.store.vector

    async def retrieve(self, filters):
        found = await self.capability.retrieve("query", filters=filters, options=QueryOptions(limit=100))
        return {c.id for c in found}

    async def ids(self):
        return {c.id for c in await self.store.fulltext.retrieve()}
