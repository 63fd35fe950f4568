"""The LightRAG store on PostgreSQL without a database: the connection record,
the environment blocks, and building the framework object. Initialisation and
every operation on a real database: test_light_rag_postgres_engine.py."""

import asyncio
import os
import stat
import threading

import pytest
from lightrag import LightRAG
from pydantic import ValidationError

from light_rag_support import EmptyExtractionLM, em_invoker, tokenizer
from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import (
    LightRAGPostgresDataStore,
    PostgresDBConfig,
    postgres_config_context,
)
from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter
from vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter import LightRAGLMInvokerAdapter

VARIABLES = ["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DATABASE",
             "POSTGRES_WORKSPACE"]



@pytest.fixture(autouse=True)
def private_temporary_files(tmp_path, monkeypatch):
    """The stores' working directories land in the test's own folder."""
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))


@pytest.fixture
def environ(monkeypatch):
    """The six variables unset; the test's changes undone afterwards."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return os.environ


def snapshot():
    return {name: os.environ.get(name) for name in VARIABLES}


def test_config_defaults_validation_and_hidden_password():
    config = PostgresDBConfig()
    assert (config.host, config.port, config.user, config.password, config.database, config.workspace) == (
        "localhost", 5432, "postgres", None, "postgres", "default")
    secret = PostgresDBConfig(password="s3cret-value")
    assert "s3cret-value" not in repr(secret) and "s3cret-value" not in str(secret)
    assert secret.model_dump()["password"] == "s3cret-value"
    with pytest.raises(ValidationError):
        PostgresDBConfig(port="not a port")


@pytest.mark.parametrize(
    "before, config, inside",
    [
        # unset stays unset afterwards; the port is its decimal text
        ({}, {"port": 5455, "password": "pw"},
         {"POSTGRES_HOST": "localhost", "POSTGRES_PORT": "5455", "POSTGRES_PASSWORD": "pw",
          "POSTGRES_DATABASE": "postgres", "POSTGRES_USER": "postgres", "POSTGRES_WORKSPACE": "default"}),
        # set values, the empty text among them, come back
        ({"POSTGRES_HOST": "", "POSTGRES_USER": "host-user"}, {"host": "db", "user": "u"},
         {"POSTGRES_HOST": "db", "POSTGRES_USER": "u"}),
        # no password: the variable keeps what it had
        ({"POSTGRES_PASSWORD": "hosts-own"}, {}, {"POSTGRES_PASSWORD": "hosts-own"}),
        ({}, {}, {"POSTGRES_PASSWORD": None}),
    ],
    ids=["unset-stays-unset", "set-restored", "password-left-alone", "no-password-no-variable"],
)
def test_environment_block(environ, before, config, inside):
    environ.update(before)
    outside = snapshot()
    with postgres_config_context(PostgresDBConfig(**config)) as entered:
        assert entered is None
        seen = snapshot()
    assert {k: seen[k] for k in inside} == inside
    assert snapshot() == outside


def test_error_inside_the_block_restores_and_propagates(environ):
    environ["POSTGRES_DATABASE"] = "before"
    error = KeyError("inside")
    with pytest.raises(KeyError) as caught:
        with postgres_config_context(PostgresDBConfig(database="during", port=1)):
            assert os.environ["POSTGRES_DATABASE"] == "during"
            raise error
    assert caught.value is error
    assert snapshot() == {**{name: None for name in VARIABLES}, "POSTGRES_DATABASE": "before"}


def test_failure_while_setting_restores_what_was_set(environ):
    class Refusing(PostgresDBConfig):
        def model_dump(self, **kwargs):
            dump = super().model_dump(**kwargs)
            dump["database"] = "bad\0name"  # the environment refuses a NUL
            return dump

    environ["POSTGRES_HOST"] = "kept"
    with pytest.raises(ValueError):
        with postgres_config_context(Refusing(host="changed")):
            pass
    assert snapshot() == {**{name: None for name in VARIABLES}, "POSTGRES_HOST": "kept"}
    # the block's turn was given back
    with postgres_config_context(PostgresDBConfig()):
        pass


def test_blocks_on_another_thread_wait_and_nested_blocks_restore_the_outer_one(environ):
    order = []
    entered = threading.Event()

    def other_thread():
        entered.wait()
        with postgres_config_context(PostgresDBConfig(host="other")):
            order.append(("other", os.environ["POSTGRES_HOST"]))

    thread = threading.Thread(target=other_thread)
    thread.start()
    with postgres_config_context(PostgresDBConfig(host="outer")):
        entered.set()
        thread.join(0.2)  # the other thread cannot enter meanwhile
        with postgres_config_context(PostgresDBConfig(host="inner")):
            order.append(("inner", os.environ["POSTGRES_HOST"]))
        order.append(("outer", os.environ["POSTGRES_HOST"]))
    thread.join()
    assert order == [("inner", "inner"), ("outer", "outer"), ("other", "other")]
    assert os.environ.get("POSTGRES_HOST") is None


def store(**kwargs):
    """A store built without an instance (the framework wants a password in the environment)."""
    kwargs.setdefault("tokenizer", tokenizer())
    kwargs.setdefault("postgres_db_password", "pw")
    return LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), **kwargs)


def test_construction_builds_the_framework_inside_a_block(environ, monkeypatch):
    seen = {}
    original = LightRAG.__post_init__

    def spy(self, *args):
        seen.update(snapshot())
        original(self, *args)

    monkeypatch.setattr(LightRAG, "__post_init__", spy)
    environ["POSTGRES_PORT"] = "1"
    kwargs = {"temperature": 0}
    made = store(postgres_db_host="db.example", postgres_db_port=5455, postgres_db_password="pw",
                 postgres_db_name="rag", postgres_db_workspace="ws", use_cache=True, lm_invoke_kwargs=kwargs)
    assert seen == {"POSTGRES_HOST": "db.example", "POSTGRES_PORT": "5455", "POSTGRES_USER": "postgres",
                    "POSTGRES_PASSWORD": "pw", "POSTGRES_DATABASE": "rag", "POSTGRES_WORKSPACE": "ws"}
    assert snapshot() == {**{name: None for name in VARIABLES}, "POSTGRES_PORT": "1"}
    framework = made.instance
    assert isinstance(made, BaseLightRAGDataStore) and isinstance(framework, LightRAG)
    assert made.is_initialized is False
    assert isinstance(made.lm_invoker_adapter, LightRAGLMInvokerAdapter)
    assert isinstance(made.em_invoker_adapter, LightRAGEMInvokerAdapter)
    assert framework.llm_model_kwargs is kwargs
    assert (framework.graph_storage, framework.vector_storage, framework.kv_storage,
            framework.doc_status_storage) == ("PGGraphStorage", "PGVectorStorage", "PGKVStorage",
                                              "PGDocStatusStorage")
    assert framework.enable_llm_cache is True and framework.enable_llm_cache_for_entity_extract is True
    assert "pw" not in repr(made.postgres_config)
    assert made.postgres_config.port == 5455 and made.postgres_config.password == "pw"


@pytest.mark.parametrize("lm_invoke_kwargs", [None, {}])
def test_missing_or_empty_model_kwargs_become_a_new_map(environ, lm_invoke_kwargs):
    made = store(lm_invoke_kwargs=lm_invoke_kwargs)
    assert made.instance.llm_model_kwargs == {} and made.instance.llm_model_kwargs is not lm_invoke_kwargs
    assert made.instance.enable_llm_cache is False and made.instance.enable_llm_cache_for_entity_extract is False


def test_working_directories_are_new_private_and_kept_on_failure(environ, tmp_path):
    first, second = store(), store()
    dirs = [first.instance.working_dir, second.instance.working_dir]
    assert dirs[0] != dirs[1]
    for path in dirs:
        assert os.path.basename(path).startswith("lightrag_cache_") and os.path.dirname(path) == str(tmp_path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
    with pytest.raises(TypeError, match="working_dir"):
        store(working_dir=str(tmp_path / "mine"))
    assert len(list(tmp_path.iterdir())) == 3
    assert snapshot() == {name: None for name in VARIABLES}


def test_wrong_setting_type_fails_before_anything_is_touched(environ, tmp_path):
    with pytest.raises(ValidationError):
        store(postgres_db_port="five")
    assert list(tmp_path.iterdir()) == []


def test_given_instance_is_used_as_it_is():
    class NotAFramework:
        pass

    given = NotAFramework()
    made = LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), instance=given, postgres_db_port=1)
    assert made.instance is given and made.is_initialized is False
    assert made.lm_invoker_adapter is None and made.em_invoker_adapter is None
    assert made.postgres_config == PostgresDBConfig()


async def test_initialised_store_makes_no_call():
    class NoCalls:
        def __getattr__(self, name):
            raise AssertionError(f"framework called: {name}")

    made = LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), instance=NoCalls())
    made.is_initialized = True
    await made._initialize_storages_and_pipeline()
    await made.ensure_initialized()


async def test_concurrent_initialisations_take_turns(environ, monkeypatch):
    """Two stores preparing their storages at once: each block is whole, the
    second waits for the first without blocking the loop."""
    order = []

    async def pipeline_status():
        order.append(("pipeline", os.environ["POSTGRES_DATABASE"]))

    monkeypatch.setattr("lightrag.kg.shared_storage.initialize_pipeline_status", pipeline_status)

    class Framework:
        def __init__(self, name):
            self.name = name
            self.embedding_func = None

        async def initialize_storages(self):
            order.append((self.name, "start", os.environ["POSTGRES_DATABASE"]))
            await asyncio.sleep(0.01)
            order.append((self.name, "end", os.environ["POSTGRES_DATABASE"]))

    stores = []
    for name in ("a", "b"):
        made = store(postgres_db_name=name)
        made.instance = Framework(name)
        stores.append(made)
    ticks = []

    async def ticker():
        for _ in range(5):
            ticks.append(len(order))
            await asyncio.sleep(0.005)

    await asyncio.gather(*(s.ensure_initialized() for s in stores), ticker())
    assert order == [("a", "start", "a"), ("a", "end", "a"), ("pipeline", "a"),
                     ("b", "start", "b"), ("b", "end", "b"), ("pipeline", "b")]
    assert len(ticks) == 5 and all(s.is_initialized for s in stores)
    assert snapshot() == {name: None for name in VARIABLES}


def test_store_modules_load_without_the_framework():
    """With the framework hidden: the store modules and the utilities package
    load; building a framework object and the embedding adapter's module fail
    at the optional-package check, which names the extra; a given object is
    taken without it."""
    import subprocess
    import sys

    code = """
import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == "lightrag" or name.startswith("lightrag."):
            raise ModuleNotFoundError(f"No module named {name!r}")
sys.meta_path.insert(0, Hide())
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import LightRAGPostgresDataStore
import vorn_datastore.graph_data_store.utils as utils
from fake_invokers import FakeEMInvoker, FakeLMInvoker
try:
    LightRAGPostgresDataStore(FakeLMInvoker(), FakeEMInvoker())
except ImportError as error:
    assert "kg" in str(error), error
else:
    raise AssertionError("built without the framework")
given = object()
assert LightRAGPostgresDataStore(FakeLMInvoker(), FakeEMInvoker(), instance=given).instance is given
try:
    import vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter
except ImportError as error:
    assert "kg" in str(error), error
else:
    raise AssertionError("adapter module loaded without the framework")
assert "lightrag" not in sys.modules
"""
    subprocess.run([sys.executable, "-c", code], check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


async def test_construction_on_another_thread_waits_for_an_open_initialisation(environ, monkeypatch):
    order = []
    original = LightRAG.__post_init__

    def spy(self, *args):
        order.append(("built", os.environ["POSTGRES_DATABASE"]))
        original(self, *args)

    async def pipeline_status():
        pass

    monkeypatch.setattr(LightRAG, "__post_init__", spy)
    monkeypatch.setattr("lightrag.kg.shared_storage.initialize_pipeline_status", pipeline_status)
    first = store(postgres_db_name="a")
    order.clear()
    loop = asyncio.get_running_loop()
    building = []

    class Framework:
        embedding_func = None

        async def initialize_storages(self):
            order.append(("start", os.environ["POSTGRES_DATABASE"]))
            building.append(loop.run_in_executor(None, lambda: store(postgres_db_name="b")))
            for _ in range(5):
                await asyncio.sleep(0.01)
            order.append(("end", os.environ["POSTGRES_DATABASE"]))

    first.instance = Framework()
    await first.ensure_initialized()
    second = await building[0]
    assert order == [("start", "a"), ("end", "a"), ("built", "b")]
    assert second.postgres_config.database == "b"
    assert snapshot() == {name: None for name in VARIABLES}
