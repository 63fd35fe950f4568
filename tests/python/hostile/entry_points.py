"""The table of native entry points the hostile-input suite calls.

Every public function and method of the registered modules is an entry point
(`public_entry_points`): module functions; and, for each public class a
module defines, its constructor, the methods, class methods, static methods
and properties it defines itself, and its record validators. `ROWS` has one
row per entry point. Most rows are made from the signature: each parameter
gets a hostile value shaped by its name (see `PARAMETER_SHAPES`). A row
passes on a result or on an exception its `raises` documents (the suite adds
RecursionError, the hostile objects' own HostileError, and RuntimeError
"dictionary changed size during iteration").

Adding a back end: its modules are found through the registry, so its
functions and methods get rows by themselves. Methods are called on a fresh
instance: add a factory to `FACTORIES` (qualified class name -> callable
returning an instance that reaches no server) so that they run on a working
object; without one, a class is built with no arguments (abstract hooks
replaced by hooks that do nothing) or, failing that, left uninitialised. Give a row of its
own in `SPECIAL_ROWS` where the generic one cannot reach the interesting
code (a record argument, a store that must hold data first), and extra
documented exceptions in `EXTRA_RAISES`.
"""

from __future__ import annotations

import enum
import importlib
import inspect
import pathlib
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

import hypothesis.strategies as st

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # tests/python: the fake stores

import _vorn_native  # noqa: E402
import values  # noqa: E402
from vorn_core.exceptions import BaseError  # noqa: E402

# Exceptions any entry point may document: wrong types and values, missing
# keys and attributes of what the caller passed, abstract hooks, and the
# library's coded errors.
DOCUMENTED = (
    TypeError,
    ValueError,
    KeyError,
    IndexError,
    AttributeError,
    OverflowError,
    NotImplementedError,
    BaseError,
)

def _invalid_tag():
    from vorn_datastore.encryptor.aes_gcm_encryptor import InvalidTag

    return InvalidTag


def _neo4j_configuration_error():
    try:
        from neo4j.exceptions import ConfigurationError
    except ImportError:  # the engine's client is not installed: its rows fail otherwise
        return OSError
    return ConfigurationError


def _milvus_error():
    try:
        from pymilvus import MilvusException
    except ImportError:  # the engine's client is not installed: its rows fail otherwise
        return OSError
    return MilvusException


def _elasticsearch_errors():
    import elasticsearch
    from elasticsearch.dsl.exceptions import ElasticsearchDslException
    from elasticsearch.helpers import BulkIndexError

    return (RuntimeError, elasticsearch.ApiError, elasticsearch.TransportError, BulkIndexError, ElasticsearchDslException)


def _sql_errors():
    from sqlalchemy.exc import SQLAlchemyError

    # SQLAlchemy's refusals of what it is given (URLs, statements), and the
    # back end's wrapped database failures
    return (SQLAlchemyError, RuntimeError, OSError)


def _opensearch_errors():
    from opensearchpy.exceptions import OpenSearchDslException, OpenSearchException
    from opensearchpy.helpers import BulkIndexError

    return (RuntimeError, OpenSearchException, BulkIndexError, OpenSearchDslException)


def _redis_errors():
    try:
        from redis.exceptions import RedisError
    except ImportError:
        return (RuntimeError,)
    # the unreachable server's errors, and a failed count as RuntimeError "Failed to get size: ..."
    return (RuntimeError, ConnectionError, RedisError)


def _redisvl_error():
    try:
        from redisvl.exceptions import RedisVLError
    except ImportError:
        return RuntimeError
    return RedisVLError


def _nebula_errors():
    """The client's own errors (an unopened pool has no valid connection)."""
    import nebula3.Exception as errors

    return tuple(v for v in vars(errors).values() if isinstance(v, type) and issubclass(v, Exception))


def _neo4j_errors():
    try:
        from neo4j.exceptions import DriverError, Neo4jError
    except ImportError:
        return (RuntimeError,)
    # the unreachable server's errors, and a failed count as RuntimeError "Failed to get size: ..."
    return (RuntimeError, OSError, DriverError, Neo4jError)


def _chroma_errors():
    try:
        from chromadb.errors import ChromaError
    except ImportError:
        return RuntimeError
    return ChromaError


EXTRA_RAISES = {
    "vorn_datastore.data_store.sql": _sql_errors(),
    "vorn_datastore.data_store.postgresql": _sql_errors(),
    # the relational store wraps every failure inside an operation in a RuntimeError
    "vorn_datastore.sql_data_store": (*_sql_errors(), RuntimeError),
    # decryption of text that was not sealed by the key
    "vorn_datastore.encryptor": (_invalid_tag(),),
    "vorn_datastore.core.capabilities": (_invalid_tag(),),
    # servers are unreachable on purpose (refused connections)
    "vorn_datastore.key_value_store.openbao_key_value_store.OpenBaoKeyValueStore": (OSError,),
    "vorn_datastore.kms.openbao_kms.OpenBaoKeyManagementService": (OSError,),
    "vorn_datastore.encryptor.kms_encryptor.KmsEncryptor": (OSError,),
    # the graph-RAG stores refuse to run without their engine (RuntimeError "Graphiti
    # instance not initialized") and wrap every failed statement in a RuntimeError
    "vorn_datastore.graph_data_store": (RuntimeError,),
    # the engine's Neo4j driver refuses a malformed address when the store is made
    "vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store": (RuntimeError, _neo4j_configuration_error()),
    # the LlamaIndex store's framework connects when the store is made: a malformed
    # address, or no server there
    "vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store": (*_neo4j_errors(),
                                                                              _neo4j_configuration_error()),
    # the disk cache passes on what the file system and the pickle codec raise
    "vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache": (OSError, __import__("pickle").PickleError),
    # the object cache: the refused connection, wrapped by the first-use check
    "vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache": (OSError, RuntimeError,
                                                                       __import__("pickle").PickleError),
    # a missing optional package
    "vorn_core.utils.imports": (ImportError,),
    # retry re-raises what the wrapped callable raised
    "vorn_core.utils.retry.retry": (Exception,),
    "vorn_core.utils.concurrency": (Exception,),
    "vorn_datastore.utils.batching": (Exception,),
    # the Milvus back end's client refuses every request (see _RefusingMilvusClient);
    # a failed count is raised as RuntimeError "Failed to get size: ..."; the
    # client refuses a malformed address when the store is made
    "vorn_datastore.data_store.milvus": (OSError, RuntimeError, _milvus_error()),
    # the Neo4j back end's driver reaches no server (see _neo4j_store)
    "vorn_datastore.data_store.neo4j": _neo4j_errors(),
    # the NebulaGraph capability's pool was never opened: every session is refused
    "vorn_datastore.data_store.nebula": (RuntimeError, *_nebula_errors()),
    "vorn_datastore.graph_data_store.neo4j_graph_data_store": _neo4j_errors(),
    # the NebulaGraph stores' pools were never opened (see _nebula_unopened)
    "vorn_datastore.graph_data_store.nebula_graph_data_store": (RuntimeError, *_nebula_errors()),
    # the FalkorDB back end's pool reaches no server (see _falkordb_store); statements
    # fail as RuntimeError "FalkorDB query failed: ...", counts as "Failed to get size: ..."
    "vorn_datastore.data_store.falkordb": _redis_errors(),
    "vorn_datastore.graph_data_store.falkordb_graph_data_store": _redis_errors(),
    # Chroma: a failed count is reported as RuntimeError "Failed to get size: ...", and
    # the client library's own refusals (chromadb.errors) of what it is sent
    "vorn_datastore.data_store.chroma": (RuntimeError, _chroma_errors()),
    # the stand-alone Chroma store and the cache over it: the client library's
    # own refusals of what it is sent
    "vorn_datastore.vector_data_store.chroma_vector_data_store": (_chroma_errors(),),
    "vorn_datastore.cache.vector_cache.vector_cache": (_chroma_errors(),),
    # the Redis vector store: the unreachable server's errors (see _redis_vector_store), as
    # RedisVL wraps them, and, built without an embedding model, the missing library of
    # the cache's default vectorizer
    "vorn_datastore.vector_data_store.redis_vector_data_store": (*_redis_errors(), _redisvl_error(), ImportError),
    # Redis: nothing listens on the factories' port (see _redis_client)
    "vorn_datastore.data_store.redis": _redis_errors(),
    # Elasticsearch back end: the unreachable node's transport errors, the
    # DSL's own refusals, size failures (RuntimeError) and bulk failures
    "vorn_datastore.data_store.elasticsearch": _elasticsearch_errors(),
    # the stand-alone Elasticsearch vector store: the unreachable node's
    # transport errors, and the wrapper's refusal of a call without an address
    "vorn_datastore.vector_data_store.elasticsearch_vector_data_store": (*_elasticsearch_errors(), ValueError),
    "vorn_datastore.data_store.opensearch": _opensearch_errors(),
    # the LangChain OpenSearch wrapper reports a URL it cannot parse as an ImportError
    "vorn_datastore.data_store.opensearch.vector.OpenSearchVectorCapability.__init__": (ImportError,),
    # the object store is unreachable on purpose; reads wrap the client's error in RuntimeError
    "vorn_datastore.data_store.object_storage": (RuntimeError, OSError, __import__("urllib3").exceptions.HTTPError),
}



@dataclass(frozen=True)
class Row:
    name: str
    call: Callable[[Any], object]
    raises: tuple = DOCUMENTED
    # A limit far above what the native stack holds finds walks that trust
    # it; CPython's own str(), repr() and == of deep data trust it too (a
    # pure Python function would crash the same way), so only rows whose
    # walks are native and whose other arguments are kept shallow raise it.
    recursion_limits: tuple = (1000,)
    # examples per row relative to the profile's (rows that guard a crash
    # found before run more, so the quick profile still finds it again)
    weight: int = 1


# -- the public surface -------------------------------------------------------


def registered_modules():
    return sorted(_vorn_native._module_names())


def public_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return names


SPECIAL_METHODS = ("__init__", "__call__", "__new__")


def member_kind(value):
    if isinstance(value, property):
        return "property"
    if isinstance(value, classmethod):
        return "classmethod"
    if isinstance(value, staticmethod):
        return "staticmethod"
    if type(value).__name__ == "PydanticDescriptorProxy":
        return "validator"
    if inspect.isfunction(value):
        return None  # written in Python: not a native entry point
    if callable(value):
        return "method"
    return None


def public_entry_points():
    """Name -> (kind, owner class or None, attribute name) for every public
    native function and method of the registered modules."""
    found = {}
    for mod_name in registered_modules():
        module = importlib.import_module(mod_name)
        lazy = vars(module).get("_LAZY_IMPORTS") or {}  # loaded on access from a module of their own: covered there
        # made on first access by the module's __getattr__ through another
        # library (a Celery task around a native body): not native themselves,
        # and bound or not depending on what this process has touched before
        made = vars(module).get("__annotations__", {}) if "__getattr__" in vars(module) else {}
        for name in public_names(module):
            if name in lazy or name in made:
                continue
            obj = getattr(module, name, None)
            if getattr(obj, "__module__", None) != mod_name:
                continue  # a re-export, covered where it is defined
            if isinstance(obj, type):
                if issubclass(obj, enum.Enum):
                    continue
                for attr, value in vars(obj).items():
                    if attr.startswith("_") and attr not in SPECIAL_METHODS:
                        continue
                    kind = member_kind(value)
                    if kind is not None:
                        found[f"{mod_name}.{name}.{attr}"] = (kind, obj, attr)
            elif callable(obj) and not inspect.isfunction(obj):
                found[f"{mod_name}.{name}"] = ("function", None, name)
    return found


# -- arguments ----------------------------------------------------------------


def _filter_recipes():
    clause = st.tuples(
        st.just("clause"),
        values.shaped(values.text_recipes),
        values.shaped(st.tuples(st.just("text"), st.sampled_from(("==", "in", "exists", "fuzzy", "bogus")))),
        values.values,
    )
    tree = st.tuples(
        st.just("tree"),
        st.lists(values.shaped(clause), max_size=3),
        values.shaped(st.tuples(st.just("text"), st.sampled_from(("and", "or", "not", "xor")))),
    )
    # a well-formed clause whose value is deep or holds itself: it passes the
    # key and operator checks, so the value's conversion is reached
    walked = st.tuples(st.just("clause"), values.text_recipes, st.just(("text", "in")), values.specials)
    return st.one_of(walked, clause, tree, st.tuples(st.just("tree"), st.just([]), st.just(("cycle", "list"))))


def _build_clause(scene, key, op, value):
    from vorn_datastore.core.filters.schema import FilterClause

    return FilterClause.model_construct(key=scene.build(key), operator=scene.build(op), value=scene.build(value))


def _build_tree(scene, children, condition):
    from vorn_datastore.core.filters.schema import QueryFilter

    built = scene.build(("list", children)) if isinstance(children, list) else scene.build(children)
    tree = QueryFilter.model_construct(filters=built, condition=scene.build(condition))
    if isinstance(built, list) and not children:
        built.append(tree)  # a tree that contains itself
    return tree


def _build_options(scene, fields_):
    from vorn_datastore.core.filters.schema import QueryOptions

    return QueryOptions.model_construct(**{k: scene.build(v) for k, v in fields_})


def _build_chunk(scene, content, metadata):
    from vorn_core.schema import Chunk

    return Chunk.model_construct(id="c1", content=scene.build(content), metadata=scene.build(metadata), score=None)


values.MAKERS.update(clause=_build_clause, tree=_build_tree, options=_build_options, chunk=_build_chunk)

filters = st.one_of(_filter_recipes(), st.just(("none",)))
order_records = st.tuples(
    st.just("record"),
    st.tuples(
        st.tuples(st.just("field"), values.shaped(values.text_recipes)),
        st.tuples(st.just("direction"), values.shaped(st.tuples(st.just("text"), st.sampled_from(("asc", "desc"))))),
        st.tuples(st.just("nulls"), values.shaped(st.just(("none",)))),
    ),
)
order_entries = st.one_of(
    order_records,
    st.tuples(st.just("hostile"), values.actions, values.targets, values.text_recipes),
    # reading it empties the list that holds it
    st.tuples(st.just("hostile"), st.sampled_from(("clear", "swap")), st.just(values.PARENT), values.text_recipes),
)
# an ordering that is the legacy one, held by a single entry whose first read
# (its field, which names the order_by key) empties the list holding it: a
# reader that keeps the entry borrowed uses it after it was freed
legacy_order_emptied_on_read = st.just(
    ("options", (("order_by", ("text", "x")), ("order", ("list", [("hostile", "clear", values.PARENT, ("text", "x"))]))))
)
options = st.tuples(
    st.just("options"),
    st.tuples(
        st.tuples(st.just("order_by"), values.shaped(values.text_recipes)),
        st.tuples(
            st.just("order"), values.shaped(st.tuples(st.just("list"), st.lists(order_entries, min_size=1, max_size=2)))
        ),
        st.tuples(st.just("order_desc"), values.shaped(st.tuples(st.just("bool"), st.booleans()))),
        st.tuples(st.just("limit"), values.shaped(values.number_recipes)),
        st.tuples(st.just("offset"), values.shaped(values.number_recipes)),
        st.tuples(st.just("include_fields"), values.values),
        st.tuples(st.just("search_fields"), values.values),
    ),
)
options = st.one_of(legacy_order_emptied_on_read, options)
chunk = st.tuples(st.just("chunk"), values.shaped(values.text_recipes), values.shaped(values.mappings))
chunks = st.tuples(st.just("list"), st.lists(values.shaped(chunk), max_size=3))

# Parameter name (a part of it) -> recipe strategy, first match wins.
PARAMETER_SHAPES = [
    (("filter",), filters),
    (("option",), st.one_of(options, st.just(("none",)))),
    (("chunks", "chunk_vectors"), chunks),
    (("chunk",), chunk),
    (("vector", "embedding"), values.vectors),
    (("metadata", "values", "mapping", "dict", "config", "connection", "data"), values.shaped(values.mappings)),
    (
        ("size", "limit", "offset", "top_k", "ttl", "timestamp", "tolerance", "score", "distance", "seconds", "k"),
        values.shaped(values.number_like),
    ),
    (
        (
            "text", "key", "name", "id", "path", "operation", "prefix", "sep", "query", "content", "model", "url",
            "token", "mount", "namespace", "payload", "secret", "signature", "field", "label",
        ),
        values.shaped(values.text_recipes),
    ),
]


def shape_of(parameter_name):
    lowered = parameter_name.lower()
    for parts, strategy in PARAMETER_SHAPES:
        if any(p in lowered for p in parts):
            return strategy
    return values.values


def call_with_drawn(a, fn, signature):
    args, kwargs = [], {}
    for p in signature.parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            args += [a.draw(values.values) for _ in range(a.data.draw(st.integers(0, 2)))]
            continue
        if p.kind is p.VAR_KEYWORD:
            if a.data.draw(st.booleans()):
                kwargs["extra"] = a.draw(values.values)
            continue
        if p.default is not p.empty and not a.data.draw(st.booleans()):
            if p.kind is p.POSITIONAL_ONLY:
                break
            continue
        value = a.draw(shape_of(p.name))
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and not kwargs:
            args.append(value)
        else:
            kwargs[p.name] = value
    return fn(*args, **kwargs)


def signature_of(fn, drop_self=False):
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return inspect.Signature([inspect.Parameter("arg", inspect.Parameter.VAR_POSITIONAL)])
    params = list(sig.parameters.values())
    if drop_self and params and params[0].name in ("self", "cls"):
        params = params[1:]
    return sig.replace(parameters=params)


# -- instances ----------------------------------------------------------------


class Either(list):
    """A hook's result that is an empty list and also awaitable (giving itself)."""

    def __await__(self):
        return self
        yield  # noqa: unreachable - makes this a generator


def noop_hook(self, *args, **kwargs):
    return Either()


def concrete(cls):
    """`cls` with every abstract method replaced by a hook that does nothing."""
    abstract = getattr(cls, "__abstractmethods__", ())
    if not abstract:
        return cls
    return type(f"Fake{cls.__name__}", (cls,), {name: noop_hook for name in abstract})


def _key():
    return b"k" * 32


def _aes():
    from vorn_datastore.encryptor import AESGCMEncryptor

    return AESGCMEncryptor(_key())


def _invoker():
    from fake_invokers import FakeEMInvoker

    return FakeEMInvoker(dimension=4)


def _encryption():
    from vorn_datastore.core.capabilities import EncryptionCapability

    return EncryptionCapability(_aes(), {"content", "metadata.secret", "metadata.a.b"})


def _openbao(cls, **attrs):
    import requests

    obj = cls.__new__(cls)
    obj.__dict__.update(base_url="http://127.0.0.1:9", token="t", mount_point="secret", namespace=None, timeout=0.5)
    obj.__dict__.update(session=requests.Session(), kek_name="kek", **attrs)
    return obj


def _store():
    import dict_store

    return dict_store.DictStore()


def _fulltext():
    import dict_store
    from vorn_core.schema import Chunk

    store = dict_store.DictFulltext({}, encryption=_encryption())
    store.records["c1"] = Chunk(id="c1", content="x", metadata={"a": 1})
    return store


def _vector():
    import dict_store

    return dict_store.DictVector({}, {}, _invoker(), encryption=_encryption())


class _RefusingMilvusClient:
    """Stands for AsyncMilvusClient: schemas and index parameters are made, every
    request is refused as by a server that is not there (no connection is made)."""

    def create_schema(self, **kwargs):
        from pymilvus import MilvusClient

        return MilvusClient.create_schema(**kwargs)

    def __getattr__(self, name):
        async def refused(*args, **kwargs):
            raise ConnectionRefusedError(f"{name}: no server")

        return refused


def _neo4j_store():
    """A store whose driver points at a closed port, gives up at once and is never retried."""
    from vorn_core.utils.retry import RetryConfig
    from vorn_datastore.data_store.neo4j import Neo4jDataStore

    once = RetryConfig(max_retries=0, base_delay=0, max_delay=0, retry_on_exceptions=())
    return Neo4jDataStore("bolt://127.0.0.1:1", "u", "p", retry_config=once, connection_timeout=0.2,
                          connection_acquisition_timeout=0.2, max_transaction_retry_time=0)


def _neo4j_graph_data_store():
    """A graph data store whose driver points at a closed port, gives up at once and is never retried."""
    from vorn_core.utils.retry import RetryConfig
    from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore

    once = RetryConfig(max_retries=0, base_delay=0, max_delay=0, retry_on_exceptions=())
    return Neo4jGraphDataStore("bolt://127.0.0.1:1", "u", "p", retry_config=once, connection_timeout=0.2,
                               connection_acquisition_timeout=0.2, max_transaction_retry_time=0)


class _RefusingGraph:
    """Stands for the FalkorDB graph handle: every statement is refused as by a
    server that is not there (the client's own probe of an absent server takes
    seconds per call, which the many calls here cannot afford)."""

    name = "hostile"

    async def query(self, q, params=None, timeout=None):
        raise ConnectionRefusedError("query: no server")

    async def ro_query(self, q, params=None, timeout=None):
        raise ConnectionRefusedError("ro_query: no server")


def _falkordb_store():
    import logging

    from vorn_datastore.data_store.falkordb import FalkorDBDataStore

    store = FalkorDBDataStore("127.0.0.1", 1, "hostile", connection_timeout=0.2)
    store._graph = _RefusingGraph()
    quiet = logging.getLogger("hostile.falkordb_store")
    quiet.propagate, quiet.disabled = False, True
    store._logger = quiet
    return store


def _falkordb_graph_data_store():
    from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore

    store = FalkorDBGraphDataStore("127.0.0.1", 1, "hostile")
    store._graph = _RefusingGraph()
    return store


def _neo4j_agent():
    """An agent whose retrieve answers every statement with no rows."""
    from vorn_datastore.data_store.neo4j import Neo4jAgenticGraphCapability

    async def no_rows(query, parameters):
        return []

    return Neo4jAgenticGraphCapability(no_rows)


def _milvus_store():
    from vorn_datastore.data_store.milvus import MilvusDataStore

    store = MilvusDataStore(uri="http://127.0.0.1:1", collection_name="hostile", token="t", timeout=1)
    store.client = _RefusingMilvusClient()
    return store


def _milvus_fulltext():
    from vorn_datastore.data_store.milvus import MilvusFulltextCapability

    return MilvusFulltextCapability("hostile", _RefusingMilvusClient(), "http://127.0.0.1:1",
                                    encryption=_encryption())


def _object_storage_capability():
    """A capability whose client reaches no server and gives up at once."""
    import minio
    import urllib3

    from vorn_datastore.data_store.object_storage.file import ObjectStorageFileCapability

    cap = ObjectStorageFileCapability("http://127.0.0.1:9", "ak", "sk", "bucket")
    cap._client = minio.Minio("127.0.0.1:9", access_key="ak", secret_key="sk", secure=False, region="us-east-1",
                              http_client=urllib3.PoolManager(retries=False))
    cap._initialized = True
    return cap


def _milvus_vector():
    from vorn_datastore.data_store.milvus import MilvusVectorCapability

    return MilvusVectorCapability("hostile", _RefusingMilvusClient(), "http://127.0.0.1:1", _invoker(), 8,
                                  encryption=_encryption())


def _milvus_hybrid():
    from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
    from vorn_datastore.data_store.milvus import MilvusHybridCapability

    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="content"),
              SearchConfig(search_type=HybridSearchType.VECTOR, field="dense", em_invoker=_invoker())]
    return MilvusHybridCapability("hostile", _RefusingMilvusClient(), "http://127.0.0.1:1", config,
                                  encryption=_encryption())


def _chroma_vector_store():
    # in memory, embedding through the tests' fake invoker (no model download)
    from vorn_datastore.vector_data_store import ChromaVectorDataStore

    return ChromaVectorDataStore("vorn-hostile-vectors", embedding=_invoker(),
                                 client_settings={"anonymized_telemetry": False})


def _redis_vector_store():
    # a store on a cache whose server is unreachable (nothing listens on port 1):
    # built without the constructor, which would create the cache's index
    import logging

    import redis
    from redis.backoff import NoBackoff
    from redis.retry import Retry
    from redisvl.extensions.cache.llm import SemanticCache
    from redisvl.utils.vectorize import CustomTextVectorizer

    from vorn_datastore.vector_data_store import RedisVectorDataStore

    store = RedisVectorDataStore.__new__(RedisVectorDataStore)
    store.index_name, store.url, store._embedding = "vorn-hostile-vectors", None, _invoker()
    store.client = redis.Redis(host="127.0.0.1", port=1, retry=Retry(NoBackoff(), 0), socket_connect_timeout=0.5)
    store.filterable_fields = [{"name": "chunk_id", "type": "text"}]
    vectorizer = CustomTextVectorizer(lambda text: [0.5] * 4, aembed=store._embedding.invoke)
    store.cache_store = SemanticCache(name=store.index_name, redis_client=store.client, vectorizer=vectorizer,
                                      filterable_fields=store.filterable_fields, create_index=False)
    quiet = logging.getLogger("hostile.redis_vector_store")
    quiet.propagate, quiet.disabled = False, True
    store._logger = quiet
    return store


def _in_memory_vector_store():
    import warnings

    from vorn_datastore.vector_data_store import InMemoryVectorDataStore

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return InMemoryVectorDataStore(_invoker())


def _chroma_store():
    # in memory, on a collection made with the tests' embedding function (no model download)
    from engines.chroma_support import prepare_collection
    from vorn_datastore.data_store.chroma import ChromaDataStore

    store = ChromaDataStore("vorn-hostile", client_settings={"anonymized_telemetry": False})
    prepare_collection(store.client, store.collection_name)
    return store


def _redis_client():
    # nothing listens on port 1; no retries, so every refusal is immediate
    import redis.asyncio as redis
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff

    return redis.Redis(host="127.0.0.1", port=1, retry=Retry(NoBackoff(), 0), socket_connect_timeout=0.5)


def _redis_store():
    from vorn_datastore.data_store.redis import RedisDataStore

    import logging

    store = RedisDataStore("hostile", client=_redis_client())
    # every refused count logs its traceback: kept out of the child's output pipe
    quiet = logging.getLogger("hostile.redis_store")
    quiet.propagate, quiet.disabled = False, True
    store._logger = quiet
    return store


def _redis_fulltext():
    from vorn_datastore.data_store.redis import RedisFulltextCapability

    return RedisFulltextCapability("hostile", _redis_client())


def _redis_vector():
    from vorn_datastore.data_store.redis import RedisVectorCapability

    return RedisVectorCapability("hostile", _redis_client(), _invoker())


def _nebula_graph():
    from nebula3.gclient.net import ConnectionPool

    from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability

    # a pool never initialised: get_session refuses, nothing is reached
    return NebulaGraphCapability(ConnectionPool(), "hostile", "u", "p", operation_wait_time=0)


def _nebula_unopened(cls):
    """A NebulaGraph store over a pool never initialised: every session is
    refused, nothing is reached (the constructor would initialise the pool)."""
    from nebula3.gclient.net import ConnectionPool

    store = cls.__new__(cls)
    for name, value in (("connection_pool", ConnectionPool()), ("space", "hostile"), ("user", "u"),
                        ("password", "p"), ("operation_wait_time", 0)):
        setattr(store, name, value)
    return store


def _nebula_store():
    from vorn_datastore.data_store.base import BaseDataStore
    from vorn_datastore.data_store.nebula.data_store import NebulaDataStore

    store = _nebula_unopened(NebulaDataStore)
    BaseDataStore.__init__(store)
    return store


def _nebula_graph_data_store():
    from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore

    return _nebula_unopened(NebulaGraphDataStore)

class _LightRAGFramework:
    """An in-process stand-in of the LightRAG framework object (no database):
    hostile inputs reach the store's own handling of chunks, edges and results."""

    embedding_func = None

    def __init__(self):
        self.chunk_entity_relation_graph = self

    async def initialize_storages(self):
        pass

    async def ainsert(self, input, ids):
        return None

    async def aquery(self, query, **kwargs):
        return str(query)

    async def adelete_by_doc_id(self, doc_id, **kwargs):
        import types

        return types.SimpleNamespace(status="success", doc_id=doc_id, message="")

    async def get_node_edges(self, node_id):
        return [(node_id, f"{node_id!r}-chunk")]

    async def upsert_node(self, node_id, node_data):
        pass

    async def upsert_edge(self, source_node_id, target_node_id, edge_data):
        pass

    async def remove_edges(self, edges):
        pass

    async def remove_nodes(self, nodes):
        pass

    async def delete_node(self, node_id):
        pass


def _light_rag_store():
    from fake_invokers import FakeEMInvoker, FakeLMInvoker
    from vorn_datastore.graph_data_store.light_rag_postgres_data_store import LightRAGPostgresDataStore

    store = LightRAGPostgresDataStore(FakeLMInvoker(), FakeEMInvoker(3), instance=_LightRAGFramework())
    store.is_initialized = True  # the framework's shared state is not set up here
    return store


def _light_rag_em_adapter():
    from fake_invokers import FakeEMInvoker
    from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter

    return LightRAGEMInvokerAdapter(FakeEMInvoker(3))


def _light_rag_lm_adapter():
    from fake_invokers import FakeLMInvoker
    from vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter import LightRAGLMInvokerAdapter

    return LightRAGLMInvokerAdapter(FakeLMInvoker())


FACTORIES: dict[str, Callable[[], object]] = {
    "vorn_datastore.graph_data_store.light_rag_postgres_data_store.LightRAGPostgresDataStore": _light_rag_store,
    "vorn_datastore.graph_data_store.light_rag_data_store.BaseLightRAGDataStore": _light_rag_store,
    "vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter.LightRAGEMInvokerAdapter":
        _light_rag_em_adapter,
    "vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter.LightRAGLMInvokerAdapter":
        _light_rag_lm_adapter,
    "vorn_datastore.data_store.redis.data_store.RedisDataStore": _redis_store,
    "vorn_datastore.data_store.redis.fulltext.RedisFulltextCapability": _redis_fulltext,
    "vorn_datastore.data_store.redis.vector.RedisVectorCapability": _redis_vector,
    "vorn_datastore.data_store.milvus.data_store.MilvusDataStore": _milvus_store,
    "vorn_datastore.data_store.neo4j.data_store.Neo4jDataStore": _neo4j_store,
    "vorn_datastore.data_store.neo4j.graph.Neo4jGraphCapability": lambda: _neo4j_store().with_graph().graph,
    "vorn_datastore.data_store.nebula.graph.NebulaGraphCapability": _nebula_graph,
    "vorn_datastore.data_store.nebula.data_store.NebulaDataStore": _nebula_store,
    "vorn_datastore.graph_data_store.nebula_graph_data_store.NebulaGraphDataStore": _nebula_graph_data_store,
    "vorn_datastore.graph_data_store.neo4j_graph_data_store.Neo4jGraphDataStore": _neo4j_graph_data_store,
    "vorn_datastore.data_store.neo4j.agentic_graph.Neo4jAgenticGraphCapability": _neo4j_agent,
    "vorn_datastore.data_store.falkordb.data_store.FalkorDBDataStore": _falkordb_store,
    "vorn_datastore.data_store.falkordb.graph.FalkorDBGraphCapability": lambda: _falkordb_store().with_graph().graph,
    "vorn_datastore.graph_data_store.falkordb_graph_data_store.FalkorDBGraphDataStore": _falkordb_graph_data_store,
    "vorn_datastore.data_store.milvus.vector.MilvusVectorCapability": _milvus_vector,
    "vorn_datastore.data_store.milvus.fulltext.MilvusFulltextCapability": _milvus_fulltext,
    "vorn_datastore.data_store.milvus.hybrid.MilvusHybridCapability": _milvus_hybrid,
    "vorn_datastore.encryptor.aes_gcm_encryptor.AESGCMEncryptor": _aes,
    "vorn_datastore.encryptor.key_ring.in_memory_key_ring.InMemoryKeyRing": lambda: __import__(
        "vorn_datastore.encryptor.key_ring", fromlist=["InMemoryKeyRing"]
    ).InMemoryKeyRing({"k1": _aes()}),
    "vorn_datastore.encryptor.key_rotating_encryptor.KeyRotatingEncryptor": lambda: __import__(
        "vorn_datastore.encryptor", fromlist=["KeyRotatingEncryptor"]
    ).KeyRotatingEncryptor(FACTORIES["vorn_datastore.encryptor.key_ring.in_memory_key_ring.InMemoryKeyRing"](), "k1"),
    "vorn_datastore.encryptor.kms_encryptor.KmsEncryptor": lambda: __import__(
        "vorn_datastore.encryptor.kms_encryptor", fromlist=["KmsEncryptor"]
    ).KmsEncryptor(_openbao(__import__("vorn_datastore.kms", fromlist=["x"]).OpenBaoKeyManagementService)),
    "vorn_datastore.core.capabilities.encryption_capability.EncryptionCapability": _encryption,
    "vorn_datastore.core.capabilities.fulltext_capability.BaseFulltextCapability": _fulltext,
    "vorn_datastore.core.capabilities.data_store_capability.DataStoreCapability": _fulltext,
    "vorn_datastore.core.capabilities.vector_capability.BaseVectorCapability": _vector,
    "vorn_datastore.core.capabilities.hybrid_capability.BaseHybridCapability": lambda: concrete(
        __import__("vorn_datastore.core.capabilities", fromlist=["x"]).BaseHybridCapability
    )(encryption=_encryption()),
    "vorn_datastore.key_value_store.openbao_key_value_store.OpenBaoKeyValueStore": lambda: _openbao(
        __import__("vorn_datastore.key_value_store", fromlist=["x"]).OpenBaoKeyValueStore
    ),
    "vorn_datastore.kms.openbao_kms.OpenBaoKeyManagementService": lambda: _openbao(
        __import__("vorn_datastore.kms", fromlist=["x"]).OpenBaoKeyManagementService
    ),
    # The relational store: an in-memory SQLite database, one encrypted column
    "vorn_datastore.sql_data_store.sqlalchemy_sql_data_store.SQLAlchemySQLDataStore": lambda: __import__(
        "vorn_datastore.sql_data_store", fromlist=["x"]
    ).SQLAlchemySQLDataStore(
        "sqlite://",
        encryptor=__import__("vorn_datastore.encryptor.aes_gcm_encryptor", fromlist=["x"]).AESGCMEncryptor(b"k" * 32),
        encrypted_table_fields=["users.email"],
    ),
    "vorn_datastore.data_store.base.BaseDataStore": _store,
    "vorn_datastore.cache.hybrid_cache.redis_hybrid_cache.RedisHybridCache": lambda: _redis_hybrid_cache(),
    # a cache whose server is unreachable (a refused port); construction sends nothing
    "vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache.ObjectStorageHybridCache": lambda: __import__(
        "vorn_datastore.cache.hybrid_cache", fromlist=["x"]
    ).ObjectStorageHybridCache("http://127.0.0.1:9", "ak", "sk", "bucket"),
    # a cache in a directory of its own
    "vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache.FileSystemHybridCache": lambda: __import__(
        "vorn_datastore.cache.hybrid_cache", fromlist=["x"]
    ).FileSystemHybridCache(__import__("tempfile").mkdtemp(prefix="vorn-hostile-")),
    "vorn_datastore.cache.cache.Cache": lambda: __import__("vorn_datastore.cache.cache", fromlist=["x"]).Cache(
        _store().with_fulltext().with_vector(_invoker())
    ),
    "vorn_datastore.utils.batching.BatchingContextImpl": lambda: __import__(
        "vorn_datastore.utils.batching", fromlist=["x"]
    ).BatchingContextImpl(noop_hook.__get__(object()), 2, __import__("vorn_datastore.utils.batching", fromlist=["x"]).ErrorStrategy.BEST_EFFORT, None),
    "vorn_inference.em_invoker.em_invoker.BaseEMInvoker": _invoker,
    "vorn_datastore.data_store.object_storage.file.ObjectStorageFileCapability": _object_storage_capability,
    "vorn_datastore.data_store.object_storage.data_store.ObjectStorageDataStore": lambda: __import__(
        "vorn_datastore.data_store.object_storage", fromlist=["x"]
    ).ObjectStorageDataStore("http://127.0.0.1:9", "bucket", "ak", "sk"),
    "vorn_core.logging.LoggerManager": lambda: __import__("vorn_core.logging", fromlist=["x"]).LoggerManager(),
    # Chroma: an in-memory client of the child process
    "vorn_datastore.data_store.chroma.data_store.ChromaDataStore": lambda: __import__(
        "vorn_datastore.data_store.chroma", fromlist=["x"]
    ).ChromaDataStore("vorn-hostile", client_settings={"anonymized_telemetry": False}),
    "vorn_datastore.data_store.chroma.fulltext.ChromaFulltextCapability": lambda: _chroma_store().with_fulltext().fulltext,
    "vorn_datastore.vector_data_store.chroma_vector_data_store.ChromaVectorDataStore": _chroma_vector_store,
    "vorn_datastore.vector_data_store.elasticsearch_vector_data_store.ElasticsearchVectorDataStore": lambda: (
        _elasticsearch_vector_store()
    ),
    "vorn_datastore.vector_data_store.redis_vector_data_store.RedisVectorDataStore": _redis_vector_store,
    "vorn_datastore.vector_data_store.in_memory_vector_data_store.InMemoryVectorDataStore": _in_memory_vector_store,
    "vorn_datastore.cache.vector_cache.vector_cache.VectorCache": lambda: _chroma_vector_store().as_cache(),
    "vorn_datastore.data_store.chroma.vector.ChromaVectorCapability": lambda: _chroma_store().with_vector(
        _invoker()
    ).vector,
    "vorn_datastore.data_store.elasticsearch.data_store.ElasticsearchDataStore": lambda: _elasticsearch_store(),
    # Elasticsearch vector and hybrid capabilities, on the unreachable store's client
    "vorn_datastore.data_store.elasticsearch.vector.ElasticsearchVectorCapability": lambda: __import__(
        "vorn_datastore.data_store.elasticsearch", fromlist=["x"]
    ).ElasticsearchVectorCapability("vorn-hostile", _elasticsearch_store().client, _invoker(),
                                    encryption=_encryption()),
    "vorn_datastore.data_store.elasticsearch.hybrid.ElasticsearchHybridCapability": lambda: _elasticsearch_hybrid(),
    "vorn_inference.em_invoker.langchain.EMInvokerEmbeddings": lambda: __import__(
        "vorn_inference.em_invoker.langchain", fromlist=["x"]
    ).EMInvokerEmbeddings(em_invoker=_invoker()),
    "vorn_datastore.data_store.elasticsearch.fulltext.ElasticsearchFulltextCapability": lambda: __import__(
        "vorn_datastore.data_store.elasticsearch", fromlist=["x"]
    ).ElasticsearchFulltextCapability("vorn-hostile", _elasticsearch_store().client, encryption=_encryption()),
    "vorn_datastore.data_store.opensearch.data_store.OpenSearchDataStore": lambda: _opensearch_store(),
    "vorn_datastore.data_store.opensearch.fulltext.OpenSearchFulltextCapability": lambda: __import__(
        "vorn_datastore.data_store.opensearch", fromlist=["x"]
    ).OpenSearchFulltextCapability("vorn-hostile", _opensearch_store().client, encryption=_encryption()),
    # OpenSearch vector and hybrid capabilities (the wrapper's own connection reaches no node either)
    "vorn_datastore.data_store.opensearch.vector.OpenSearchVectorCapability": lambda: __import__(
        "vorn_datastore.data_store.opensearch", fromlist=["x"]
    ).OpenSearchVectorCapability("vorn-hostile", _invoker(), _opensearch_store().client,
                                 connection_params={"max_retries": 0, "timeout": 1}, encryption=_encryption()),
    "vorn_datastore.data_store.opensearch.hybrid.OpenSearchHybridCapability": lambda: _opensearch_hybrid(),
}


def _redis_hybrid_cache():
    """A cache whose client reaches no server (a refused port, no retries)."""
    from redis.asyncio.retry import Retry
    from redis.backoff import NoBackoff

    from vorn_datastore.cache.hybrid_cache import RedisHybridCache

    cache = RedisHybridCache("127.0.0.1", 9, "password")
    cache.client.set_retry(Retry(NoBackoff(), 0))
    return cache


def _elasticsearch_hybrid():
    from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
    from vorn_datastore.data_store.elasticsearch import ElasticsearchHybridCapability

    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="body"),
              SearchConfig(search_type=HybridSearchType.VECTOR, field="emb", em_invoker=_invoker())]
    return ElasticsearchHybridCapability("vorn-hostile", _elasticsearch_store().client, config,
                                         encryption=_encryption())


def _opensearch_hybrid():
    from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
    from vorn_datastore.data_store.opensearch import OpenSearchHybridCapability

    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="body"),
              SearchConfig(search_type=HybridSearchType.VECTOR, field="emb", em_invoker=_invoker())]
    return OpenSearchHybridCapability("vorn-hostile", _opensearch_store().client, config, encryption=_encryption())


def _opensearch_store():
    """A store whose client reaches no node (a refused port, no retries)."""
    from vorn_datastore.data_store.opensearch import OpenSearchDataStore

    return OpenSearchDataStore(
        "vorn-hostile", url="http://127.0.0.1:9", request_timeout=1, connection_params={"max_retries": 0}
    )


def _elasticsearch_vector_store():
    """A stand-alone vector store whose client reaches no node (a refused port, no retries)."""
    from elasticsearch import AsyncElasticsearch

    from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore

    client = AsyncElasticsearch("http://127.0.0.1:9", request_timeout=1, max_retries=0)
    return ElasticsearchVectorDataStore("vorn-hostile-vectors", embedding=_invoker(), connection=client)


def _elasticsearch_store():
    """A store whose client reaches no node (a refused port, no retries)."""
    from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore

    return ElasticsearchDataStore(
        "vorn-hostile", url="http://127.0.0.1:9", request_timeout=1, connection_params={"max_retries": 0}
    )


def instance_of(cls):
    """A fresh instance: from FACTORIES, else built with no arguments, else
    left uninitialised (`cls.__new__(cls)`, which a caller can do too: native
    methods must refuse such an object, not crash on it)."""
    qualified = f"{cls.__module__}.{cls.__qualname__}"
    if qualified in FACTORIES:
        return FACTORIES[qualified]()
    built = concrete(cls)
    try:
        if hasattr(built, "model_construct"):
            return built.model_construct()
        return built()
    except Exception:  # noqa: BLE001 - needs arguments: use it uninitialised
        return built.__new__(built)


# -- rows ---------------------------------------------------------------------


def raises_for(name):
    extra = ()
    for prefix, more in EXTRA_RAISES.items():
        if name == prefix or name.startswith(prefix + "."):
            extra += more
    return DOCUMENTED + extra


def generic_row(name, kind, owner, attr):
    module = importlib.import_module(name.rsplit(".", 2 if owner else 1)[0])
    if owner is None:
        fn = getattr(module, attr)
        sig = signature_of(fn)
        return Row(name, lambda a: call_with_drawn(a, fn, sig), raises_for(name))
    if kind == "method" and attr == "__init__":
        sig = signature_of(owner.__init__, drop_self=True)
        return Row(name, lambda a: call_with_drawn(a, concrete(owner), sig), raises_for(name))
    if kind in ("classmethod", "staticmethod"):
        fn = getattr(owner, attr)
        sig = signature_of(fn)
        return Row(name, lambda a: call_with_drawn(a, getattr(owner, attr), sig), raises_for(name))
    if kind == "property":
        prop = vars(owner)[attr]

        def use_property(a):
            obj = instance_of(owner)
            getattr(obj, attr)
            if prop.fset is not None:
                setattr(obj, attr, a.draw(shape_of(attr)))
                getattr(obj, attr)

        return Row(name, use_property, raises_for(name))
    if kind == "validator":
        # the validators run when the record is validated from a mapping
        def validate(a):
            return owner.model_validate(a.draw(values.shaped(values.mappings)))

        return Row(name, validate, raises_for(name))
    sig = signature_of(vars(owner)[attr], drop_self=True)
    return Row(name, lambda a: call_with_drawn(a, getattr(instance_of(owner), attr), sig), raises_for(name))


def _to_native(a):
    from vorn_datastore.core.filters._native import to_native_dict

    return to_native_dict(a.draw(filters))


def _validate_options(a):
    from vorn_datastore.core.filters.schema import QueryFeatureSupport

    support = QueryFeatureSupport(query_options=["order", "order_by", "limit"])
    return support.validate_options(a.draw(options), a.text())


def _validate_filters(a):
    from vorn_datastore.core.filters.schema import QueryFeatureSupport

    support = QueryFeatureSupport(filter_operators=["==", "in"])
    return support.validate_filters(a.draw(filters), a.text())


def _flatten(a):
    from vorn_datastore.utils.dict import flatten_dict

    texts = st.one_of(values.text_recipes, values.text_recipes, st.just(("sub", "str", "grow", 0, ".")))
    return flatten_dict(a.mapping(), a.draw(texts), a.draw(texts))


def _cosine(a):
    from vorn_core.utils.similarity import cosine

    return cosine(a.vectors(), a.vectors())


def _decrypt_stored(a):
    """KeyRotatingEncryptor.decrypt of a stored value naming a drawn key id."""
    import base64
    import json

    enc = FACTORIES["vorn_datastore.encryptor.key_rotating_encryptor.KeyRotatingEncryptor"]()
    key_id = a.text()
    if not isinstance(key_id, str):
        return None
    text = json.dumps({"key_id": key_id, "data": "eA=="})
    return enc.decrypt(base64.b64encode(text.encode("utf-8", "surrogatepass")).decode())


async def _retry(a):
    """retry with a hostile callable and policy; its waits take no time."""
    import asyncio

    from vorn_core.utils import retry as module

    policy = a.draw(
        values.shaped(
            st.tuples(
                st.just("record"),
                st.tuples(
                    st.tuples(st.just("max_retries"), values.shaped(values.number_like)),
                    st.tuples(st.just("base_delay"), values.shaped(values.number_like)),
                    st.tuples(st.just("max_delay"), values.shaped(values.number_like)),
                    st.tuples(st.just("retry_on_exceptions"), values.values),
                ),
            )
        )
    )
    func = a.value()
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) < 3:
            raise ValueError("flaky")
        return func

    async def no_wait(delay):
        return None

    real_sleep, asyncio.sleep = asyncio.sleep, no_wait
    try:
        return await module.retry(a.data.draw(st.sampled_from((flaky, func))) if callable(func) else flaky, policy)
    finally:
        asyncio.sleep = real_sleep


DEEP = (1000, 100_000)

def _top_package_getattr(a):
    """The top package's __getattr__ (its exports bound on first read) with a
    drawn name: text resolves or is an AttributeError, anything else a TypeError."""
    import vorn_datastore

    return vorn_datastore.__getattr__(a.value()), vorn_datastore.__dir__()


def _native_getattr(a):
    """The extension module's __getattr__ (the kit fixtures built on first access)."""
    return _vorn_native.__getattr__(a.value())


_SYNC_CACHED = []


def _sync_cached_call(a):
    """A sync function decorated by Cache.cache (the default key, then a key
    function), called with drawn arguments, positional and by keyword: each
    call a miss that stores what the function gives, or a hit of it."""
    if not _SYNC_CACHED:
        from vorn_datastore.cache import Cache
        from vorn_datastore.data_store.in_memory import InMemoryDataStore

        cache = Cache(InMemoryDataStore().with_fulltext())

        def echo(*args, **kwargs):
            return [repr(args)[:200], sorted(kwargs)]

        _SYNC_CACHED.extend([cache.cache(name="echo")(echo), cache.cache(key_func=lambda *a, **k: repr(a))(echo)])
    default, keyed = _SYNC_CACHED
    first, second = a.value(), a.value()
    return default(first, second), default(first, x=second), keyed(second), default(first, second)


SPECIAL_ROWS = [
    Row("vorn_datastore.__getattr__", _top_package_getattr),
    Row("_vorn_native.__getattr__", _native_getattr),
    Row("vorn_datastore.cache.cache.Cache.cache (a sync function's wrapper)", _sync_cached_call),
    Row("vorn_datastore.core.filters._native.to_native_dict", _to_native, recursion_limits=DEEP, weight=6),
    Row("vorn_datastore.core.filters.schema.QueryFeatureSupport.validate_options", _validate_options, weight=6),
    Row("vorn_datastore.core.filters.schema.QueryFeatureSupport.validate_filters", _validate_filters),
    Row("vorn_datastore.utils.dict.flatten_dict", _flatten, recursion_limits=DEEP, weight=6),
    Row("vorn_core.utils.similarity.cosine", _cosine, weight=6),
    Row("vorn_core.utils.retry.retry", _retry, raises_for("vorn_core.utils.retry.retry")),
    Row("vorn_datastore.encryptor.key_rotating_encryptor.KeyRotatingEncryptor.decrypt", _decrypt_stored),
]


def build_rows():
    special = {row.name: row for row in SPECIAL_ROWS}
    rows = []
    for name, (kind, owner, attr) in sorted(public_entry_points().items()):
        rows.append(special.pop(name, None) or generic_row(name, kind, owner, attr))
    rows += special.values()  # private hooks that still deserve a row
    return rows


ROWS = build_rows()
