"""The stores that run the capability contract, one adapter each.

A back end joins the contract by adding an adapter here: a class with

- `name`: shown in the test ids;
- `capabilities`: the CapabilityType members whose contract it runs
  (FULLTEXT, VECTOR, HYBRID, FILE);
- `engine` (optional): the engine it needs, which marks its tests;
- `async make(em_invoker, encryptor=None)`: a fresh, empty store (a
  BaseDataStore) with those capabilities registered, and with
  `with_encryption(encryptor, ["content"])` when an encryptor is given;
- `async stored_contents(store)`: the content of every stored record as the
  engine keeps it (what encryption must hide), or None when the engine cannot
  be read around the store;
- `async close(store)`: drop what `make` created (indexes, collections);
- optionally `omits`: test name -> why this adapter cannot run it (the test is
  not generated for it; name where the behaviour is proven instead).

An engine back end starts its engine with the project's own scripts and reads
its connection facts as its other tests do; its adapter makes a uniquely named
index per store so that runs do not meet.
"""

from __future__ import annotations

from dict_store import DictStore
from engines.search_support import own_index_name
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


# --- Milvus -------------------------------------------------------------------------
class MilvusAdapter:
    """The Milvus back end on the project's Milvus engine: the full-text and the
    vector capability each on a collection of their own, per store."""

    name = engine = "milvus"
    capabilities = (CapabilityType.FULLTEXT, CapabilityType.VECTOR)

    async def make(self, em_invoker, encryptor=None):
        import secrets

        from engines.support import engine_info
        from vorn_datastore.data_store.milvus import MilvusDataStore

        info = engine_info("milvus")
        name = f"vorn_contract_{secrets.token_hex(6)}"
        store = MilvusDataStore(uri=info["uri"], token=info["token"], collection_name=name)
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_fulltext().with_vector(em_invoker, collection_name=f"{name}_vec", dimension=em_invoker.dimension,
                                          distance_metric="COSINE")
        # reads meet the server's error on a collection not yet made: make them empty first
        await store.fulltext.ensure_index()
        await store.vector.ensure_index()
        return store

    @staticmethod
    def _collections(store):
        return [store.fulltext.collection_name, store.vector.collection_name]

    async def stored_contents(self, store):
        contents = []
        for name in self._collections(store):
            if await store.client.has_collection(name):
                rows = await store.client.query(collection_name=name, filter="", output_fields=["content"], limit=1000)
                contents += [row["content"] for row in rows]
        return contents

    async def close(self, store):
        for name in self._collections(store):
            if await store.client.has_collection(name):
                await store.client.drop_collection(name)


class MilvusHybridAdapter:
    """The Milvus store's hybrid capability (a BM25 branch on the content and a
    dense branch) on a collection of its own, per store."""

    name = "milvus_hybrid"
    engine = "milvus"
    capabilities = (CapabilityType.HYBRID,)

    async def make(self, em_invoker, encryptor=None):
        import secrets

        from engines.support import engine_info
        from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
        from vorn_datastore.data_store.milvus import MilvusDataStore

        info = engine_info("milvus")
        store = MilvusDataStore(uri=info["uri"], token=info["token"],
                                collection_name=f"vorn_contract_{secrets.token_hex(6)}")
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_hybrid([SearchConfig(search_type=HybridSearchType.FULLTEXT, field="content"),
                           SearchConfig(search_type=HybridSearchType.VECTOR, field="dense", em_invoker=em_invoker)])
        await store.hybrid.ensure_index()  # reads of an empty store need the collection
        return store

    async def stored_contents(self, store):
        rows = await store.client.query(collection_name=store.collection_name, filter="", output_fields=["content"],
                                        limit=1000)
        return [row["content"] for row in rows]

    async def close(self, store):
        if await store.client.has_collection(store.collection_name):
            await store.client.drop_collection(store.collection_name)


class SearchStoreAdapter:
    """An Elasticsearch-like store on its node (scripts/engines/<engine>), one
    index per store."""

    name: str
    capabilities = (CapabilityType.FULLTEXT,)

    def _new(self, index):
        raise NotImplementedError

    async def make(self, em_invoker, encryptor=None):
        store = self._new(own_index_name("contract"))
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        return store.with_fulltext()

    async def stored_contents(self, store):
        response = await store.client.search(index=store.index_name, body={"size": 100})
        return [hit["_source"]["text"] for hit in response["hits"]["hits"]]

    async def close(self, store):
        await store.client.indices.delete(index=store.index_name, ignore_unavailable=True)
        await store.close()


class ElasticsearchAdapter(SearchStoreAdapter):
    """The Elasticsearch store. Its node has no scripting, update- or
    delete-by-query: those contracts run through the same shared code on
    OpenSearch, and the Elasticsearch requests are checked by the recorder
    tests. An update without filters changes every document on both engines
    (by design), so neither runs that contract."""

    name = engine = "elasticsearch"
    _elsewhere = "update and delete by query need modules this node lacks (OpenSearch and request tests)"
    omits = {
        "test_update_reaches_exactly_the_matching_records": _elsewhere,
        "test_unconstrained_update_and_delete_change_nothing": _elsewhere,
        "test_delete_removes_the_matching_records_and_clear_removes_all": _elsewhere,
        "test_encrypted_content_round_trips": _elsewhere,
    }

    def _new(self, index):
        from engines.support import engine_info
        from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

        return ElasticsearchDataStore(index, url=engine_info("elasticsearch")["url"])


class OpenSearchAdapter(SearchStoreAdapter):
    """The OpenSearch store (basic authentication)."""

    name = engine = "opensearch"
    omits = {
        "test_unconstrained_update_and_delete_change_nothing":
            "an update without filters updates every document (search_stores and opensearch tests)",
    }

    def _new(self, index):
        from engines.support import engine_info
        from vorn_datastore.data_store.opensearch import OpenSearchDataStore

        info = engine_info("opensearch")
        return OpenSearchDataStore(index, url=info["url"], username=info["user"], password=info["password"])


class ChromaAdapter:
    """The Chroma store with both capabilities on one collection of its own
    (made with the tests' deterministic embedding function), on the in-memory
    client or on the HTTP server of scripts/engines/chroma."""

    capabilities = (CapabilityType.FULLTEXT, CapabilityType.VECTOR)

    def __init__(self, client_type):
        self.client_type = client_type
        self.name = f"chroma_{client_type}"
        self.engine = "chroma"

    async def make(self, em_invoker, encryptor=None):
        from engines.chroma_support import SETTINGS, prepare_collection, unique_name
        from engines.support import engine_info
        from vorn_datastore.data_store.chroma import ChromaDataStore

        options = {}
        if self.client_type == "http":
            info = engine_info("chroma")
            options = {"client_type": "http", "host": info["host"], "port": info["port"],
                       "headers": {info["header"]: info["token"]}}
        store = ChromaDataStore(unique_name("contract"), client_settings=dict(SETTINGS), **options)
        prepare_collection(store.client, store.collection_name)
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        return store.with_fulltext().with_vector(em_invoker=em_invoker)

    async def stored_contents(self, store):
        return store.fulltext.collection.get(include=["documents"])["documents"]

    async def close(self, store):
        store.client.delete_collection(store.collection_name)


# -- file stores ------------------------------------------------------------------


class FileSystemAdapter:
    """The file-system store under a temporary root."""

    name = "file_system"
    capabilities = (CapabilityType.FILE,)

    async def make(self, em_invoker, encryptor=None):
        import tempfile

        from vorn_datastore.data_store.file_system import FileSystemDataStore

        return FileSystemDataStore(tempfile.mkdtemp(prefix="vorn-contract-")).with_file()

    async def stored_contents(self, store):
        return None

    async def close(self, store):
        import shutil

        shutil.rmtree(store.root_dir, ignore_errors=True)


class ObjectStorageAdapter:
    """The object-storage store, on a bucket of its own in the S3 engine."""

    name = "object_storage"
    capabilities = (CapabilityType.FILE,)
    engine = "minio"

    async def make(self, em_invoker, encryptor=None):
        import secrets

        from engines.support import engine_info
        from vorn_datastore.data_store.object_storage import ObjectStorageDataStore

        info = engine_info("minio")
        return ObjectStorageDataStore(f"http://{info['endpoint']}", f"vorn-contract-{secrets.token_hex(6)}",
                                      info["access_key"], info["secret_key"], region=info["region"],
                                      create_bucket=True).with_file()

    async def stored_contents(self, store):
        return None

    async def close(self, store):
        client = store.file._client
        if client is None or not client.bucket_exists(store.bucket_name):
            return
        for item in client.list_objects(store.bucket_name, recursive=True):
            client.remove_object(store.bucket_name, item.object_name)
        client.remove_bucket(store.bucket_name)


ADAPTERS = [
    DictAdapter(),
    InMemoryAdapter(indexed=False),
    InMemoryAdapter(indexed=True),
    ElasticsearchAdapter(),
    OpenSearchAdapter(),
    ChromaAdapter("memory"),
    ChromaAdapter("http"),
    FileSystemAdapter(),
    ObjectStorageAdapter(),
    MilvusAdapter(),
    MilvusHybridAdapter(),
]


class ElasticsearchVectorAdapter:
    """The Elasticsearch store's vector capability on the same node, one index
    per store, mapped without quantisation (so that an exact match scores 1)."""

    name = "elasticsearch_vector"
    engine = "elasticsearch"
    capabilities = (CapabilityType.VECTOR,)
    omits = {name: ElasticsearchAdapter._elsewhere for name in ElasticsearchAdapter.omits
             if name != "test_unconstrained_update_and_delete_change_nothing"}  # the vector update skips it

    async def make(self, em_invoker, encryptor=None):
        store = self._new(own_index_name("contract"))
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_vector(em_invoker=em_invoker)
        dimension = len(await em_invoker.invoke("dimension"))
        await store.vector.ensure_index(mapping={"properties": {
            "text": {"type": "text"}, "metadata": {"type": "object"},
            "vector": {"type": "dense_vector", "dims": dimension, "index": True, "similarity": "cosine",
                       "index_options": {"type": "hnsw"}}}})
        return store

    _new = ElasticsearchAdapter._new
    stored_contents = ElasticsearchAdapter.stored_contents
    close = ElasticsearchAdapter.close


ADAPTERS.append(ElasticsearchVectorAdapter())


class OpenSearchVectorAdapter(OpenSearchAdapter):
    """The OpenSearch store's vector capability on its node, one k-NN index per
    store (lucene, the engine this node runs); every contract runs."""

    name = "opensearch_vector"
    capabilities = (CapabilityType.VECTOR,)
    omits = {}

    async def make(self, em_invoker, encryptor=None):
        store = self._new(own_index_name("contract"))
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_vector(em_invoker=em_invoker)
        await store.vector.ensure_index()
        return store


ADAPTERS.append(OpenSearchVectorAdapter())


class RedisAdapter:
    """The Redis store's full-text and vector capabilities on the search server,
    both on the store's one index (and key prefix "<index>::"), one per store:
    whichever capability operates first makes the index, the other adds the
    fields it needs. The store makes and owns its client."""

    name = "redis"
    engine = "redis-stack"
    capabilities = (CapabilityType.FULLTEXT, CapabilityType.VECTOR)

    async def make(self, em_invoker, encryptor=None):
        from engines.support import engine_info
        from vorn_datastore.data_store.redis import RedisDataStore

        info = engine_info("redis-stack")
        url = f"redis://:{info['password']}@{info['host']}:{info['port']}/0"
        store = RedisDataStore(own_index_name("contract"), url=url)
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        return store.with_fulltext().with_vector(em_invoker)

    async def stored_contents(self, store):
        keys = [key async for key in store.client.scan_iter(match=f"{store.index_name}::*")]
        return [(await store.client.hget(key, "content")).decode() for key in keys]

    async def close(self, store):
        from conformance.adapters import drop_redis_index

        await drop_redis_index(store.client, store.index_name)
        await store.close()


ADAPTERS.append(RedisAdapter())


async def _admin_execute(kind, statement):
    """Runs one statement as the administrator of the PostgreSQL ("postgres")
    or MariaDB ("mariadb") engine."""
    from engines.support import engine_info

    info = engine_info(kind)
    if kind == "postgres":
        import asyncpg

        admin = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                      password=info["password"], database=info["database"])
        await admin.execute(statement)
        await admin.close()
        return
    import aiomysql

    admin = await aiomysql.connect(host=info["host"], port=info["port"], user=info["user"],
                                   password=info["password"], autocommit=True)
    async with admin.cursor() as cur:
        await cur.execute(statement)
    admin.close()


class SQLAdapter:
    """The SQL data store (full-text) on a database of its own: a file for
    SQLite, a new database on the PostgreSQL or MariaDB server (dropped by
    `close`)."""

    capabilities = (CapabilityType.FULLTEXT,)

    def __init__(self, kind, store_class=None, capabilities=None):
        self.kind = kind
        self.name = f"sql_{kind}" if store_class is None else f"{store_class.__name__}_{kind}"
        self.store_class = store_class
        # SQLite needs no engine; the servers run under scripts/engines/<kind>
        self.engine = None if kind == "sqlite" else kind
        if capabilities is not None:
            self.capabilities = capabilities
        self.databases = {}

    async def _database_url(self):
        import secrets
        import tempfile

        from engines.support import engine_info

        name = f"vorn_test_{secrets.token_hex(6)}"
        if self.kind == "sqlite":
            folder = tempfile.mkdtemp(prefix="vorn-contract-")
            return f"sqlite:///{folder}/{name}.db", (folder,)
        info = engine_info(self.kind)
        if self.kind == "postgres":
            await _admin_execute(self.kind, f'CREATE DATABASE "{name}"')
            base = f"postgresql://{info['user']}:{info['password']}@{info['host']}:{info['port']}"
            return f"{base}/{name}", (name,)
        await _admin_execute(self.kind, f"CREATE DATABASE `{name}`")
        base = f"mysql://{info['user']}:{info['password']}@{info['host']}:{info['port']}"
        return f"{base}/{name}?charset=utf8mb4", (name,)

    async def make(self, em_invoker, encryptor=None):
        from vorn_datastore.data_store.sql import SQLDataStore

        url, handle = await self._database_url()
        if CapabilityType.VECTOR in self.capabilities:
            store = self.store_class(url, embedding_dimension=em_invoker.dimension)
        else:
            store = (self.store_class or SQLDataStore)(url)
        self.databases[id(store)] = handle
        await store.initialize()
        if encryptor is not None:
            store.with_encryption(encryptor, ["content"])
        store.with_fulltext()
        if CapabilityType.VECTOR in self.capabilities:
            store.with_vector(em_invoker)
        return store

    async def stored_contents(self, store):
        import sqlalchemy as sa

        async with store.engine.connect() as conn:
            return list((await conn.execute(sa.text(f"SELECT content FROM {store.table_name}"))).scalars())

    async def close(self, store):
        await store.close()
        handle = self.databases.pop(id(store))
        if self.kind == "sqlite":
            import shutil

            shutil.rmtree(handle[0], ignore_errors=True)
        elif self.kind == "postgres":
            await _admin_execute(self.kind, f'DROP DATABASE IF EXISTS "{handle[0]}" WITH (FORCE)')
        else:
            await _admin_execute(self.kind, f"DROP DATABASE IF EXISTS `{handle[0]}`")


def _postgresql_store():
    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    return PostgreSQLDataStore


ADAPTERS += [SQLAdapter("sqlite"), SQLAdapter("postgres"), SQLAdapter("mariadb"),
             SQLAdapter("postgres", _postgresql_store(), (CapabilityType.FULLTEXT, CapabilityType.VECTOR))]
