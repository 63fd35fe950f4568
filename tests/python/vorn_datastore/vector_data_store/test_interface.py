"""The vector-store interface and the cache mixin on stand-in stores: abstract
hooks, the default answers, the reserved metadata of cache entries and
`as_cache`."""

import asyncio
import datetime
import inspect

import pytest

from vorn_datastore.cache.vector_cache.vector_cache import VectorCache
from vorn_datastore.vector_data_store.mixin.cache_compatible_mixin import CacheCompatibleMixin
from vorn_datastore.vector_data_store.vector_data_store import BaseVectorDataStore

STORE_HOOKS = ["query", "query_by_id", "add_chunks", "delete_chunks", "delete_chunks_by_ids"]
CACHE_HOOKS = ["_store_cache", "exact_match", "fuzzy_match", "semantic_match", "delete_expired_entries",
               "delete_least_frequently_used_entries", "delete_least_recently_used_entries",
               "delete_entries_by_key"]


async def _nothing(self, *args, **kwargs):
    return None


def store_class(omit=(), bases=(BaseVectorDataStore,), hooks=STORE_HOOKS):
    body = {name: _nothing for name in hooks if name not in omit}
    return type("Partial", bases, body)


class RecordingStore(BaseVectorDataStore, CacheCompatibleMixin):
    """Every hook provided; `_store_cache` records its arguments."""

    def __init__(self):
        self.written = []

    async def _store_cache(self, key, value, metadata=None):
        self.written.append((key, value, metadata))
        return "ignored"

    query = query_by_id = add_chunks = delete_chunks = delete_chunks_by_ids = _nothing
    exact_match = fuzzy_match = semantic_match = delete_expired_entries = _nothing
    delete_least_frequently_used_entries = delete_least_recently_used_entries = delete_entries_by_key = _nothing


@pytest.mark.parametrize("omitted", STORE_HOOKS)
def test_a_store_without_one_abstract_operation_cannot_be_made(omitted):
    with pytest.raises(TypeError, match=omitted):
        store_class(omit=(omitted,))()
    store_class()()  # all five: it can


@pytest.mark.parametrize("omitted", CACHE_HOOKS)
def test_a_cache_store_without_one_cache_hook_cannot_be_made(omitted):
    hooks = STORE_HOOKS + CACHE_HOOKS
    with pytest.raises(TypeError, match=omitted):
        store_class(omit=(omitted,), bases=(BaseVectorDataStore, CacheCompatibleMixin), hooks=hooks)()


class SubStore(store_class()):
    pass


@pytest.mark.parametrize("operation, args", [
    ("get_size", ()),
    ("query_by_field", ({"a": 1},)),
    ("query_by_vector", ([0.1, 0.2],)),
])
def test_default_operations_name_the_most_derived_class_and_the_operation(operation, args):
    message = (f"The method `SubStore.{operation}` is not implemented. Subclasses should override this method "
               "to provide the intended functionality.")
    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(getattr(SubStore(), operation)(*args))
    assert str(caught.value) == message


def test_clear_by_default_does_nothing_and_embedding_reads_the_instance_field():
    one, other = SubStore(), store_class()()
    assert asyncio.run(one.clear()) is None
    assert one.embedding is None and other.embedding is None
    one._embedding = "model"
    assert one.embedding == "model" and other.embedding is None


@pytest.mark.parametrize("hook, args", [(name, ("k",)) for name in STORE_HOOKS if name != "delete_chunks"]
                         + [("delete_chunks", ())])
def test_base_versions_of_the_abstract_operations_raise_without_a_message(hook, args):
    class Delegating(store_class()):
        pass

    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(getattr(BaseVectorDataStore, hook)(Delegating(), *args))
    assert str(caught.value) == ""


def test_interface_defaults_and_logger():
    signature = inspect.signature(BaseVectorDataStore.query_by_vector)
    assert signature.parameters["top_k"].default == 10
    assert signature.parameters["min_similarity"].default == 0.8
    assert inspect.signature(BaseVectorDataStore.query).parameters["top_k"].default == 10
    assert inspect.signature(BaseVectorDataStore.query_by_field).parameters["limit"].default is None
    assert BaseVectorDataStore._logger.name == "vorn_datastore.vector_data_store.vector_data_store"
    assert inspect.signature(CacheCompatibleMixin.semantic_match).parameters["min_similarity"].default == 0.8


# --- store_cache ---------------------------------------------------------------------------------

def written(metadata):
    store = RecordingStore()
    assert asyncio.run(store.store_cache("key", "value", metadata)) is None
    return store.written


@pytest.mark.parametrize("metadata", [None, {}])
def test_store_cache_writes_the_reserved_keys_first_with_a_utc_time(metadata):
    before = datetime.datetime.now(datetime.timezone.utc)
    [(key, value, merged)] = written(metadata)
    assert (key, value) == ("key", "value")
    assert list(merged) == ["original_key", "cache_value", "cache_created"]
    assert merged["original_key"] == "key" and merged["cache_value"] == "value"
    created = datetime.datetime.fromisoformat(merged["cache_created"])
    assert created.utcoffset() == datetime.timedelta(0)
    assert before <= created <= datetime.datetime.now(datetime.timezone.utc)


def test_store_cache_puts_the_callers_keys_after_the_reserved_ones_unchanged():
    caller = {"b": 1, "Original_Key": "x", "ttl": 60, "expire_at": "t", "last_used_at": "u", "access_count": 2}
    [(_, _, merged)] = written(caller)
    assert list(merged) == ["original_key", "cache_value", "cache_created", *caller]
    assert caller == {"b": 1, "Original_Key": "x", "ttl": 60, "expire_at": "t", "last_used_at": "u",
                      "access_count": 2}


@pytest.mark.parametrize("metadata, listed", [
    ({"cache_created": 1, "original_key": 2, "other": 3}, "['original_key', 'cache_created']"),
    ({"cache_value": 1}, "['cache_value']"),
])
def test_store_cache_refuses_reserved_keys_and_writes_nothing(metadata, listed):
    store = RecordingStore()
    with pytest.raises(ValueError) as caught:
        asyncio.run(store.store_cache("key", "value", metadata))
    assert str(caught.value) == f"Metadata keys {listed} are reserved for default metadata."
    assert store.written == []


def test_store_cache_keeps_a_none_value():
    store = RecordingStore()
    asyncio.run(store.store_cache("key", None))
    assert store.written[0][2]["cache_value"] is None


def test_as_cache_makes_a_new_cache_over_the_store_each_time():
    store = RecordingStore()
    one, two = store.as_cache(), store.as_cache()
    assert isinstance(one, VectorCache) and one is not two
    assert one.vector_store is store and two.vector_store is store
    assert one.eviction_manager is None and one.eviction_strategy is None
    assert one.matching_strategy == "exact"
    assert one.matching_config == {} and one.saving_config == {}
    config = {"max_distance": 1}
    fuzzy = store.as_cache(matching_strategy="fuzzy", matching_config=config)
    assert fuzzy.matching_strategy == "fuzzy" and fuzzy.matching_config is config


# --- the sibling stand-ins, as the vector stores call them --------------------------------------

def test_the_stand_ins_serve_the_calls_the_vector_stores_make():
    from fake_invokers import FakeEMInvoker
    from vorn_core.schema import Chunk
    from vorn_core.utils import LoggerManager
    from vorn_core.utils.imports import check_optional_packages
    from vorn_inference.em_invoker.langchain import EMInvokerEmbeddings

    check_optional_packages(["chromadb", "pysqlite3-binary"], extras="chroma-pysqlite3")
    with pytest.raises(ImportError, match="no-such-extra"):
        check_optional_packages("no_such_module_here", extras="no-such-extra")
    assert LoggerManager().get_logger("ChromaVectorDataStore").name == "ChromaVectorDataStore"
    chunk = Chunk(id="a", content="text", metadata={"k": 1}, score=0.5)
    assert (chunk.id, chunk.content, chunk.metadata, chunk.score) == ("a", "text", {"k": 1}, 0.5)
    invoker = FakeEMInvoker(4)
    embeddings = EMInvokerEmbeddings(em_invoker=invoker)
    expected = list(invoker.embed("text"))
    assert embeddings.embed_query("text") == pytest.approx(expected)
    assert asyncio.run(embeddings.aembed_documents(["text"])) == [pytest.approx(expected)]
