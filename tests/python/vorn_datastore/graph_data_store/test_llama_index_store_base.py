"""The LlamaIndex graph-RAG store base over a small in-process framework store
(no engine): what the initialiser builds and hands on, and where `query`
goes. Also the graph package's lazy name and the modules' refusal to load
without the framework."""

import os
import subprocess
import sys
import textwrap

import pytest


from llama_index.core.graph_stores.types import PropertyGraphStore  # noqa: E402
from pydantic import ValidationError  # noqa: E402

import vorn_datastore.graph_data_store as graph_package  # noqa: E402
from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore  # noqa: E402
from vorn_datastore.graph_data_store.llama_index_graph_rag_data_store import (  # noqa: E402
    LlamaIndexGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter import (  # noqa: E402
    LlamaIndexEMInvokerAdapter,
)
from vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter import (  # noqa: E402
    LlamaIndexLMInvokerAdapter,
)
from fake_invokers import FakeEMInvoker, FakeLMInvoker  # noqa: E402


class RecordingFrameworkStore(PropertyGraphStore):
    """A framework store that records its initialiser's keywords, what the
    store's model fields held then, and its structured queries."""

    inits = []

    def __init__(self, **kwargs):
        RecordingFrameworkStore.inits.append(kwargs)
        self.init_kwargs = kwargs
        self.models_at_init = (getattr(self, "llm", "unset"), getattr(self, "embed_model", "unset"))
        self.queries = []

    async def astructured_query(self, query, param_map=None, **kwargs):
        self.queries.append((query, param_map, kwargs))
        if query == "fail":
            raise ConnectionError("framework failure")
        return {"answer to": query}

    def get(self, properties=None, ids=None): ...
    def get_triplets(self, entity_names=None, relation_names=None, properties=None, ids=None): ...
    def get_rel_map(self, graph_nodes, depth=2, limit=30, ignore_rels=None): ...
    def upsert_nodes(self, nodes): ...
    def upsert_relations(self, relations): ...
    def delete(self, entity_names=None, relation_names=None, properties=None, ids=None): ...
    def structured_query(self, query, param_map=None): ...
    def vector_query(self, query, **kwargs): ...


class Store(LlamaIndexGraphRAGDataStore, RecordingFrameworkStore):
    async def delete_by_document_id(self, document_id, **kwargs): ...
    async def delete_by_chunk_id(self, chunk_id, **kwargs): ...


class FalsyEM(FakeEMInvoker):
    def __bool__(self):
        return False


def test_base_is_abstract_and_both_stores():
    assert LlamaIndexGraphRAGDataStore.__bases__[:2] == (PropertyGraphStore, BaseGraphRAGDataStore)
    with pytest.raises(TypeError):
        LlamaIndexGraphRAGDataStore()
    store = Store()
    assert (store.lm_invoker, store.em_invoker, store.llm, store.embed_model) == (None, None, None, None)
    assert store.init_kwargs == {} and store.models_at_init == (None, None)


def test_adapters_built_before_the_framework_initialiser():
    lm, em = FakeLMInvoker(), FalsyEM(4)  # a false invoker still gets its adapter
    store = Store(lm, em_invoker=em, url="bolt://x", username="u")
    assert store.lm_invoker is lm and store.em_invoker is em
    assert isinstance(store.llm, LlamaIndexLMInvokerAdapter) and store.llm.lm_invoker is lm
    assert isinstance(store.embed_model, LlamaIndexEMInvokerAdapter) and store.embed_model.em_invoker is em
    assert store.embed_model.embed_batch_size == LlamaIndexEMInvokerAdapter.model_fields["embed_batch_size"].default
    assert store.init_kwargs == {"url": "bolt://x", "username": "u"}
    assert store.models_at_init == (store.llm, store.embed_model)


def test_a_refused_adapter_stops_construction():
    class WatchedEM(FakeEMInvoker):
        read = []

        @property
        def model_name(self):
            WatchedEM.read.append(True)
            return "watched"

    before = len(RecordingFrameworkStore.inits)
    with pytest.raises(ValidationError):
        Store(lm_invoker=object(), em_invoker=WatchedEM(4), url="bolt://x")
    assert WatchedEM.read == [] and len(RecordingFrameworkStore.inits) == before


async def test_query_goes_to_the_framework_store():
    class OwnQuery(Store):
        async def astructured_query(self, query, param_map=None):
            raise AssertionError("the subclass's structured query is not the one used")

    store = OwnQuery()
    assert await store.query("MATCH (n) RETURN n", param_map={"a": 1}) == {"answer to": "MATCH (n) RETURN n"}
    assert store.queries == [("MATCH (n) RETURN n", {"a": 1}, {})]
    with pytest.raises(ConnectionError, match="framework failure"):
        await store.query("fail")


def test_package_resolves_the_lazy_name_on_each_access(monkeypatch):
    from vorn_datastore.graph_data_store import llama_index_neo4j_graph_rag_data_store as module

    assert graph_package.LlamaIndexNeo4jGraphRAGDataStore is module.LlamaIndexNeo4jGraphRAGDataStore
    replacement = type("Replacement", (), {})
    monkeypatch.setattr(module, "LlamaIndexNeo4jGraphRAGDataStore", replacement)
    assert graph_package.LlamaIndexNeo4jGraphRAGDataStore is replacement
    assert "LlamaIndexNeo4jGraphRAGDataStore" not in vars(graph_package)
    with pytest.raises(AttributeError, match="no attribute 'NoSuchStore'"):
        graph_package.NoSuchStore


WITHOUT_FRAMEWORK = textwrap.dedent(
    """
    import sys
    sys.modules["llama_index"] = None
    import vorn_datastore.graph_data_store as package
    prefix = "vorn_datastore.graph_data_store."
    for module in ("utils.llama_index_em_invoker_adapter", "utils.llama_index_lm_invoker_adapter",
                   "llama_index_graph_rag_data_store", "llama_index_neo4j_graph_rag_data_store"):
        try:
            __import__(prefix + module)
        except ImportError as error:
            assert "kg" in str(error), str(error)
        else:
            raise AssertionError(module + " imported without the framework")
    try:
        package.LlamaIndexNeo4jGraphRAGDataStore
    except ImportError as error:
        assert "kg" in str(error), str(error)
    else:
        raise AssertionError("the lazy name resolved without the framework")
    print("ok")
    """
)


def test_modules_refuse_to_load_without_the_framework():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", WITHOUT_FRAMEWORK], capture_output=True, text=True, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
