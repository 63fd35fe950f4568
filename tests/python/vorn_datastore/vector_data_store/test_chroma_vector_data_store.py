"""The Chroma vector store against the engine, on each client type (the HTTP
client with the server's token): construction, the library fallback, size,
queries, writes, deletes and the cache lookups."""

import asyncio
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from chroma_vectors import at_squared_distance, unit
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.vector_data_store import ChromaVectorDataStore
from vorn_datastore.vector_data_store.chroma_vector_data_store import DEFAULT_NUM_CANDIDATES, ChromaClientType
from vorn_inference.em_invoker.langchain import EMInvokerEmbeddings

pytestmark = pytest.mark.engine("chroma")

SETTINGS = {"client_settings": {"anonymized_telemetry": False}}


def run(coroutine):
    return asyncio.run(coroutine)


def chunks(*pairs, **metadata_of):
    return [Chunk(id=i, content=c, metadata=metadata_of.get(i, {"n": n})) for n, (i, c) in enumerate(pairs)]


# --- construction -----------------------------------------------------------------------------------

def test_each_client_type_makes_a_working_store(make_vector_store):
    invoker = FakeEMInvoker(4)
    store = make_vector_store(embedding=invoker)
    assert store.embedding is invoker
    assert isinstance(store.vector_store.embeddings, EMInvokerEmbeddings)
    assert store.num_candidates == DEFAULT_NUM_CANDIDATES == 50
    assert run(store.get_size()) == 0
    run(store.add_chunks(Chunk(id="a", content="alpha", metadata={})))
    assert run(store.get_size()) == 1


@pytest.mark.parametrize("options, error, message", [
    ({"client_type": "persistent"}, ValueError, "The `persist_directory` param is required for `PERSISTENT` client type."),
    ({"client_type": ChromaClientType.PERSISTENT, "persist_directory": ""}, ValueError,
     "The `persist_directory` param is required for `PERSISTENT` client type."),
    ({"client_type": "http", "host": "localhost", "port": 0}, ValueError,
     "The `host` and `port` params are required for `HTTP` client type."),
    ({"client_type": "http", "host": "", "port": 8000}, ValueError,
     "The `host` and `port` params are required for `HTTP` client type."),
    ({"client_type": "MEMORY"}, ValueError, "Unknown client type: MEMORY"),
    ({"embedding": "model"}, TypeError, "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got str"),
    ({"embedding": 3}, TypeError, "`embedding` must be an instance of `BaseEMInvoker` or `Embeddings`, got int"),
    # a token never goes in clear to another machine unless the caller says so
    ({"client_type": "http", "host": "10.255.255.1", "port": 8000, "headers": {"x-token": "secret"}}, ValueError,
     "Refusing to send `headers` over plain HTTP to a host other than loopback"),
])
def test_construction_refuses_bad_options(options, error, message):
    with pytest.raises(error) as caught:
        ChromaVectorDataStore("vorn-refused", **options, **SETTINGS)
    assert str(caught.value).startswith(message)


def test_a_langchain_embeddings_object_is_used_as_it_is(memory_vector_store):
    embeddings = EMInvokerEmbeddings(em_invoker=FakeEMInvoker(4))
    store = memory_vector_store(embedding=embeddings)
    assert store.embedding is embeddings and store.vector_store.embeddings is embeddings


def test_client_settings_reach_the_client_and_other_keywords_the_wrapper(memory_vector_store):
    store = memory_vector_store(collection_metadata={"purpose": "test"})
    assert store.vector_store._collection.metadata == {"purpose": "test"}
    with pytest.raises(TypeError):
        memory_vector_store(client=None)


def test_create_client_can_be_replaced_by_a_subclass(tmp_path):
    import chromadb

    seen = []

    class OwnClient(ChromaVectorDataStore):
        def _create_client(self, client_type, persist_directory, host, port, headers, kwargs):
            seen.append((client_type, dict(kwargs)))
            kwargs.pop("client_settings")
            return chromadb.PersistentClient(path=str(tmp_path / "own"),
                                             settings=chromadb.Settings(anonymized_telemetry=False))

    store = OwnClient("vorn-own-client", embedding=FakeEMInvoker(4), **SETTINGS)
    assert seen == [("memory", {"client_settings": {"anonymized_telemetry": False}})]
    assert run(store.get_size()) == 0 and store._logger.name == "OwnClient"


def test_the_client_library_falls_back_to_pysqlite3_on_a_runtime_error():
    code = textwrap.dedent("""
        import sys
        from fake_invokers import FakeEMInvoker

        class Refuse:
            failed = False
            def find_spec(self, name, path=None, target=None):
                if name == "chromadb" and not Refuse.failed:
                    Refuse.failed = True
                    raise RuntimeError("Your system has an unsupported version of sqlite3")
                return None

        sys.meta_path.insert(0, Refuse())
        from vorn_datastore.vector_data_store import ChromaVectorDataStore
        assert "chromadb" not in sys.modules
        store = ChromaVectorDataStore("vorn-fallback", embedding=FakeEMInvoker(4),
                                      client_settings={"anonymized_telemetry": False})
        assert Refuse.failed and sys.modules["sqlite3"].__name__ == "pysqlite3" and "pysqlite3" not in sys.modules
        import asyncio
        assert asyncio.run(store.get_size()) == 0
        """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


# --- queries ----------------------------------------------------------------------------------------

def test_query_cuts_to_top_k_of_num_candidates(make_vector_store):
    store = make_vector_store(num_candidates=3)
    run(store.add_chunks(chunks(*[(f"c{i}", f"text {i}") for i in range(5)])))
    for search in (lambda k: store.query("text 1", top_k=k), lambda k: store.query_by_vector(unit(1.0), top_k=k,
                                                                                             min_similarity=0)):
        assert len(run(search(100))) == 3
        assert run(search(0)) == []
    found = run(store.query("text 1", top_k=1))
    assert [c.id for c in found] == ["c1"] and 0.9999 < found[0].score < 1


def test_query_by_vector_keeps_scores_at_or_above_min_similarity(make_vector_store):
    store = make_vector_store(vectors={"near": at_squared_distance(0.2), "far": at_squared_distance(0.25)})
    run(store.add_chunks(chunks(("near", "near"), ("far", "far"))))
    found = run(store.query_by_vector(unit(1.0)))
    assert [c.id for c in found] == ["near"]
    assert found[0].score == pytest.approx(1 / 1.20001, abs=1e-6)
    assert [c.id for c in run(store.query_by_vector(unit(1.0), min_similarity=0))] == ["near", "far"]
    # query has no threshold
    assert [c.id for c in run(store.query("near", top_k=5))][:1] == ["near"]


def test_query_filters_by_metadata_and_document(make_vector_store):
    store = make_vector_store()
    run(store.add_chunks(chunks(("a", "red apple"), ("b", "green apple"), ("c", "red car"))))
    found = run(store.query("red", retrieval_params={"filter": {"n": {"$gte": 1}},
                                                     "where_document": {"$contains": "apple"}}))
    assert [c.id for c in found] == ["b"]


def test_query_by_id_takes_one_id_or_a_list(make_vector_store):
    store = make_vector_store()
    run(store.add_chunks(chunks(("a", "one"), ("b", "two"))))
    single, listed = run(store.query_by_id("a")), run(store.query_by_id(["a"]))
    assert single == listed == [Chunk(id="a", content="one", metadata={"n": 0})]
    assert single[0].score is None
    assert sorted(c.id for c in run(store.query_by_id(["a", "b", "missing"]))) == ["a", "b"]


def test_query_by_field_takes_filter_where_document_and_limit(make_vector_store):
    store = make_vector_store()
    run(store.add_chunks(chunks(*[(f"c{i}", "even" if i % 2 == 0 else "odd") for i in range(6)])))
    assert len(run(store.query_by_field({}))) == 6
    assert len(run(store.query_by_field(None, limit=4))) == 4
    assert sorted(c.id for c in run(store.query_by_field({"filter": {"n": {"$lt": 3}},
                                                          "where_document": {"$contains": "even"}}))) == ["c0", "c2"]
    with pytest.raises(TypeError):
        run(store.query_by_field({}, where={"n": 1}))


# --- writes and deletes -----------------------------------------------------------------------------

def test_add_chunks_returns_the_ids_and_gives_an_empty_id_a_new_one(make_vector_store):
    store = make_vector_store()
    assert run(store.add_chunks(Chunk(id="a", content="one", metadata={"k": 1}))) == ["a"]
    [new_id] = run(store.add_chunks([Chunk(id="", content="two", metadata={"k": 2})]))
    assert new_id and new_id != "a"
    assert run(store.query_by_id(new_id))[0].content == "two"


def test_deletes_by_filter_by_id_and_all(make_vector_store):
    store = make_vector_store()
    run(store.add_chunks(chunks(*[(f"c{i}", f"text {i}") for i in range(5)])))
    run(store.delete_chunks(where={"n": 0}))
    run(store.delete_chunks(where_document={"$contains": "text 1"}))
    run(store.delete_chunks_by_ids("c2"))
    run(store.delete_chunks_by_ids([]))  # deletes nothing
    assert sorted(c.id for c in run(store.query_by_field({}))) == ["c3", "c4"]
    run(store.delete_chunks())  # no filter: the whole collection
    assert run(store.get_size()) == 0
    run(store.delete_chunks())  # on an empty collection: nothing to do


def test_delete_without_filters_empties_a_collection_larger_than_one_client_batch(memory_vector_store):
    store = memory_vector_store()
    collection = store.vector_store._collection
    batch = store.vector_store._client.get_max_batch_size()
    total = batch + 10
    for start in range(0, total, batch):
        ids = [f"r{i}" for i in range(start, min(total, start + batch))]
        collection.add(ids=ids, documents=ids, embeddings=[unit(1.0)] * len(ids))
    run(store.delete_chunks())
    assert run(store.get_size()) == 0


@pytest.mark.parametrize("call", [
    lambda s: s.delete_least_frequently_used_entries(1),
    lambda s: s.delete_least_recently_used_entries(1),
])
def test_capacity_eviction_hooks_are_not_offered_and_delete_nothing(memory_vector_store, call):
    store = memory_vector_store()
    run(store.store_cache("k", "v"))
    with pytest.raises(NotImplementedError) as caught:
        run(call(store))
    assert str(caught.value) == ""
    assert run(store.get_size()) == 1


def test_clear_and_deletes_by_key_and_by_expiry(memory_vector_store):
    from datetime import datetime, timedelta, timezone

    store = memory_vector_store()
    now = datetime.now(timezone.utc)
    fill(store, ("a", "1"), ("b", "2", {"colour": "red"}), ("b", "3", {"colour": "blue"}), ("c", "4"),
         ("old", "5", {"expire_at": (now - timedelta(seconds=5)).isoformat()}),
         ("new", "6", {"expire_at": (now + timedelta(hours=1)).isoformat()}))
    run(store.delete_entries_by_key("b", metadata={"colour": "red"}))
    run(store.delete_entries_by_key(["a", "c"]))
    run(store.delete_expired_entries(now=now.astimezone()))  # a local time names the same instant
    assert sorted((e.content, e.metadata["cache_value"]) for e in run(store.query_by_field({}))) == [
        ("b", "3"), ("new", "6")]
    run(store.delete_expired_entries(now=now + timedelta(hours=2), max_size=0))
    assert run(store.get_size()) == 2
    run(store.clear())
    assert run(store.get_size()) == 0
    run(store.store_cache("k", "v"))
    assert run(store.exact_match("k")) == "v"


# --- cache lookups ----------------------------------------------------------------------------------

def fill(store, *entries):
    for key, value, *metadata in entries:
        run(store.store_cache(key, value, metadata[0] if metadata else None))


def test_fuzzy_match_ignores_case_and_counts_edits(make_vector_store):
    store = make_vector_store()
    fill(store, ("hello", "greeting"), ("xyzzy", "other"))
    assert run(store.fuzzy_match("Hello")) == "greeting"
    assert run(store.fuzzy_match("helo", max_distance=1)) == "greeting"
    assert run(store.fuzzy_match("hexxx")) is None  # distance 3
    assert run(store.fuzzy_match("")) is None


@pytest.mark.parametrize("entries, expected", [
    ([("abxy", "x"), ("abce", ""), ("abcf", "y")], "x"),  # the empty-valued entry still bounds the distance
    ([("abxy", "x"), ("abcf", "y")], "y"),
    ([("abce", "first"), ("abcf", "second")], "first"),  # equally close: the first stays
])
def test_fuzzy_match_picks_the_closest_valued_entry(memory_vector_store, entries, expected):
    store = memory_vector_store()
    fill(store, *entries)
    assert run(store.fuzzy_match("abcd")) == expected


def test_fuzzy_match_with_metadata_conditions(memory_vector_store):
    store = memory_vector_store()
    fill(store, ("hello", "en", {"lang": "en", "v": 1}), ("hello", "de", {"lang": "de", "v": 1}))
    assert run(store.fuzzy_match("hello", metadata={"lang": "de"})) == "de"
    assert run(store.fuzzy_match("hello", metadata={"lang": "de", "v": 1})) == "de"
    assert run(store.fuzzy_match("hello", metadata={"lang": "de", "v": 2})) is None


def test_exact_match_under_metadata_conditions(make_vector_store):
    store = make_vector_store()
    fill(store, ("k", "first", {"a": 1, "b": "x"}), ("k", "second", {"a": 2, "b": "x"}), ("other", "o"))
    assert run(store.exact_match("k", metadata={"a": 2, "b": "x"})) == "second"
    assert run(store.exact_match("k", metadata={"a": 2, "b": "y"})) is None
    assert run(store.exact_match("k", metadata={"a": 1})) == "first"
    assert run(store.exact_match("k", metadata={})) in {"first", "second"}
    assert run(store.exact_match("k", metadata={"original_key": "other"})) == "o"
    assert run(store.exact_match("missing")) is None


def test_exact_match_treats_an_empty_stored_value_as_a_miss(memory_vector_store):
    store = memory_vector_store()
    fill(store, ("k", ""))
    assert run(store.exact_match("k")) is None


def test_semantic_match_hit_and_miss(make_vector_store, caplog):
    store = make_vector_store(vectors={"stored key": unit(1.0), "asked": at_squared_distance(0.2),
                                       "far away": unit(-1.0)})
    assert run(store.semantic_match("asked")) is None  # empty collection: nothing logged
    assert not caplog.records
    fill(store, ("stored key", "value", {"kind": "a"}))
    assert run(store.semantic_match("asked")) == "value"
    assert run(store.semantic_match("asked", metadata={"kind": "a"})) == "value"
    assert run(store.semantic_match("asked", metadata={"kind": "b"})) is None
    with caplog.at_level(logging.DEBUG, logger="ChromaVectorDataStore"):
        assert run(store.semantic_match("far away", min_similarity=0.5)) is None
    [record] = [r for r in caplog.records if r.name == "ChromaVectorDataStore"]
    assert record.getMessage() == "No match found for key far away with min_similarity 0.5"
    assert run(store.semantic_match("far away", min_similarity=0)) == "value"
