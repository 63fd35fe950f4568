"""Importing the packages defines names and nothing else."""

import subprocess
import sys

import pytest

import _vorn_native

# Engine clients and heavy optional libraries: imported on first use only.
OPTIONAL_LIBRARIES = [
    "redis", "elasticsearch", "opensearchpy", "chromadb", "pymilvus", "neo4j", "falkordb",
    "nebula3", "sqlalchemy", "asyncpg", "aiomysql", "aiosqlite", "minio", "celery",
    "langchain_core", "numpy", "pandas", "requests", "cryptography", "opentelemetry", "graphiti_core",
    "lightrag",
]


# Modules that derive their classes from an engine's own bases when they load,
# so importing them loads that engine (the packages above them do not).
LOADS_ITS_ENGINE = {
    "vorn_datastore.graph_data_store.utils.graphiti_em_invoker_adapter",
    "vorn_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter",
    "vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker",
    "vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter",
    "vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter",
    "vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter",
    "vorn_datastore.graph_data_store.llama_index_graph_rag_data_store",
    "vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store",
    # the worker's module: it registers the eviction job with Celery as it loads
    "vorn_datastore.cache.vector_cache.eviction_manager.tasks",
}


def test_every_registered_module_imports():
    names = _vorn_native._module_names()
    assert "vorn_datastore" in names and "vorn_core" in names and "vorn_inference" in names
    for name in names:
        __import__(name)


def test_importing_everything_starts_nothing_and_loads_no_optional_library():
    code = f"""
import logging, sys, threading
import _vorn_native
for name in _vorn_native._module_names():
    if name not in {sorted(LOADS_ITS_ENGINE)!r}:
        __import__(name)
assert threading.active_count() == 1, threading.enumerate()
assert not logging.getLogger().handlers, logging.getLogger().handlers
for name, logger in logging.Logger.manager.loggerDict.items():
    if isinstance(logger, logging.Logger):
        assert not logger.handlers, (name, logger.handlers)
loaded = sorted(m for m in {OPTIONAL_LIBRARIES!r} if m in sys.modules)
assert not loaded, loaded
"""
    subprocess.run([sys.executable, "-c", code], check=True)


# What the top package's exports need, loaded on the first read of one of them
# and not by `import vorn_datastore` itself.
LOADED_ON_FIRST_USE = [
    "pydantic", "asyncio",
    "vorn_datastore.data_store", "vorn_datastore.data_store.config", "vorn_datastore.data_store.build_data_store",
    "vorn_datastore.core", "vorn_inference", "vorn_core",
]

TOP_EXPORTS = {
    "DataStoreConfig": "vorn_datastore.data_store.config",
    "DataStoreType": "vorn_datastore.data_store",
    "EMInvokerConfig": "vorn_datastore.data_store.config",
    "EncryptionConfig": "vorn_datastore.data_store.config",
    "FulltextConfig": "vorn_datastore.data_store.config",
    "HybridConfig": "vorn_datastore.data_store.config",
    "VectorConfig": "vorn_datastore.data_store.config",
    "build_data_store": "vorn_datastore.data_store",
}


def run_fresh(code):
    subprocess.run([sys.executable, "-c", code], check=True)


def test_importing_the_top_package_loads_nothing_its_exports_need():
    run_fresh(f"""
import sys
import vorn_datastore
loaded = sorted(m for m in {OPTIONAL_LIBRARIES + LOADED_ON_FIRST_USE!r} if m in sys.modules)
assert not loaded, loaded
assert vorn_datastore.__all__ == {list(TOP_EXPORTS)!r}, vorn_datastore.__all__
assert set(vorn_datastore.__all__) <= set(dir(vorn_datastore))
""")


@pytest.mark.parametrize("how", ["attribute", "from import", "star import"])
def test_every_top_export_resolves_to_the_object_its_module_defines(how):
    read = {
        "attribute": "got = {{n: getattr(vorn_datastore, n) for n in vorn_datastore.__all__}}",
        "from import": "from vorn_datastore import " + ", ".join(TOP_EXPORTS) + "\ngot = {{n: globals()[n] for n in "
                       + repr(list(TOP_EXPORTS)) + "}}",
        "star import": "from vorn_datastore import *\ngot = {{n: globals()[n] for n in vorn_datastore.__all__}}",
    }[how]
    run_fresh(f"""
import importlib, sys
import vorn_datastore
{read.format()}
loaded = sorted(m for m in {OPTIONAL_LIBRARIES!r} if m in sys.modules)
assert not loaded, loaded
for name, module in {TOP_EXPORTS!r}.items():
    assert got[name] is getattr(importlib.import_module(module), name), name
    assert vars(vorn_datastore)[name] is got[name], name  # bound once read
assert callable(got["build_data_store"]) and not isinstance(got["build_data_store"], type(sys))
assert got["DataStoreConfig"].model_fields
""")


def test_the_top_package_reaches_its_submodules_and_refuses_other_names():
    run_fresh("""
import sys
import vorn_datastore
assert vorn_datastore.data_store is sys.modules["vorn_datastore.data_store"]
assert vorn_datastore.utils.ttl is sys.modules["vorn_datastore.utils.ttl"]
for name in ["no_such_name", "data_store.config", "__wrapped__"]:
    try:
        getattr(vorn_datastore, name)
    except AttributeError as e:
        assert str(e) == f"module 'vorn_datastore' has no attribute '{name}'", e
    else:
        raise AssertionError(name)
for bad in [1, None, b"DataStoreConfig"]:
    try:
        vorn_datastore.__getattr__(bad)
    except TypeError:
        pass
    else:
        raise AssertionError(bad)
assert not hasattr(vorn_datastore, "no_such_name")
""")
