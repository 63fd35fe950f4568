"""The LightRAG graph-RAG store base over a recording stand-in of the
framework object: call order, initialisation, error wrapping and the file
bookkeeping in the graph. The store on the real framework and database is
tested in test_light_rag_postgres_engine.py."""

import asyncio
import types

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore
from vorn_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter import LightRAGEMInvokerAdapter


class Graph:
    """Graph storage stand-in: records every call in `log`, answers edges from
    `edges` and nodes from `nodes` (None for a node it does not have, as the
    framework's storages do)."""

    def __init__(self, log, edges=None, nodes=None):
        self.log, self.edges, self.nodes = log, edges or {}, nodes or {}

    async def get_node_edges(self, node_id):
        self.log.append(("get_node_edges", node_id))
        return self.edges.get(node_id)

    async def get_node(self, node_id):
        self.log.append(("get_node", node_id))
        return self.nodes.get(node_id)

    async def upsert_node(self, node_id, node_data):
        self.log.append(("upsert_node", node_id, node_data))

    async def upsert_edge(self, source_node_id, target_node_id, edge_data):
        self.log.append(("upsert_edge", source_node_id, target_node_id, edge_data))

    async def remove_edges(self, edges):
        self.log.append(("remove_edges", edges))

    async def remove_nodes(self, nodes):
        self.log.append(("remove_nodes", nodes))

    async def delete_node(self, node_id):
        self.log.append(("delete_node", node_id))


class Framework:
    """Framework object stand-in. Deletions answer a result record with the
    status in `statuses` (default "success") or raise the error there."""

    def __init__(self, edges=None, embedding_func=None, nodes=None):
        self.log = []
        self.chunk_entity_relation_graph = Graph(self.log, edges, nodes)
        self.embedding_func = embedding_func
        self.statuses = {}
        self.running = 0
        self.most_running = 0

    async def ainsert(self, input, ids):
        self.log.append(("ainsert", input, ids))

    async def aquery(self, query, **kwargs):
        self.log.append(("aquery", query, kwargs))
        return {"answer": query}

    async def adelete_by_doc_id(self, doc_id, **kwargs):
        self.running += 1
        self.most_running = max(self.most_running, self.running)
        await asyncio.sleep(0)
        self.running -= 1
        self.log.append(("adelete_by_doc_id", doc_id, kwargs))
        outcome = self.statuses.get(doc_id, "success")
        if isinstance(outcome, BaseException):
            raise outcome
        return types.SimpleNamespace(status=outcome, doc_id=doc_id, message=f"{outcome} for {doc_id}")


class Store(BaseLightRAGDataStore):
    """The base with a hook that counts its runs and fails `fail` times."""

    def __init__(self, instance, fail=0, gate=None):
        super().__init__(instance)
        self.runs, self.fail, self.gate = 0, fail, gate

    async def _initialize_storages_and_pipeline(self):
        self.runs += 1
        self.instance.log.append(("hook",))
        if self.gate is not None:
            await self.gate.wait()
        if self.fail:
            self.fail -= 1
            raise ConnectionError("storages down")


def calls(framework, *names):
    return [entry for entry in framework.log if entry[0] in names]


def F(file_id):
    """The graph node id of a file record."""
    return f"__FILE__:{file_id}"


def C(chunk_id):
    """The graph node id of a chunk record."""
    return f"__CHUNK__:{chunk_id}"


def file_edges(file_id, *chunk_ids):
    return {F(file_id): [(F(file_id), C(chunk_id)) for chunk_id in chunk_ids]}


def test_abstract_shape():
    assert issubclass(BaseLightRAGDataStore, BaseGraphRAGDataStore)
    with pytest.raises(TypeError):
        BaseLightRAGDataStore(Framework())

    class WithoutHook(BaseLightRAGDataStore):
        pass

    with pytest.raises(TypeError):
        WithoutHook(Framework())
    framework = Framework()
    store = Store(framework)
    assert store.instance is framework and store.is_initialized is False and framework.log == []


async def test_base_hook_is_not_implemented():
    with pytest.raises(NotImplementedError):
        await BaseLightRAGDataStore._initialize_storages_and_pipeline(Store(Framework()))


async def test_initialisation_runs_adapter_then_hook_once_and_retries_after_failure():
    invoker = FakeEMInvoker(3)
    framework = Framework(embedding_func=LightRAGEMInvokerAdapter(invoker))
    store = Store(framework, fail=1)
    with pytest.raises(ConnectionError):
        await store.ensure_initialized()
    assert store.is_initialized is False and store.runs == 1
    await store.ensure_initialized()
    await store.ensure_initialized()
    assert store.is_initialized is True and store.runs == 2
    # the adapter's probe ran once, before the first hook run
    assert invoker.calls == [["Hello, world!"]] and framework.embedding_func.embedding_dim == 3


async def test_other_embedding_function_is_left_alone():
    framework = Framework(embedding_func=object())
    store = Store(framework)
    await store.ensure_initialized()
    assert framework.log == [("hook",)]


async def test_concurrent_first_operations_share_one_initialisation():
    gate = asyncio.Event()
    framework = Framework()
    store = Store(framework, gate=gate)
    started = [asyncio.ensure_future(store.insert([Chunk(id=f"c{i}", content=f"t{i}")])) for i in range(10)]
    await asyncio.sleep(0)
    gate.set()
    await asyncio.gather(*started)
    assert store.runs == 1 and len(calls(framework, "ainsert")) == 10
    # every insertion came after the one initialisation
    assert framework.log[0] == ("hook",)


async def test_concurrent_waiters_retry_after_a_failed_run():
    framework = Framework()
    store = Store(framework, fail=1)
    results = await asyncio.gather(store.ensure_initialized(), store.ensure_initialized(), return_exceptions=True)
    assert isinstance(results[0], ConnectionError) and results[1] is None
    assert store.runs == 2 and store.is_initialized is True


async def test_insert_is_one_call_with_texts_and_ids_in_order():
    framework = Framework()
    store = Store(framework)
    chunks = [Chunk(id="c1", content="one", metadata={"x": 1}), Chunk(id="c2", content="two"),
              Chunk(id="c3", content="three")]
    await store.insert(chunks)
    assert framework.log == [("hook",), ("ainsert", ["one", "two", "three"], ["c1", "c2", "c3"])]
    with pytest.raises(ValueError):
        await store.insert([])
    assert len(calls(framework, "ainsert")) == 1


async def test_query_and_delete_initialise_first():
    framework = Framework()
    store = Store(framework)
    assert await store.query("what", mode="naive") == {"answer": "what"}
    await store.delete("c9")
    assert framework.log == [("hook",), ("aquery", "what", {"mode": "naive"}), ("adelete_by_doc_id", "c9", {})]


@pytest.mark.parametrize(
    "outcome, message",
    [
        (RuntimeError("boom"), "Failed to delete chunk c1 in LightRAG: boom"),
        ("fail", "Failed to delete chunk c1 in LightRAG: fail: fail for c1"),
        ("not_allowed", "Failed to delete chunk c1 in LightRAG: not_allowed: not_allowed for c1"),
    ],
    ids=["raised", "reported-failure", "refused-while-busy"],
)
async def test_delete_by_chunk_id_failures(outcome, message):
    framework = Framework()
    framework.statuses["c1"] = outcome
    store = Store(framework)
    with pytest.raises(ValueError) as caught:
        await store.delete_by_chunk_id("c1", delete_llm_cache=True)
    assert str(caught.value) == message
    if isinstance(outcome, BaseException):
        assert caught.value.__cause__ is outcome
    else:
        assert isinstance(caught.value.__cause__, RuntimeError)
    assert calls(framework, "adelete_by_doc_id") == [("adelete_by_doc_id", "c1", {"delete_llm_cache": True})]
    # the plain deletion reports the failure too, unwrapped
    with pytest.raises(BaseException) as plain:
        await store.delete("c1")
    assert plain.value is outcome if isinstance(outcome, BaseException) else isinstance(plain.value, RuntimeError)


@pytest.mark.parametrize("status", ["success", "not_found"])
async def test_delete_by_chunk_id_accepts_deleted_and_missing(status):
    framework = Framework()
    framework.statuses["c1"] = status
    await Store(framework).delete_by_chunk_id("c1")


async def test_cancelled_deletion_is_not_wrapped():
    framework = Framework()
    framework.statuses["c1"] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await Store(framework).delete_by_chunk_id("c1")


async def test_map_file_records_nodes_and_edges_in_order():
    framework = Framework()
    store = Store(framework)
    await store.map_file_id_to_chunk_ids_using_graph("f", ["c1", "c2"])
    await store.map_file_id_to_chunk_ids_using_graph("empty", [])
    assert framework.log == [
        ("hook",),
        ("upsert_node", F("f"), {"entity_id": F("f"), "entity_type": "__FILE__"}),
        ("upsert_node", C("c1"), {"entity_id": C("c1"), "entity_type": "__CHUNK__", "source_id": "f"}),
        ("upsert_edge", F("f"), C("c1"), {"source_id": "f"}),
        ("upsert_node", C("c2"), {"entity_id": C("c2"), "entity_type": "__CHUNK__", "source_id": "f"}),
        ("upsert_edge", F("f"), C("c2"), {"source_id": "f"}),
        ("upsert_node", F("empty"), {"entity_id": F("empty"), "entity_type": "__FILE__"}),
    ]


async def test_delete_by_document_id_deletes_chunks_then_graph_records():
    edges = file_edges("d", "c1", "c2")
    framework = Framework(edges=edges)
    store = Store(framework)
    await store.delete_by_document_id("d", ignored=True)
    assert framework.log == [
        ("hook",), ("get_node_edges", F("d")), ("get_node", "d"),
        ("adelete_by_doc_id", "c1", {}), ("adelete_by_doc_id", "c2", {}),
        ("remove_edges", edges[F("d")]), ("remove_nodes", [C("c1"), C("c2")]), ("delete_node", F("d")),
    ]
    # one at a time: the framework refuses a deletion while another runs
    assert framework.most_running == 1


async def test_delete_by_document_id_without_edges_cleans_the_file_node():
    framework = Framework(edges=file_edges("lonely"))
    await Store(framework).delete_by_document_id("lonely")
    assert calls(framework, "remove_edges", "remove_nodes", "delete_node", "adelete_by_doc_id") == [
        ("remove_edges", []), ("remove_nodes", []), ("delete_node", F("lonely"))]


@pytest.mark.parametrize("nodes", [{}, {"d": {"entity_id": "d", "entity_type": "person"}}],
                         ids=["nothing", "an-entity-of-that-name"])
async def test_delete_by_document_id_of_a_file_not_recorded_touches_nothing(nodes):
    framework = Framework(nodes=nodes)
    assert await Store(framework).delete_by_document_id("d") is None
    assert calls(framework, "adelete_by_doc_id", "remove_edges", "remove_nodes", "delete_node") == []


async def test_delete_by_document_id_reads_bare_id_records_and_keeps_what_is_not_a_chunk():
    chunk = {"entity_type": "__CHUNK__"}
    framework = Framework(edges={"d": [("d", "c1"), ("d", "Ada"), ("d", "c2")], **file_edges("d", "c3")},
                          nodes={"d": {"entity_type": "__FILE__"}, "c1": chunk, "c2": chunk,
                                 "Ada": {"entity_type": "person"}})
    await Store(framework).delete_by_document_id("d")
    assert [c[1] for c in calls(framework, "adelete_by_doc_id")] == ["c3", "c1", "c2"]
    assert calls(framework, "remove_edges", "remove_nodes", "delete_node") == [
        ("remove_edges", [(F("d"), C("c3")), ("d", "c1"), ("d", "c2")]), ("remove_nodes", [C("c3"), "c1", "c2"]),
        ("delete_node", F("d")), ("delete_node", "d")]


async def test_failed_chunk_deletion_keeps_the_graph_records():
    framework = Framework(edges=file_edges("d", "c1", "c2", "c3"))
    framework.statuses["c2"] = "not_allowed"
    with pytest.raises(ValueError, match="Failed to delete chunk c2 in LightRAG"):
        await Store(framework).delete_by_document_id("d")
    assert calls(framework, "remove_edges", "remove_nodes", "delete_node") == []
    assert [c[1] for c in calls(framework, "adelete_by_doc_id")] == ["c1", "c2"]


async def test_subclass_chunk_deletion_is_followed():
    seen = []

    class Own(Store):
        async def delete_by_chunk_id(self, chunk_id, **kwargs):
            seen.append((chunk_id, kwargs))

    framework = Framework(edges=file_edges("d", "c1", "c1"))
    await Own(framework).delete_by_document_id("d", extra=1)
    assert seen == [("c1", {}), ("c1", {})]
    assert ("remove_nodes", [C("c1"), C("c1")]) in framework.log


@pytest.mark.parametrize("edges, error", [([("d",)], ValueError), ([("d", "c", "x")], ValueError), (7, TypeError)])
async def test_malformed_edges_fail_before_any_deletion(edges, error):
    framework = Framework()

    async def answer(node_id):
        return edges

    framework.chunk_entity_relation_graph.get_node_edges = answer
    with pytest.raises(error):
        await Store(framework).delete_by_document_id("d")
    assert calls(framework, "adelete_by_doc_id", "remove_edges") == []
