"""Inputs a hostile caller gives to widen a filter, reach a wrong cache entry,
read a secret back from an error, or leave a directory: each is refused with
the message checked, before any engine, store or disk is touched. Nothing
here can crash the interpreter, so the rows run in this process."""

import asyncio
import math

import pytest
from pydantic import ValidationError

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk

from vorn_datastore.cache import Cache, MatchingStrategy
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.config import (
    DataStoreConfig,
    EMInvokerConfig,
    EncryptionConfig,
    HybridConfig,
    VectorConfig,
)
from vorn_datastore.data_store.file_system.file import FileSystemFileCapability
from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.data_store.milvus.query_translator import MilvusQueryTranslator
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability
from vorn_datastore.data_store.nebula.query_translator import NebulaQueryTranslator
from vorn_datastore.data_store.redis.query_translator import RedisQueryTranslator
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import PostgresDBConfig
from vorn_datastore.utils.ttl import convert_ttl_to_seconds

REDIS = RedisQueryTranslator(lambda: [{"name": "metadata.score", "type": "numeric"}])
MILVUS = MilvusQueryTranslator()
FINITE = "Filter value for field 'metadata.score' must be a finite number, got "
NGQL_WRITE, NGQL_USE = "retrieve() does not allow write statements. Got '", "'. Use query() for mutations."
NGQL_CONTROL = "retrieve() does not allow control or format characters outside quotes: "
BLANK = "TEXT_CONTAINS operator requires a value with a character other than white space"


def redis(clause):
    return REDIS.translate(clause.to_query_filter())


def milvus(clause):
    return MILVUS.translate(clause.to_query_filter())


def fuzzy_cache_lookup(**options):
    cache = Cache(InMemoryDataStore().with_fulltext())
    return cache.retrieve("k", MatchingStrategy.FUZZY, **options)


def semantic_cache_lookup(**options):
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    return Cache(store).retrieve("k", MatchingStrategy.SEMANTIC, **options)


def ngql_read(statement):
    return NebulaGraphCapability._validate_read_query(statement)


def nameless(func):
    return Cache(InMemoryDataStore().with_fulltext()).cache()(func)


# name -> (call, error, message); a call may return a coroutine, which is run
ROWS = {
    # a Redis substring clause keeps its field scope over every word
    "redis substring of two words": (lambda: redis(F.text_contains("metadata.title", "quarterly report")), None,
                                     "@metadata_title:(*quarterly report*)"),
    "redis substring split by tab and newline": (lambda: redis(F.text_contains("content", "a\tb\nc")), None,
                                                 "@content:(*a b c*)"),
    "redis substring empty": (lambda: redis(F.text_contains("content", "")), ValueError, BLANK),
    "redis substring only blanks": (lambda: redis(F.text_contains("content", " \t ")), ValueError, BLANK),
    "redis nan": (lambda: redis(F.eq("metadata.score", math.nan)), ValueError, FINITE + "nan"),
    "redis infinity bound": (lambda: redis(F.gt("metadata.score", math.inf)), ValueError, FINITE + "inf"),
    "redis minus infinity in a list": (lambda: redis(F.in_("metadata.score", [1, -math.inf])), ValueError,
                                       FINITE + "-inf"),
    # Milvus: no literal for NaN and the infinities, no field named by a keyword
    "milvus nan": (lambda: milvus(F.eq("metadata.a", math.nan)), ValueError,
                   "Filter value must be a finite number, got nan"),
    "milvus minus infinity": (lambda: milvus(F.lt("metadata.a", -math.inf)), ValueError,
                              "Filter value must be a finite number, got -inf"),
    "milvus keyword key": (lambda: milvus(F.eq("true", 1)), ValueError,
                           "Invalid filter key 'true': it is a reserved word of the filter expression; "
                           "use a 'metadata.' path."),
    "milvus keyword key in capitals": (lambda: milvus(F.in_("NOT", [1])), ValueError,
                                       "Invalid filter key 'NOT': it is a reserved word of the filter expression; "
                                       "use a 'metadata.' path."),
    # the cache: a key space per function, and lookup bounds a store can take
    "cache of a nameless lambda": (lambda: nameless(lambda x: x), ValueError, "Cannot cache <function <lambda>"),
    "cache max_distance beyond 64 bits": (lambda: fuzzy_cache_lookup(max_distance=2**70), ValueError,
                                          "max_distance is out of range: 1180591620717411303424 does not fit in "
                                          "a 64-bit integer."),
    "cache min_similarity nan": (lambda: semantic_cache_lookup(min_similarity=math.nan), ValueError,
                                 "min_similarity must be a number, got nan."),
    # nGQL literals are 64-bit integers
    "ngql literal 2**63": (lambda: NebulaQueryTranslator().translate(F.eq("x", 2**63)), ValueError,
        "Cannot write an nGQL literal: an integer must lie in the signed 64-bit range"),
    "ngql literal -(2**63) - 1": (lambda: NebulaQueryTranslator().translate(F.eq("x", -(2**63) - 1)), ValueError,
        "Cannot write an nGQL literal: an integer must lie in the signed 64-bit range"),
    "ngql literal 2**100": (lambda: NebulaQueryTranslator().translate(F.eq("x", 2**100)), ValueError,
        "Cannot write an nGQL literal: an integer must lie in the signed 64-bit range"),
    # time to live
    "ttl True": (lambda: convert_ttl_to_seconds(True), ValueError,
                 "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got 'bool'."),
    # a new user's first mistakes: refused where they are made, naming what is expected
    "create from a text": (lambda: InMemoryDataStore().with_fulltext().fulltext.create("text"), TypeError,
                           "Expected a Chunk or an iterable of Chunk to create, got str."),
    "create from a mapping": (lambda: InMemoryDataStore().with_fulltext().fulltext.create({"id": "z", "content": "x"}),
                              TypeError, "Expected a Chunk or an iterable of Chunk to create, got dict."),
    "create from a list of mappings": (
        lambda: InMemoryDataStore().with_fulltext().fulltext.create([Chunk(content="ok"), {"content": "x"}]),
        TypeError, "Expected Chunk items to create, got dict at position 1."),
    "vector create from a text": (
        lambda: InMemoryDataStore().with_vector(FakeEMInvoker(dimension=2)).vector.create("text"), TypeError,
        "Expected a Chunk or an iterable of Chunk to create, got str."),
    "vector store with a plain function": (lambda: InMemoryDataStore().with_vector(em_invoker=lambda t: [[0.0]]),
                                           TypeError, "Expected a BaseEMInvoker as em_invoker, got function."),
    "vector retrieve of None": (
        lambda: InMemoryDataStore().with_vector(FakeEMInvoker(dimension=2)).vector.retrieve(None), TypeError,
        "Expected the query text as a str, got NoneType."),
    "encryption of a bare metadata key": (
        lambda: InMemoryDataStore().with_fulltext().with_encryption(AESGCMEncryptor(bytes(32)), fields=["secret"]),
        ValueError, "Invalid encryption field 'secret': a field is \"content\" or \"metadata.<path>\"."),
}


# The nGQL read guard: reads only, looked at through PROFILE, EXPLAIN and a
# variable; a control or format character outside quotes is no blank.
# statement -> the word refused, or the code point of the character
NGQL_REFUSED = [
    ('PROFILE DELETE VERTEX "a" WITH EDGE', "DELETE"),
    ('PROFILE {INSERT VERTEX t() VALUES "a":()}', "INSERT"),
    ("profile DROP TAG t", "DROP"),
    ('EXPLAIN format="row" UPSERT VERTEX ON t "a" SET x = 1', "UPSERT"),
    ("PROFILE {GO FROM \"a\" OVER e YIELD dst(edge); DELETE VERTEX \"a\"}", "DELETE"),
    ("STOP JOB 1", "STOP"),
    ("RECOVER JOB", "RECOVER"),
    ("BALANCE DATA", "BALANCE"),
    ('DOWNLOAD HDFS "hdfs://x"', "DOWNLOAD"),
    ('SIGN IN TEXT SERVICE (127.0.0.1:9200)', "SIGN"),
    ("SIGN OUT TEXT SERVICE", "SIGN"),
    ("MERGE ZONE z1, z2 INTO z", "MERGE"),
    ("RENAME ZONE z1 TO z2", "RENAME"),
    ("DIVIDE ZONE z INTO z1 (h:1) z2 (h:2)", "DIVIDE"),
    ("$a = DELETE VERTEX \"a\"", "DELETE"),
    ("\x00DELETE VERTEX \"a\"", "U+0000"),
    ("\u200bDELETE VERTEX \"a\"", "U+200B"),
    ("MATCH (v) RETURN v /* \u200b */", "U+200B"),
    ("\ufeffMATCH (v) RETURN v", "U+FEFF"),
]
ROWS.update({
    f"ngql read {statement!r}": (
        lambda statement=statement: ngql_read(statement), ValueError,
        NGQL_CONTROL + refused + "." if refused.startswith("U+") else NGQL_WRITE + refused + NGQL_USE)
    for statement, refused in NGQL_REFUSED
})


def run(call):
    result = call()
    return asyncio.run(result) if asyncio.iscoroutine(result) else result


@pytest.mark.parametrize("call, error, message", ROWS.values(), ids=ROWS.keys())
def test_refused_or_confined(call, error, message):
    if error is None:
        assert run(call) == message
        return
    with pytest.raises(error) as caught:
        run(call)
    assert str(caught.value).startswith(message)


SECRET = "hunter2-secret"

# records that can hold a credential: a refusal never shows what was given
LEAKS = {
    "credential key in connection": lambda: DataStoreConfig(connection={"password": SECRET}),
    "unknown top-level key": lambda: DataStoreConfig(password=SECRET),
    "unknown key of a nested record": lambda: DataStoreConfig(vector={"em_invoker_config": {"model_id": "m",
                                                                                               "token": SECRET}}),
    "wrong type under connection": lambda: DataStoreConfig(connection=SECRET),
    "invoker credentials of a wrong type": lambda: EMInvokerConfig(model_id="m", credentials=[SECRET]),
    "vector record with a stray key": lambda: VectorConfig(em_invoker_config={"model_id": "m", "secret": SECRET}),
    "hybrid record of a wrong type": lambda: HybridConfig(config=SECRET),
    "encryptor of a wrong type": lambda: EncryptionConfig(encryptor=SECRET, fields=["content"]),
    "validated from a mapping": lambda: DataStoreConfig.model_validate({"connection": {"token": SECRET}}),
    "validated from JSON": lambda: EMInvokerConfig.model_validate_json('{"model_id": "m", "credentials": ["%s"]}'
                                                                       % SECRET),
    "a subclass of a record": lambda: type("OwnConfig", (EMInvokerConfig,), {})(model_id="m", credentials=[SECRET]),
    "database password as a list": lambda: PostgresDBConfig(password=[SECRET]),
    "database password as a mapping": lambda: PostgresDBConfig(password={"p": SECRET}),
    "database password as a number": lambda: PostgresDBConfig(password=int("7" + "1" * 12), port=SECRET),
}


@pytest.mark.parametrize("make", LEAKS.values(), ids=LEAKS.keys())
def test_refused_records_never_echo_their_input(make):
    with pytest.raises(ValidationError) as caught:
        make()
    error = caught.value
    shown = [str(error), repr(error), error.json(), repr(error.errors()), str(error.errors(include_context=False))]
    for text in shown:
        assert SECRET not in text and "7111111111111" not in text
    assert "input_value" not in str(error)
    # what went wrong is still said: where, of which kind, and the message
    for line in error.errors():
        assert isinstance(line["loc"], tuple) and line["type"] and line["msg"] and line["input"] == "[hidden]"


@pytest.mark.parametrize("namespace", ["../escaped", "", "/abs", "..", "a/b", "ns_metadata"])
def test_file_namespaces_stay_one_plain_directory(tmp_path, namespace):
    root = tmp_path / "root"
    with pytest.raises(ValueError, match=r"^Invalid namespace "):
        FileSystemFileCapability(str(root), namespace=namespace)
    assert list(tmp_path.iterdir()) == []


async def test_file_keys_too_long_for_the_file_system_are_value_errors(tmp_path):
    cap = FileSystemFileCapability(str(tmp_path))
    with pytest.raises(ValueError, match=r'^File key is too long: each part between "/" can take at most 255'):
        await cap.create("k" * 300, b"x")
