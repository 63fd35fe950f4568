"""Importing the packages defines names and nothing else."""

import subprocess
import sys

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
