"""The declarative data-store factory: ids, configurations, credentials,
capability selection and checks, invoker resolution, hybrid entries, and the
rule that every configuration error is raised before a store class is called.
No engine is reached: a store is only constructed where it needs none."""

import copy
import functools
import importlib
import inspect
import types

import pytest
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk

from vorn_datastore import DataStoreConfig, HybridConfig
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
from vorn_datastore.data_store import build_data_store
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.constants import DEFAULT_CAPABILITIES_BY_TYPE, DataStoreType
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_inference.em_invoker import HashingEMInvoker

# the package binds the function over its module of the same name
factory = importlib.import_module("vorn_datastore.data_store.build_data_store")
T = DataStoreType
C = CapabilityType
VALID_TYPES = "\n".join(f"- '{t.value}'" for t in T)
VECTOR_MESSAGE = ("Capability 'vector' requires config['vector']['em_invoker'] or "
                  "config['vector']['em_invoker_config'].")
HYBRID_VECTOR_MESSAGE = ("Hybrid vector search requires SearchConfig.em_invoker, config['vector']['em_invoker'], "
                         "or config['vector']['em_invoker_config'].")
BUILT_TYPES = list(factory.DATA_STORE_PROVIDERS)


def spy_on(monkeypatch, store_type, base=None, **members):
    """Replaces the type's store class by a subclass (of `base`, else the
    row's class, with `members`) that records each construction's keywords."""
    row = factory.DATA_STORE_PROVIDERS[store_type]
    calls = []

    def __init__(self, **kwargs):
        calls.append(kwargs)
        super(cls, self).__init__(**kwargs)

    cls = type("Spy" + (base or row.datastore_class).__name__, (base or row.datastore_class,),
               {"__init__": __init__, **members})
    monkeypatch.setitem(factory.DATA_STORE_PROVIDERS, store_type, factory.DataStoreProvider(
        datastore_class=cls, credential_normalizer=row.credential_normalizer, name_field=row.name_field))
    return calls


def all_capabilities(self):
    return [C.FULLTEXT, C.VECTOR, C.HYBRID]


class Recorder(InMemoryDataStore):
    """An in-memory store that also offers hybrid search and records what its
    hybrid builder receives."""

    supported_capabilities = property(all_capabilities)

    def with_hybrid(self, config, **kwargs):
        self.hybrid_calls = getattr(self, "hybrid_calls", []) + [(config, kwargs)]
        return self


# --- ids -----------------------------------------------------------------------------


@pytest.mark.parametrize(("data_store_id", "expected"), [
    ("in-memory", (T.IN_MEMORY, "default")),
    ("  in-memory \t", (T.IN_MEMORY, "default")),
    ("in-memory/", (T.IN_MEMORY, "default")),
    ("in-memory/   ", (T.IN_MEMORY, "default")),
    ("in-memory/cache", (T.IN_MEMORY, "cache")),
    (" chroma / docs ", (T.CHROMA, "docs")),
    ("chroma/a/b", (T.CHROMA, "a/b")),
    ("file-system//srv/files", (T.FILE_SYSTEM, "/srv/files")),
    ("redis/idx:1 x", (T.REDIS, "idx:1 x")),
])
def test_ids_parse_to_type_and_name(data_store_id, expected):
    assert factory._parse_data_store_id(data_store_id) == expected


@pytest.mark.parametrize(("data_store_id", "message"), [
    ("chroma", "Invalid data_store_id: 'chroma'. Expected format '<data_store_type>/<name>'."),
    (" In-Memory ", "Invalid data_store_id: 'In-Memory'. Expected format '<data_store_type>/<name>'."),
    ("", "Invalid data_store_id: ''. Expected format '<data_store_type>/<name>'."),
    ("Chroma/docs", "Invalid data store type: 'Chroma'. Valid types include:\n" + VALID_TYPES),
    ("neo4j/graph", "Invalid data store type: 'neo4j'. Valid types include:\n" + VALID_TYPES),
    ("/docs", "Invalid data store type: ''. Valid types include:\n" + VALID_TYPES),
    ("chroma/", "Data store name is required for 'chroma'."),
    ("chroma /   ", "Data store name is required for 'chroma'."),
    ("object-storage/ ", "Data store name is required for 'object-storage'."),
])
def test_bad_ids_are_refused_with_their_message(data_store_id, message):
    with pytest.raises(ValueError) as caught:
        build_data_store(data_store_id, config={"unknown": 1})  # the id is checked before the configuration
    assert str(caught.value) == message
    if "Valid types" in message:
        assert isinstance(caught.value.__cause__, ValueError)  # the failed lookup
    with pytest.raises(TypeError, match="data_store_id must be a string"):
        build_data_store(b"in-memory")


def test_in_memory_name_is_checked_then_dropped(monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY)
    for data_store_id in ("in-memory", "in-memory/cache"):
        assert isinstance(build_data_store(data_store_id), InMemoryDataStore)
    assert calls == [{}, {}]


# --- configuration and constructor keywords ---------------------------------------------


def test_configuration_forms():
    record = DataStoreConfig(connection={"indexed": True})
    assert factory._normalize_config(record) is record
    for empty in (None, {}):
        assert factory._normalize_config(empty) == DataStoreConfig()
    assert factory._normalize_config({"capabilities": ["vector"]}).capabilities == ["vector"]
    with pytest.raises(ValueError, match="Extra inputs are not permitted"):
        build_data_store("in-memory", config={"connections": {}})
    with pytest.raises(ValueError, match=r"use the top-level credentials parameter instead: api_key, token\."):
        build_data_store("in-memory", config={"connection": {"Token": "x", "API_KEY": "y"}})


@pytest.mark.parametrize("store_type", list(T))
def test_reserved_connection_keys_are_refused_for_every_type(store_type):
    config = {"connection": {"root_dir": "x", "bucket_name": "y", "region": "z"}}
    with pytest.raises(ValueError) as caught:
        # bad credentials too: the reserved keys are reported first
        factory._build_constructor_kwargs(store_type, "name", {"no": "such key"}, factory._normalize_config(config))
    assert str(caught.value) == ("config['connection'] cannot override reserved datastore constructor keys: "
                                 "bucket_name, root_dir.")


def test_constructor_keywords_are_layered_and_caller_data_is_kept(monkeypatch):
    # a redis-shaped row: a credential keyword replaces a connection option, the name replaces both
    monkeypatch.setitem(factory.DATA_STORE_PROVIDERS, T.REDIS, factory.DataStoreProvider(
        datastore_class=InMemoryDataStore, credential_normalizer=factory._normalize_redis_credentials,
        name_field="index_name"))
    config = DataStoreConfig(connection={"url": "redis://connection", "client": None})
    kwargs = factory._build_constructor_kwargs(T.REDIS, "docs", "redis://credentials", config)
    assert kwargs == {"url": "redis://credentials", "client": None, "index_name": "docs"}
    assert config.connection == {"url": "redis://connection", "client": None}
    assert factory._build_constructor_kwargs(T.FILE_SYSTEM, "/srv/files", None, DataStoreConfig()) == {
        "root_dir": "/srv/files"}
    # a key differing from a reserved one only in case reaches the constructor
    with pytest.raises(TypeError, match="Index_Name"):
        build_data_store("in-memory", config={"connection": {"Index_Name": "x"}})
    credentials = {"headers": {"h": "v"}}
    raw = {"connection": {"client_type": "memory"}, "capabilities": ["graph"]}
    kept = (copy.deepcopy(credentials), copy.deepcopy(raw))
    with pytest.raises(ValueError, match="not supported"):
        build_data_store("chroma/docs", credentials, raw)
    assert (credentials, raw) == kept


def test_two_builds_give_two_stores():
    first, second = build_data_store("in-memory"), build_data_store("in-memory")
    assert first is not second and first.store is not second.store
    assert build_data_store(data_store_id="in-memory", credentials=None, config=None).registered_capabilities == [
        C.FULLTEXT]


# --- credentials ---------------------------------------------------------------------------

NORMALIZERS = {
    "in-memory": factory._normalize_in_memory_credentials,
    "file-system": factory._normalize_file_system_credentials,
    "chroma": factory._normalize_chroma_credentials,
    "elasticsearch": lambda c: factory._normalize_elastic_credentials(T.ELASTICSEARCH, c),
    "opensearch": lambda c: factory._normalize_elastic_credentials(T.OPENSEARCH, c),
    "milvus": factory._normalize_milvus_credentials,
    "redis": factory._normalize_redis_credentials,
    "object-storage": factory._normalize_object_storage_credentials,
}
REFUSED = {
    "in-memory": "Credentials are not supported for data store 'in-memory'.",
    "file-system": "Credentials are not supported for data store 'file-system'.",
    "chroma": "Unsupported credentials for data store 'chroma'. Expected dict with key 'headers'.",
    "elasticsearch": "Unsupported credentials for data store 'elasticsearch'. Expected str or dict with keys: "
                     "api_key, cloud_id, password, username.",
    "opensearch": "Unsupported credentials for data store 'opensearch'. Expected str or dict with keys: "
                  "api_key, cloud_id, password, username.",
    "milvus": "Unsupported credentials for data store 'milvus'. Expected str or dict with key 'token'.",
    "redis": "Unsupported credentials for data store 'redis'. Expected str or dict with key 'url'.",
    "object-storage": "Unsupported credentials for data store 'object-storage'. Expected dict with keys: "
                      "access_key, secret_key.",
}
ACCEPTED = [  # (type, credentials, keywords)
    ("chroma", {"headers": {"X-Token": "t"}}, {"headers": {"X-Token": "t"}}),
    ("elasticsearch", "key", {"api_key": "key"}),
    ("elasticsearch", "", {"api_key": ""}),
    ("elasticsearch", {"username": "u"}, {"username": "u"}),
    ("elasticsearch", {"username": "u", "password": "p", "cloud_id": "c", "api_key": "k"},
     {"username": "u", "password": "p", "cloud_id": "c", "api_key": "k"}),
    ("opensearch", "key", {"api_key": "key"}),
    ("milvus", "root:secret", {"token": "root:secret"}),
    ("milvus", "", {"token": ""}),
    ("redis", "redis://h", {"url": "redis://h"}),
    ("redis", {"url": "redis://h"}, {"url": "redis://h"}),
    ("object-storage", {"access_key": "a", "secret_key": "s"}, {"access_key": "a", "secret_key": "s"}),
]
REJECTED = [  # (type, credentials)
    *[(t, {}) for t in NORMALIZERS],
    *[(t, "") for t in ("in-memory", "file-system", "chroma", "object-storage")],
    ("in-memory", {"token": "x"}), ("file-system", "x"),
    ("chroma", "token"), ("chroma", {"headers": {}, "token": "t"}),
    ("elasticsearch", {"url": "http://h"}), ("opensearch", {"username": "u", "host": "h"}),
    ("milvus", {"token": "t", "uri": "u"}), ("redis", {"client": None}),
    ("object-storage", {"access_key": "a"}), ("object-storage", {"access_key": "a", "secret_key": "s", "region": "r"}),
    ("object-storage", "a:s"),
    *[(t, types.MappingProxyType(c)) for t, c in (("redis", {"url": "u"}), ("chroma", {"headers": {}}))],
    ("milvus", ["token"]),
]


@pytest.mark.parametrize("store_type", list(NORMALIZERS))
def test_no_credentials_give_no_keywords(store_type):
    assert NORMALIZERS[store_type](None) == {}


@pytest.mark.parametrize(("store_type", "credentials", "keywords"), ACCEPTED)
def test_accepted_credential_shapes(store_type, credentials, keywords):
    result = NORMALIZERS[store_type](credentials)
    assert result == keywords
    if isinstance(credentials, dict):
        assert result is credentials  # the factory copies it into its own keywords


@pytest.mark.parametrize(("store_type", "credentials"), REJECTED)
def test_refused_credential_shapes(store_type, credentials):
    with pytest.raises(ValueError) as caught:
        NORMALIZERS[store_type](credentials)
    assert str(caught.value) == REFUSED[store_type]


@pytest.mark.parametrize("store_type", BUILT_TYPES)
def test_provider_rows_use_the_type_normalizer(store_type):
    row = factory.DATA_STORE_PROVIDERS[store_type]
    with pytest.raises(ValueError) as caught:
        row.credential_normalizer({})
    assert str(caught.value) == REFUSED[store_type.value]
    with pytest.raises(ValueError, match="frozen"):
        row.name_field = "x"


# --- capabilities: selection and support --------------------------------------------------


def test_default_capabilities_are_copies():
    for store_type in T:
        selected = factory._normalize_capabilities(None, store_type)
        assert selected == ([C.FILE] if store_type in (T.FILE_SYSTEM, T.OBJECT_STORAGE) else [C.FULLTEXT])
        selected.append(C.VECTOR)
        assert DEFAULT_CAPABILITIES_BY_TYPE[store_type] == selected[:1]
    assert factory._normalize_capabilities(["fulltext", C.VECTOR, "fulltext"], T.CHROMA) == [
        C.FULLTEXT, C.VECTOR, C.FULLTEXT]
    with pytest.raises(ValueError, match="'FULLTEXT'"):
        factory._normalize_capabilities(["FULLTEXT"], T.CHROMA)


def test_empty_and_repeated_capability_lists(monkeypatch):
    store = build_data_store("in-memory", config={"capabilities": []})
    assert store.registered_capabilities == []
    built = []
    spy_on(monkeypatch, T.IN_MEMORY, _initialize_fulltext_capabilities=lambda self, **kw: built.append(kw) or object())
    store = build_data_store("in-memory", config={"capabilities": ["fulltext", "fulltext"],
                                                  "fulltext": {"default_batch_size": 2}})
    assert built == [{"default_batch_size": 2}] * 2 and store.registered_capabilities == [C.FULLTEXT]


@pytest.mark.parametrize("store_type", BUILT_TYPES)
def test_graph_is_refused_for_every_type_before_construction(store_type, monkeypatch):
    calls = spy_on(monkeypatch, store_type)
    with pytest.raises(ValueError) as caught:
        build_data_store(f"{store_type.value}/name", config={"capabilities": ["graph"]})
    assert str(caught.value) == f"Capability 'graph' is not supported by data store '{store_type.value}'."
    assert calls == []


def test_support_is_checked_over_the_whole_list_first(monkeypatch):
    with pytest.raises(ValueError, match="^Capability 'graph' is not supported by data store 'chroma'.$"):
        build_data_store("chroma/docs", config={"capabilities": ["vector", "graph"]})
    with pytest.raises(ValueError, match="^Capability 'file' is not supported by data store 'in-memory'.$"):
        build_data_store("in-memory", config={"capabilities": ["vector", "file"]})
    monkeypatch.delitem(factory._CAPABILITY_REGISTRARS, C.FULLTEXT)
    with pytest.raises(RuntimeError, match="^Capability 'fulltext' has no datastore builder registrar.$"):
        build_data_store("in-memory", config={"capabilities": ["fulltext"]})


def vector_only(self):
    return [C.VECTOR]


@pytest.mark.parametrize("changed", ["the class", "its base", "a new __new__", "abstract again"])
def test_support_is_read_again_once_the_store_class_changes(changed, monkeypatch):
    # the first builds read the class's support list; a change to the class or
    # a base afterwards is seen by the next build
    spy_on(monkeypatch, T.IN_MEMORY)
    cls = factory.DATA_STORE_PROVIDERS[T.IN_MEMORY].datastore_class
    for _ in range(2):
        assert build_data_store("in-memory").registered_capabilities == [C.FULLTEXT]
    made = []
    if changed == "the class":
        monkeypatch.setattr(cls, "supported_capabilities", property(vector_only), raising=False)
    elif changed == "its base":
        monkeypatch.setattr(InMemoryDataStore, "supported_capabilities", property(vector_only))
    elif changed == "a new __new__":
        monkeypatch.setattr(cls, "__new__", lambda klass, **kw: made.append(klass) or object.__new__(klass),
                            raising=False)
    else:
        monkeypatch.setattr(cls, "__abstractmethods__", frozenset({"get_size"}))
    if changed == "a new __new__":
        build_data_store("in-memory")
        assert made == [cls, cls]  # the bare instance, then the store
    elif changed == "abstract again":
        with pytest.raises(TypeError, match="abstract"):
            build_data_store("in-memory")
    else:
        with pytest.raises(ValueError, match="^Capability 'fulltext' is not supported by data store 'in-memory'.$"):
            build_data_store("in-memory")


# --- the embedding invoker -------------------------------------------------------------------


def test_invoker_given_or_built_from_its_config(monkeypatch):
    given = FakeEMInvoker()
    store = build_data_store("in-memory", config={"capabilities": ["vector"], "vector": {"em_invoker": given}})
    assert store.vector.em_invoker is given
    store = build_data_store("in-memory", config={"capabilities": ["vector"],
                                                  "vector": {"em_invoker_config": {"model_id": "local/hashing-12"}}})
    assert isinstance(store.vector.em_invoker, HashingEMInvoker) and store.vector.em_invoker.dimension == 12
    calls = []
    monkeypatch.setattr(factory, "build_inference_em_invoker", lambda **kw: calls.append(kw) or given)
    store = build_data_store("in-memory", config={"vector": {"em_invoker_config": {
        "model_id": "m/x", "credentials": {"k": "v"}}}})  # full text only: still built, once
    assert calls == [{"model_id": "m/x", "credentials": {"k": "v"}, "config": None}]
    assert store.registered_capabilities == [C.FULLTEXT]


def test_invoker_factory_errors_reach_the_caller():
    with pytest.raises(ValueError, match="^Unsupported embedding model id: 'openai/text-embedding-3-small'"):
        build_data_store("in-memory", config={"vector": {"em_invoker_config": {
            "model_id": "openai/text-embedding-3-small"}}})


@pytest.mark.parametrize("vector", [None, {}, {"default_batch_size": 4}])
def test_vector_without_an_invoker_is_refused_before_construction(vector, monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY)
    config = {"capabilities": ["fulltext", "vector"], "vector": vector,
              "encryption": {"encryptor": AESGCMEncryptor(b"k" * 32), "fields": ["content"]}}
    with pytest.raises(ValueError) as caught:
        build_data_store("in-memory", config=config)
    assert str(caught.value) == VECTOR_MESSAGE and calls == []


# --- hybrid entries ------------------------------------------------------------------------


def hybrid_build(entries, vector=None, **hybrid_extra):
    """Builds with the entries kept as given: a vector record without an
    invoker exists only when the configuration was not validated."""
    config = DataStoreConfig(capabilities=["hybrid"], vector=vector)
    config.hybrid = HybridConfig.model_construct(config=entries, **hybrid_extra)
    return build_data_store("in-memory", config=config)


def test_hybrid_entries_get_the_default_invoker_in_copies(monkeypatch):
    spy_on(monkeypatch, T.IN_MEMORY, base=Recorder)
    default, own = FakeEMInvoker(), FakeEMInvoker()
    mapping = {"search_type": "vector", "field": "body", "em_invoker_config": None}
    record = SearchConfig.model_construct(search_type=HybridSearchType.VECTOR, field="vec", weight=1.0,
                                          em_invoker=None, top_k=None, extra_kwargs={})
    with_own = SearchConfig(search_type=HybridSearchType.VECTOR, field="v2", em_invoker=own)
    text = {"search_type": HybridSearchType.FULLTEXT, "field": "text", "em_invoker_config": {"model_id": "x"}}
    kept = copy.deepcopy(mapping), copy.deepcopy(text)
    store = hybrid_build([mapping, record, with_own, text], vector={"em_invoker": default}, alpha=0.5)
    (entries, extra), = store.hybrid_calls
    assert extra == {"alpha": 0.5}
    assert [type(e) for e in entries] == [SearchConfig] * 4
    assert [e.em_invoker for e in entries] == [default, default, own, None]
    assert entries[1] is not record and record.em_invoker is None
    assert entries[2] is with_own
    assert (mapping, text) == kept


@pytest.mark.parametrize(("entries", "vector", "error", "message"), [
    ([{"search_type": "vector", "field": "v"}], None, ValueError, HYBRID_VECTOR_MESSAGE),
    ([SearchConfig.model_construct(search_type=HybridSearchType.VECTOR, field="v", em_invoker=None)], None,
     ValueError, HYBRID_VECTOR_MESSAGE),
    ([{"search_type": HybridSearchType.VECTOR, "field": "v", "em_invoker_config": {"model_id": "x"}}],
     {"em_invoker": FakeEMInvoker()}, ValueError,
     "Hybrid vector search config does not support per-entry em_invoker_config."),
    ([{"search_type": "vector", "field": "v", "em_invoker": FakeEMInvoker(), "em_invoker_config": {"model_id": "x"}}],
     None, ValueError, "Hybrid vector search config cannot declare multiple embedding invoker sources."),
    ([{"field": "text"}], None, ValueError, "search_type"),
    ([{"search_type": "Vector", "field": "text", "em_invoker": FakeEMInvoker()}], None, ValueError, "search_type"),
    ([{"search_type": "fulltext", "field": "  "}], None, ValueError, "Field name cannot be empty."),
])
def test_bad_hybrid_entries_fail_before_construction(entries, vector, error, message, monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY, base=Recorder)
    with pytest.raises(error, match=message if message.startswith(("search", "Field")) else None) as caught:
        hybrid_build(entries, vector)
    if not message.startswith(("search", "Field")):
        assert str(caught.value) == message
    assert calls == []


def test_hybrid_needs_its_section_and_one_invoker_serves_vector_and_hybrid(monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY, base=Recorder)
    with pytest.raises(ValueError, match=r"^Capability 'hybrid' requires config\['hybrid'\].$"):
        build_data_store("in-memory", config={"capabilities": ["hybrid"]})
    assert calls == []
    built = []
    monkeypatch.setattr(factory, "build_inference_em_invoker", lambda **kw: built.append(HashingEMInvoker(8)) or built[-1])
    store = build_data_store("in-memory", config={
        "capabilities": ["vector", "hybrid"], "vector": {"em_invoker_config": {"model_id": "local/hashing-8"}},
        "hybrid": {"config": [{"search_type": "vector", "field": "v"}]}})
    assert len(built) == 1
    assert store.vector.em_invoker is built[0] and store.hybrid_calls[0][0][0].em_invoker is built[0]


# --- every configuration error before construction ------------------------------------------


class StrictBuilders(InMemoryDataStore):
    """Builders that name their keywords, and a file hook that names its own."""

    supported_capabilities = property(lambda self: [C.FULLTEXT, C.VECTOR, C.FILE])

    def with_fulltext(self, query_field="content"):
        return super().with_fulltext()

    def _initialize_file_capabilities(self, root=None):
        return object()


@pytest.mark.parametrize(("config", "error", "message"), [
    ({"fulltext": {"query_field": "c", "index_name": "x", "batch": 1}}, TypeError,
     "config['fulltext'] holds keyword arguments that SpyStrictBuilders.with_fulltext() does not accept: "
     "batch, index_name."),
    ({"capabilities": ["vector"], "vector": {"em_invoker": FakeEMInvoker(), "dimension": 8}}, None, None),
    ({"capabilities": ["file"], "file": {"root": "r", "mode": "w"}}, TypeError,
     "config['file'] holds keyword arguments that SpyStrictBuilders._initialize_file_capabilities() does not "
     "accept: mode."),
    ({"encryption": {"encryptor": AESGCMEncryptor(b"k" * 32), "fields": []}}, ValueError,
     "At least one field must be specified for encryption."),
    ({"capabilities": ["fulltext", "vector"], "fulltext": {"nope": 1}}, ValueError, VECTOR_MESSAGE),
])
def test_builder_keywords_and_encryption_are_checked_before_construction(config, error, message, monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY, base=StrictBuilders)
    if error is None:  # the in-memory vector hook takes any keyword
        assert build_data_store("in-memory", config=config).registered_capabilities == [C.VECTOR]
        return
    with pytest.raises(error) as caught:
        build_data_store("in-memory", config=config)
    assert str(caught.value) == message and calls == []


def _named_builder(self, query_field="content"):
    return InMemoryDataStore.with_fulltext(self)


@functools.wraps(_named_builder)
def _wrapped_builder(*args, **kwargs):
    return _named_builder(*args, **kwargs)


def _keyword_only_builder(self, *, query_field="content"):
    return InMemoryDataStore.with_fulltext(self)


def _positional_only_builder(self, query_field="content", /):
    return InMemoryDataStore.with_fulltext(self)


def _code_swapped_builder(self, **kwargs):
    return InMemoryDataStore.with_fulltext(self)


_code_swapped_builder.__code__ = _positional_only_builder.__code__


def _signed_builder(self, **kwargs):
    return InMemoryDataStore.with_fulltext(self)


_signed_builder.__signature__ = inspect.signature(_keyword_only_builder)


# A Python builder's keywords are what inspect.signature reports for it: the
# wrapped function, a declared __signature__ and a replaced code object count.
@pytest.mark.parametrize(("builder", "rejected"), [
    (_named_builder, "batch"),
    (_wrapped_builder, "batch"),
    (_keyword_only_builder, "batch"),
    (_positional_only_builder, "batch, query_field"),
    (_code_swapped_builder, "batch, query_field"),
    (_signed_builder, "batch"),
])
def test_python_builder_keywords_follow_their_signature(builder, rejected, monkeypatch):
    calls = spy_on(monkeypatch, T.IN_MEMORY, base=InMemoryDataStore, with_fulltext=builder)
    with pytest.raises(TypeError) as caught:
        build_data_store("in-memory", config={"fulltext": {"query_field": "c", "batch": 1}})
    assert str(caught.value) == ("config['fulltext'] holds keyword arguments that SpyInMemoryDataStore.with_fulltext() "
                                 f"does not accept: {rejected}.") and calls == []


def test_an_elasticsearch_hybrid_extra_fails_before_the_client_exists(monkeypatch):
    calls = spy_on(monkeypatch, T.ELASTICSEARCH)
    config = {"connection": {"url": "http://127.0.0.1:1"}, "capabilities": ["hybrid"],
              "hybrid": {"config": [{"search_type": "fulltext", "field": "text"}], "index_name": "other"}}
    with pytest.raises(TypeError, match=r"ElasticsearchDataStore.with_hybrid\(\) does not accept: index_name\.$"):
        build_data_store("elasticsearch/docs", config=config)
    assert calls == []


def test_file_stores_refuse_encryption_before_construction(monkeypatch, tmp_path):
    for store_type in (T.FILE_SYSTEM, T.OBJECT_STORAGE):
        calls = spy_on(monkeypatch, store_type)
        with pytest.raises(NotImplementedError, match=f"^Encryption is not supported by data store '{store_type.value}'"):
            build_data_store(f"{store_type.value}/{tmp_path}/files", {"access_key": "a", "secret_key": "s"}
                             if store_type is T.OBJECT_STORAGE else None,
                             {"encryption": {"encryptor": AESGCMEncryptor(b"k" * 32), "fields": ["content"]}})
        assert calls == []
    assert not (tmp_path / "files").exists()


# --- encryption then capabilities ---------------------------------------------------------------


async def test_encryption_is_registered_before_the_capabilities():
    store = build_data_store("in-memory", config={
        "capabilities": ["fulltext", "vector"], "vector": {"em_invoker": FakeEMInvoker()},
        "encryption": {"encryptor": AESGCMEncryptor(b"k" * 32), "fields": ["content"]}})
    await store.fulltext.create([Chunk(id="a", content="alpha text")])
    await store.vector.create([Chunk(id="b", content="beta text")])
    assert store.store["a"].content != "alpha text" and store.store["b"].content != "beta text"
    assert sorted(c.content for c in await store.fulltext.retrieve()) == ["alpha text", "beta text"]


# --- the invoker factory of the inference layer ------------------------------------------------


def test_build_em_invoker_builds_the_local_model_only():
    from vorn_inference.em_invoker.build_em_invoker import build_em_invoker
    from vorn_inference.schema import ModelId

    assert build_em_invoker("local/hashing-16").dimension == 16
    assert build_em_invoker(model_id=ModelId(provider="local", name="hashing-4"), config={}).dimension == 4
    for bad in ("local/hashing-0", "local/hashing-x", "local/hashing-999999", "openai/x", "local/other", "\udc80"):
        with pytest.raises(ValueError, match="^Unsupported embedding model id: '"):
            build_em_invoker(bad)
    with pytest.raises(ValueError, match="takes no credentials"):
        build_em_invoker("local/hashing-4", credentials="key")
    with pytest.raises(ValueError, match="takes no config"):
        build_em_invoker("local/hashing-4", config={"dimension": 3})
    with pytest.raises(TypeError, match="model_id must be a ModelId or a string"):
        build_em_invoker(4)


def test_a_type_without_a_store_in_the_build_is_refused_when_named(monkeypatch):
    monkeypatch.delitem(factory.DATA_STORE_PROVIDERS, T.REDIS)
    with pytest.raises(NotImplementedError, match="^Data store 'redis' is not available in this build.$"):
        build_data_store("redis/docs", "redis://localhost")
