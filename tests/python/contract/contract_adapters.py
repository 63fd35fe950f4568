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


class SQLAdapter:
    """The SQL data store (full-text) on a database of its own: a file for
    SQLite, a new database on the PostgreSQL or MariaDB server (dropped by
    `close`)."""

    capabilities = (CapabilityType.FULLTEXT,)

    def __init__(self, kind, store_class=None, capabilities=None):
        self.kind = kind
        self.name = f"sql_{kind}" if store_class is None else f"{store_class.__name__}_{kind}"
        self.store_class = store_class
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
            import asyncpg

            admin = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                          password=info["password"], database=info["database"])
            await admin.execute(f'CREATE DATABASE "{name}"')
            await admin.close()
            base = f"postgresql://{info['user']}:{info['password']}@{info['host']}:{info['port']}"
            return f"{base}/{name}", (name,)
        import aiomysql

        admin = await aiomysql.connect(host=info["host"], port=info["port"], user=info["user"],
                                       password=info["password"], autocommit=True)
        async with admin.cursor() as cur:
            await cur.execute(f"CREATE DATABASE `{name}`")
        admin.close()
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
            return
        from engines.support import engine_info

        info = engine_info(self.kind)
        if self.kind == "postgres":
            import asyncpg

            admin = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                          password=info["password"], database=info["database"])
            await admin.execute(f'DROP DATABASE IF EXISTS "{handle[0]}" WITH (FORCE)')
            await admin.close()
            return
        import aiomysql

        admin = await aiomysql.connect(host=info["host"], port=info["port"], user=info["user"],
                                       password=info["password"], autocommit=True)
        async with admin.cursor() as cur:
            await cur.execute(f"DROP DATABASE IF EXISTS `{handle[0]}`")
        admin.close()


def _postgresql_store():
    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    return PostgreSQLDataStore


ADAPTERS += [SQLAdapter("sqlite"), SQLAdapter("postgres"), SQLAdapter("mariadb"),
             SQLAdapter("postgres", _postgresql_store(), (CapabilityType.FULLTEXT, CapabilityType.VECTOR))]
