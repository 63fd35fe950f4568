"""The Chroma data store on each client type: how clients are made (and which
are refused), capability lookups, counting with and without filters over
records the tests write with their own embeddings, and filter translation on
the class."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from vorn_datastore.core.filters import QueryFilter
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException

pytestmark = pytest.mark.engine("chroma")

RECORDS = [
    ("r1", "alpha one", {"kind": "a", "rank": 1, "tags": ["x", "y"]}),
    ("r2", "beta two", {"kind": "b", "rank": 2, "cfg": {"deep": True}}),
    ("r3", "alpha three", {"kind": "a", "rank": 3}),
    ("r4", "gamma four", {"kind": "c", "rank": 4, "note": None}),
]


def write_records(store, records=RECORDS):
    from vorn_datastore.data_store.chroma.query import sanitize_metadata

    collection = store.client.get_or_create_collection(name=store.collection_name)
    collection.add(ids=[r[0] for r in records], documents=[r[1] for r in records],
                   embeddings=[[float(i), 1.0, 0.5] for i, _ in enumerate(records)],
                   metadatas=[sanitize_metadata(r[2]) for r in records])
    return collection


def chromadb():
    import chromadb as module

    return module


def test_a_store_on_a_name_alone_is_in_memory_with_nothing_registered(memory_store_maker):
    store = memory_store_maker()
    assert not store.client.get_settings().is_persistent
    assert store.client.get_settings().chroma_server_host is None
    assert store.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    assert store.supported_capabilities is not store.supported_capabilities
    assert store.registered_capabilities == []
    with pytest.raises(NotRegisteredException):
        store.fulltext
    with pytest.raises(NotRegisteredException):
        store.vector
    for kind in ("graph", "hybrid", "file"):
        with pytest.raises(NotSupportedException):
            getattr(store, kind)


def test_the_client_types_and_their_refusals(tmp_path):
    from vorn_datastore.data_store.chroma.data_store import ChromaClientType, ChromaDataStore

    assert [m.value for m in ChromaClientType] == ["memory", "persistent", "http"]
    make = ChromaDataStore._create_chroma_client
    client = make(client_type="persistent", persist_directory=str(tmp_path / "p"),
                  client_settings={"anonymized_telemetry": False})
    assert client.get_settings().is_persistent
    cases = [
        ({"client_type": "Persistent"}, "Unknown client type: Persistent"),
        ({"client_type": 7}, "Unknown client type: 7"),
        ({"client_type": "persistent"}, "The `persist_directory` param is required for `PERSISTENT` client type."),
        ({"client_type": "persistent", "persist_directory": ""}, "The `persist_directory` param is required"),
        ({"client_type": "http", "host": "127.0.0.1", "port": 0}, "The `host` and `port` params are required for "
                                                                  "`HTTP` client type."),
        ({"client_type": "http", "host": "", "port": 8000}, "The `host` and `port` params are required"),
        ({"client_type": "http", "port": 8000}, "The `host` and `port` params are required"),
        # credentials never leave in clear for another machine unless asked to
        ({"client_type": "http", "host": "chroma.example.com", "port": 8000, "headers": {"X-Chroma-Token": "s"}},
         "Refusing to send `headers` over plain HTTP to a host other than loopback"),
        ({"client_type": "http", "host": "10.1.2.3", "port": 8000, "headers": {"Authorization": "Bearer s"}},
         "Refusing to send `headers` over plain HTTP"),
    ]
    for options, message in cases:
        with pytest.raises(ValueError) as raised:
            ChromaDataStore("vorn-never-made", **options)
        assert message in str(raised.value), options


def test_settings_reach_the_client_library(tmp_path):
    from vorn_datastore.data_store.chroma.data_store import ChromaDataStore

    make = ChromaDataStore._create_chroma_client
    client = make(client_type="persistent", persist_directory=str(tmp_path / "set"),
                  client_settings={"anonymized_telemetry": False, "allow_reset": True})
    assert client.get_settings().allow_reset is True
    for i, settings in enumerate((None, {})):
        client = make(client_type="persistent", persist_directory=str(tmp_path / f"default{i}"),
                      client_settings=settings)
        assert client.get_settings().allow_reset is False and client.get_settings().anonymized_telemetry is True
    with pytest.raises(Exception) as raised:  # the library's own validation error, unchanged
        make(client_type="persistent", persist_directory=str(tmp_path / "bad"),
             client_settings={"chroma_server_http_port": "not a port"})
    assert "chroma_server_http_port" in str(raised.value)


class TestHttpClient:
    def info(self):
        from engines.support import engine_info

        return engine_info("chroma")

    def test_the_token_header_opens_the_server_and_a_wrong_one_is_refused(self, memory_store_maker):
        from vorn_datastore.data_store.chroma import ChromaDataStore

        info = self.info()
        store = ChromaDataStore("vorn-http-check", client_type="http", host=info["host"], port=info["port"],
                                headers={info["header"]: info["token"]}, client_settings={"anonymized_telemetry": False})
        assert store.client.heartbeat() > 0
        with pytest.raises(chromadb().errors.ChromaAuthError):
            ChromaDataStore("vorn-http-check", client_type="http", host=info["host"], port=info["port"],
                            headers={info["header"]: "wrong-" + info["token"]},
                            client_settings={"anonymized_telemetry": False})

    def test_tls_is_set_on_the_built_client(self):
        from vorn_datastore.data_store.chroma import ChromaDataStore

        info = self.info()
        # The server speaks plain HTTP: a client built for TLS fails in the handshake.
        with pytest.raises(Exception) as raised:
            ChromaDataStore("vorn-tls-check", client_type="http", host=info["host"], port=info["port"],
                            headers={info["header"]: info["token"]}, ssl=True,
                            client_settings={"anonymized_telemetry": False})
        chain, error = [], raised.value
        while error is not None:
            chain.append(error)
            error = error.__cause__ or error.__context__
        assert any("SSL" in str(e) or "ssl" in type(e).__module__ for e in chain), chain


async def test_get_size_on_each_client_type(make_store):
    store = make_store()
    assert await store.get_size() == 0  # the collection now exists, empty
    assert store.collection_name in [c.name for c in store.client.list_collections()]
    write_records(store)
    clause = F.eq("metadata.kind", "a")
    cases = [
        (None, 4),
        (clause, 2),
        (clause.to_query_filter(), 2),
        (QueryFilter(filters=[]), 4),
        (F.in_("id", ["r1", "r4", "zz"]).to_query_filter(), 2),
        (F.and_(F.eq("id", "r1"), F.eq("id", "r2")), 0),  # ids that do not intersect
        (F.in_("id", []).to_query_filter(), 0),
        (F.and_(F.in_("id", []), F.gte("metadata.rank", 1)), 0),
        (F.and_(F.text_contains("content", "alpha"), F.gt("metadata.rank", 1)), 1),
        (F.not_(F.eq("metadata.kind", "a")), 2),
    ]
    for filters, expected in cases:
        assert await store.get_size(filters) == expected, filters


async def test_get_size_failures_are_logged_and_wrapped(memory_store_maker, caplog):
    store = memory_store_maker()
    with pytest.raises(RuntimeError) as raised:
        await store.get_size(F.exists("metadata.kind"))
    assert str(raised.value).startswith("Failed to get size: Operator 'exists' is not supported")
    assert isinstance(raised.value.__cause__, NotImplementedError)
    failures = [r for r in caplog.records if r.levelname == "ERROR"]
    assert len(failures) == 1
    assert failures[0].getMessage().startswith(f"Failed to get size from datastore collection '{store.collection_name}': ")


def test_translate_query_filter_works_on_the_class():
    from vorn_datastore.data_store.chroma import ChromaDataStore

    t = ChromaDataStore.translate_query_filter
    assert t(None) is None and t(QueryFilter(filters=[])) is None
    assert t(F.eq("metadata.a", 1)) == {"where": {"a": 1}}
    assert t(F.and_(F.eq("id", "x"), F.text_contains("content", "c"), F.eq("b", 2))) == {
        "where": {"b": 2}, "where_document": {"$contains": "c"}, "ids": ["x"]}
    assert t(F.in_("id", []).to_query_filter()) == {"ids": []}
    with pytest.raises(NotImplementedError):
        t(F.or_(F.eq("id", "x"), F.eq("b", 2)))


def test_the_package_loads_without_loading_the_client_library():
    code = textwrap.dedent("""
        import sys
        import vorn_datastore, vorn_datastore.data_store
        import vorn_datastore.data_store.chroma as chroma
        from vorn_datastore.data_store.chroma import query, query_translator
        assert chroma.__all__ == ["ChromaDataStore", "ChromaFulltextCapability"], chroma.__all__
        assert "chromadb" not in sys.modules
        chroma.ChromaDataStore("vorn-lazy-check", client_settings={"anonymized_telemetry": False})
        assert "chromadb" in sys.modules
    """)
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_the_sqlite_fallback_runs_when_the_library_raises_a_runtime_error():
    """A loader that fails the first import of chromadb with RuntimeError, as
    an old built-in sqlite3 makes it fail: the guard puts pysqlite3 in the
    place of sqlite3 and loads the library again."""
    pytest.importorskip("pysqlite3", reason="pysqlite3-binary brings the fallback's SQLite")
    code = textwrap.dedent("""
        import importlib.abc, sys
        class FailOnce(importlib.abc.MetaPathFinder):
            failed = False
            def find_spec(self, name, path, target=None):
                if name == "chromadb" and not FailOnce.failed:
                    FailOnce.failed = True
                    raise RuntimeError("Your system has an unsupported version of sqlite3")
                return None
        sys.meta_path.insert(0, FailOnce())
        from vorn_datastore.data_store.chroma._chroma_import import safe_import_chromadb
        module = safe_import_chromadb()
        assert FailOnce.failed and module.__name__ == "chromadb"
        assert sys.modules["sqlite3"].__name__ == "pysqlite3" and "pysqlite3" not in sys.modules
        print("fallback ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy(), capture_output=True,
                         text=True)
    assert "fallback ok" in out.stdout
