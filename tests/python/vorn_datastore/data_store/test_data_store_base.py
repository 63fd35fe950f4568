"""The data-store base: the capability registry with its builders and lookup
errors, encryption handed to every searchable capability (before or after
registration, all or nothing), conversion into a cache and failed size counts;
exercised through stores written in Python over a dict."""

import logging
from unittest import mock

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.cache import Cache, MatchingStrategy
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability
from vorn_datastore.data_store import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.encryptor.encryptor import BaseEncryptor

from dict_store import DictFulltext, DictStore, chunk

FT, VEC, GRAPH, HYBRID, FILE = (
    CapabilityType.FULLTEXT,
    CapabilityType.VECTOR,
    CapabilityType.GRAPH,
    CapabilityType.HYBRID,
    CapabilityType.FILE,
)
BASE_LOGGER = "vorn_datastore.data_store.base"


class Reversing(BaseEncryptor):
    """Deterministic, so stored forms can be compared."""

    def encrypt(self, plaintext):
        return "enc:" + plaintext[::-1]

    def decrypt(self, ciphertext):
        return ciphertext.removeprefix("enc:")[::-1]


class Graph(BaseGraphCapability):
    pass


Graph.__abstractmethods__ = frozenset()


class Bare(BaseDataStore):
    """Supports what it is told; overrides no initialisation hook."""

    def __init__(self, supported=()):
        super().__init__()
        self.supported = list(supported)

    @property
    def supported_capabilities(self):
        return self.supported

    async def get_size(self, filters=None):
        return 0


def test_capability_type_members_are_their_text():
    assert [(m.name, m.value) for m in CapabilityType] == [
        ("FULLTEXT", "fulltext"), ("GRAPH", "graph"), ("HYBRID", "hybrid"), ("VECTOR", "vector"), ("FILE", "file"),
    ]
    assert CapabilityType.VECTOR == "vector" and f"{CapabilityType.VECTOR}" == "vector"


def test_store_must_define_both_abstract_members():
    class NoSize(BaseDataStore):
        supported_capabilities = [FT]

    class NoSupported(BaseDataStore):
        async def get_size(self, filters=None):
            return 0

    for cls in (NoSize, NoSupported):
        with pytest.raises(TypeError):
            cls()
    assert BaseDataStore.__abstractmethods__ == frozenset({"supported_capabilities", "get_size"})


@pytest.mark.parametrize("prop", ["fulltext", "vector", "graph", "hybrid", "file"])
def test_new_store_refuses_each_capability_as_unsupported_or_unregistered(prop):
    store = Bare(supported=[FT, VEC])
    assert store.registered_capabilities == []
    expected = NotRegisteredException if prop in ("fulltext", "vector") else NotSupportedException
    with pytest.raises(expected) as caught:
        getattr(store, prop)
    assert caught.value.capability == CapabilityType(prop)
    assert caught.value.class_obj is Bare
    assert type(caught.value) is expected


@pytest.mark.parametrize(
    ("builder", "args"),
    [("with_fulltext", ()), ("with_vector", (None,)), ("with_graph", ()), ("with_hybrid", ([],)), ("with_file", ())],
)
def test_builder_without_hook_raises_bare_not_implemented_and_registers_nothing(builder, args):
    store = Bare(supported=list(CapabilityType))
    with pytest.raises(NotImplementedError) as caught:
        getattr(store, builder)(*args)
    assert caught.value.args == ()
    assert store.registered_capabilities == []


def test_registration_order_replacement_and_chaining():
    store = DictStore()
    invoker = FakeEMInvoker()
    first_vector = store.with_vector(invoker).vector
    assert store.with_fulltext() is store
    second = store.with_vector(FakeEMInvoker())
    assert second is store
    assert store.registered_capabilities == [VEC, FT]
    assert store.vector is not first_vector and store.vector.em_invoker is not invoker
    assert isinstance(store.fulltext, DictFulltext)
    listed = store.registered_capabilities
    listed.append(GRAPH)
    assert store.registered_capabilities == [VEC, FT]


def test_builders_hand_their_arguments_to_the_hooks_by_name():
    calls = []

    class Recording(Bare):
        def _initialize_vector_capabilities(self, **kwargs):
            calls.append(("vector", kwargs))
            return object()

        def _initialize_hybrid_capabilities(self, **kwargs):
            calls.append(("hybrid", kwargs))
            return object()

        def _initialize_file_capabilities(self, **kwargs):
            calls.append(("file", kwargs))
            return object()

    store = Recording(supported=[VEC, HYBRID, FILE])
    store.with_vector(None, index_name="i").with_hybrid(["c"], top=3).with_file(root="r")
    assert calls == [
        ("vector", {"em_invoker": None, "index_name": "i"}),
        ("hybrid", {"config": ["c"], "top": 3}),
        ("file", {"root": "r"}),
    ]


def test_lookups_consult_support_then_registry():
    handler = object()

    class Odd(Bare):
        def _initialize_graph_capabilities(self, **kwargs):
            return handler

        def _initialize_file_capabilities(self, **kwargs):
            return None

    store = Odd(supported=[FT, FILE]).with_graph().with_file()
    assert store.registered_capabilities == [GRAPH, FILE]
    with pytest.raises(NotSupportedException):
        store.graph  # registered, but not supported
    assert store._get_capability_handler(GRAPH) is handler
    assert store._get_capability_handler("graph") is handler  # the text is the same key
    with pytest.raises(NotSupportedException):
        store.file  # a hook that returned None
    with pytest.raises(NotSupportedException):
        store._get_capability_handler(FT)  # supported, not registered: still "not supported" here


def test_translate_query_filter_is_a_class_level_hook():
    with pytest.raises(NotImplementedError):
        Bare.translate_query_filter(None)

    class Native(Bare):
        @classmethod
        def translate_query_filter(cls, query_filter, **kwargs):
            return (cls.__name__, query_filter, kwargs)

    assert Native.translate_query_filter("f", dialect="x") == ("Native", "f", {"dialect": "x"})


async def test_python_subclasses_behave_as_with_a_python_base():
    class Counting:
        """A mixin overriding a builder and calling on through super()."""

        def with_fulltext(self, **kwargs):
            self.built = getattr(self, "built", 0) + 1
            return super().with_fulltext(**kwargs)

    class Store(Counting, DictStore):
        async def get_size(self, filters=None):
            return 42

    store = Store().with_fulltext()
    assert store.built == 1 and store.registered_capabilities == [FT]
    assert await store.get_size() == 42
    assert Store.__mro__.index(BaseDataStore) > Store.__mro__.index(Counting)
    with pytest.raises(NotImplementedError):
        await BaseDataStore.get_size(store)


# --- encryption -------------------------------------------------------------------------------


async def _stored_and_read(encrypt_first):
    store = DictStore()
    if encrypt_first:
        store.with_encryption(Reversing(), ["content", "metadata.secret"])
    store.with_fulltext().with_vector(FakeEMInvoker())
    if not encrypt_first:
        store.with_encryption(Reversing(), ["content", "metadata.secret"])
    await store.fulltext.create([chunk("a", "hello", secret="s1", plain="p")])
    await store.vector.create([chunk("b", "world", secret="s2")])
    stored = {k: (c.content, dict(c.metadata)) for k, c in store.records.items()}
    read = await store.fulltext.retrieve()
    return stored, sorted((c.id, c.content, c.metadata["secret"]) for c in read)


async def test_encryption_before_or_after_registration_stores_and_reads_the_same():
    before = await _stored_and_read(True)
    after = await _stored_and_read(False)
    assert before == after
    stored, read = before
    assert stored["a"] == ("enc:olleh", {"secret": "enc:1s", "plain": "p"})
    assert read == [("a", "hello", "s1"), ("b", "world", "s2")]


def test_with_encryption_hands_one_capability_to_searchable_handlers_only(caplog):
    class Mixed(DictStore):
        def _initialize_graph_capabilities(self, **kwargs):
            return Graph()

    store = Mixed(supported=[FT, VEC, GRAPH]).with_fulltext().with_graph().with_vector(FakeEMInvoker())
    graph = store.graph
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        store.with_encryption(Reversing(), ["content", "content"])
    assert caplog.records == []
    first = store._encryption_capability
    assert store.fulltext._encryption is first and store.vector._encryption is first
    assert not hasattr(graph, "_encryption")
    assert store._encrypted_fields == {"content"}

    fields = ["metadata.x"]
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        store.with_encryption(Reversing(), fields)
    fields.append("content")
    assert [r.getMessage() for r in caplog.records] == [
        "Overwriting existing encryption configuration. Previous encryptor and fields will be replaced."
    ]
    assert store._encryption_capability is not first
    assert store.fulltext._encryption is store._encryption_capability
    assert store._encrypted_fields == {"metadata.x"}


def test_handlers_registered_later_get_a_capability_of_their_own():
    store = DictStore().with_encryption(Reversing(), {"content"})
    assert store.registered_capabilities == []
    assert isinstance(store._encryption_capability, EncryptionCapability)
    store.with_fulltext()
    own = store.fulltext._encryption
    assert own is not store._encryption_capability
    assert own.encryptor is store._encryptor and own.encryption_config == {"content"}
    assert DictStore()._initialize_encryption_capability() is None


@pytest.mark.parametrize(
    ("encryptor", "fields", "message"),
    [
        (None, [], "Encryptor cannot be None."),
        (None, ["content"], "Encryptor cannot be None."),
        (Reversing(), [], "At least one field must be specified for encryption."),
        (Reversing(), None, "At least one field must be specified for encryption."),
        # a name that is no encryptable path would encrypt nothing
        *[(Reversing(), [name], f'Invalid encryption field {name!r}: a field is "content" or "metadata.<path>".')
          for name in ["secret", "metadata.", "metadata", "Content"]],
    ],
)
def test_with_encryption_argument_checks(caplog, encryptor, fields, message):
    store = DictStore()
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER), pytest.raises(ValueError) as caught:
        store.with_encryption(encryptor, fields)
    assert str(caught.value) == message
    assert (store._encryptor, store._encrypted_fields, store._encryption_capability) == (None, set(), None)
    assert caplog.records == []


def _encryption_state(store):
    handlers = {k: getattr(h, "_encryption", None) for k, h in store._capability_handlers.items()}
    return store._encryptor, set(store._encrypted_fields), store._encryption_capability, handlers


class RefusingHandler(DictFulltext):
    def update_encryption(self, encryption):
        raise RuntimeError("refused")


@pytest.mark.parametrize("failure", ["no_searchable_support", "hook_returns_none", "handler_refuses"])
def test_failing_with_encryption_leaves_the_store_exactly_as_it_was(caplog, failure):
    class Store(DictStore):
        def _initialize_graph_capabilities(self, **kwargs):
            return Graph()

        def _initialize_encryption_capability(self, **kwargs):
            if failure == "hook_returns_none" and self._encryptor is second:
                return None
            return super()._initialize_encryption_capability(**kwargs)

        def _initialize_hybrid_capabilities(self, config, **kwargs):
            return RefusingHandler(self.records)

    first, second = Reversing(), Reversing()
    if failure == "no_searchable_support":
        store = Store(supported=[GRAPH]).with_graph()
        expected = NotImplementedError
    else:
        store = Store(supported=[FT, VEC, HYBRID]).with_fulltext().with_vector(FakeEMInvoker())
        store.with_encryption(first, ["content"])
        store.with_hybrid([])
        expected = TypeError if failure == "hook_returns_none" else RuntimeError
    before = _encryption_state(store)
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER), pytest.raises(expected) as caught:
        store.with_encryption(second, ["metadata.k"])
    if failure == "hook_returns_none":
        assert str(caught.value) == "Expected encryption capability after encryption is configured."
    if failure == "no_searchable_support":
        assert caught.value.args == ()
    assert _encryption_state(store) == before
    assert caplog.records == []


# --- cache ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("register", "strategy", "message"),
    [
        ([VEC], None, "Datastore must have fulltext capability registered"),
        ([VEC], MatchingStrategy.SEMANTIC, "Datastore must have fulltext capability registered"),
        ([], MatchingStrategy.EXACT, "Datastore must have fulltext capability registered"),
        ([FT], MatchingStrategy.SEMANTIC, "Semantic matching requires vector capability"),
    ],
)
def test_as_cache_checks_registered_capabilities(register, strategy, message):
    store = DictStore()
    for capability in register:
        store.with_fulltext() if capability == FT else store.with_vector(FakeEMInvoker())
    with pytest.raises(ValueError) as caught:
        store.as_cache(matching_strategy=strategy)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("register", "strategy", "expected"),
    [
        ([FT], None, MatchingStrategy.EXACT),
        ([FT], MatchingStrategy.FUZZY, MatchingStrategy.FUZZY),
        ([FT, VEC], MatchingStrategy.SEMANTIC, MatchingStrategy.SEMANTIC),
    ],
)
def test_as_cache_builds_a_new_cache_over_the_store(register, strategy, expected):
    store = DictStore()
    for capability in register:
        store.with_fulltext() if capability == FT else store.with_vector(FakeEMInvoker())
    cache = store.as_cache(matching_strategy=strategy)
    assert isinstance(cache, Cache)
    assert cache.data_store is store and cache.matching_strategy is expected
    assert cache.eviction_manager is None and cache.eviction_config == {} and cache._max_locks == 100
    assert store.as_cache(matching_strategy=strategy) is not cache


# --- size errors -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("engine", "context", "error_text", "logged"),
    [
        (None, "", "boom", "Failed to get size from datastore: boom"),
        (None, "index 'my_index'", "boom", "Failed to get size from datastore index 'my_index': boom"),
        ("Redis<db0>", "", "", "Failed to get size from Redis<db0>: "),
        (
            None,
            "",
            "cannot reach redis://admin:s3cr@t/pass@db.example:6379/0 now",
            "Failed to get size from datastore: cannot reach redis://db.example:6379/0 now",
        ),
        (
            "postgresql+asyncpg://app:hunter2@pg:5432/db",
            "table 'chunks'",
            "connect failed: host=pg user=app password='hunter 2' dbname=db",
            "Failed to get size from postgresql+asyncpg://pg:5432/db table 'chunks': "
            "connect failed: host=pg user=*** password=*** dbname=db",
        ),
    ],
    ids=["plain", "context", "engine_and_empty_text", "url_password", "dsn_password"],
)
def test_handle_get_size_error_logs_without_credentials_and_raises(caplog, engine, context, error_text, logged):
    store = Bare(supported=[FT])
    if engine is not None:
        store.engine = engine
    error = ConnectionError(error_text)
    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER), pytest.raises(RuntimeError) as caught:
        store._handle_get_size_error(error, context)
    assert str(caught.value) == "Failed to get size: " + error_text
    assert caught.value.__cause__ is error
    [record] = caplog.records
    assert record.name == BASE_LOGGER and record.levelno == logging.ERROR
    assert record.getMessage() == logged
    assert record.exc_info[1] is error
    for secret in ("s3cr", "hunter"):
        assert secret not in record.getMessage()


def test_handle_get_size_error_defaults_to_no_context(caplog):
    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER), pytest.raises(RuntimeError):
        Bare()._handle_get_size_error(ValueError("x"))
    assert caplog.records[0].getMessage() == "Failed to get size from datastore: x"
