"""The graph-RAG interface, the shared constants, the no-op reranker and the
engine-independent behaviour of the Graphiti store (reranker choice, chunk
checks, the episode calls and their failures), on a recording engine object."""

import os
import subprocess
import sys
import textwrap
from datetime import datetime, timezone
from types import SimpleNamespace

import pytest

os.environ.setdefault("GRAPHITI_TELEMETRY_ENABLED", "false")

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore  # noqa: E402
from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore  # noqa: E402
from vorn_datastore.graph_data_store.utils import GraphitiRerankerType  # noqa: E402
from vorn_datastore.graph_data_store.utils import constants  # noqa: E402

NOT_INITIALIZED = "Graphiti instance not initialized"


class ForwardingStore(BaseGraphRAGDataStore):
    async def query(self, query, **kwargs):
        return await super().query(query, **kwargs)

    async def delete_by_document_id(self, document_id, **kwargs):
        return await super().delete_by_document_id(document_id, **kwargs)

    async def delete_by_chunk_id(self, chunk_id, **kwargs):
        return await super().delete_by_chunk_id(chunk_id, **kwargs)


class HandsOnKeywords(ForwardingStore):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


class NoChunkDeletion(BaseGraphRAGDataStore):
    async def query(self, query, **kwargs):
        return []

    async def delete_by_document_id(self, document_id, **kwargs):
        return None


@pytest.mark.parametrize("cls", [BaseGraphRAGDataStore, NoChunkDeletion, GraphitiGraphRAGDataStore])
def test_abstract_members_refuse_instantiation(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


@pytest.mark.parametrize(
    "call", [lambda s: s.query("q", k=1), lambda s: s.delete_by_document_id("d"), lambda s: s.delete_by_chunk_id("c")]
)
async def test_interface_bodies_raise_not_implemented_without_message(call):
    with pytest.raises(NotImplementedError) as caught:
        await call(ForwardingStore())
    assert caught.value.args == ()


def test_keywords_handed_up_to_the_interface_are_refused():
    HandsOnKeywords()
    with pytest.raises(TypeError):
        HandsOnKeywords(unexpected=1)


def test_constants():
    assert GraphitiRerankerType.NONE == "none" and GraphitiRerankerType.LM_BASED == "lm_based"
    assert isinstance(GraphitiRerankerType.NONE, str)
    assert GraphitiRerankerType("lm_based") is GraphitiRerankerType.LM_BASED
    with pytest.raises(ValueError):
        GraphitiRerankerType("LM_BASED")
    assert constants.GraphitiRerankerType is GraphitiRerankerType
    assert type(constants.LightRAGKeys.ENTITY_ID) is str and constants.LightRAGKeys.ENTITY_ID == "entity_id"
    assert constants.LightRAGConstants.EMBEDDING_PAYLOAD_TEST == "Hello, world!"
    assert constants.LightRAGPostgresStorageConstants.VECTOR_STORAGE == "PGVectorStorage"
    assert constants.__doc__.startswith("Defines constants for Graph Data Store.")


# --- the no-op reranker ---


@pytest.mark.parametrize(
    "passages, query",
    [([], "q"), (["a", "b", "a"], "q"), (["a", "b", "a"], ""), (["a", "b", "a"], None), (("a", "b", "a"), "q")],
)
async def test_no_op_reranker_keeps_order_with_float_zero(passages, query):
    from vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker import NoOpGraphitiReranker
    from graphiti_core.cross_encoder.client import CrossEncoderClient

    reranker = NoOpGraphitiReranker()
    assert isinstance(reranker, CrossEncoderClient)
    ranked = await reranker.rank(query, passages=passages)
    assert ranked == [(p, 0.0) for p in passages]
    assert all(type(score) is float for _, score in ranked)
    assert all(got is given for (got, _), given in zip(ranked, passages))
    ranked.append(("x", 1.0))
    assert len(passages) != len(ranked)


async def test_no_op_reranker_refuses_what_cannot_be_iterated():
    from vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker import NoOpGraphitiReranker

    with pytest.raises(TypeError):
        await NoOpGraphitiReranker().rank("q", 3)


# --- a missing engine, in an interpreter where it cannot be imported ---

MISSING_ENGINE = textwrap.dedent(
    """
    import sys
    sys.modules["graphiti_core"] = None
    import vorn_datastore.graph_data_store.utils.graphiti_rerankers as package
    assert "vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker" not in sys.modules
    for module in ("graphiti_rerankers.no_op_graphiti_reranker", "graphiti_em_invoker_adapter",
                   "graphiti_lm_invoker_adapter"):
        try:
            __import__("vorn_datastore.graph_data_store.utils." + module)
        except ImportError as error:
            assert "kg" in str(error), str(error)
        else:
            raise AssertionError(module + " imported without the engine")
    from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
    from vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store import GraphitiNeo4jGraphRAGDataStore

    class Store(GraphitiGraphRAGDataStore):
        async def _store_custom_ids_on_episode(self, episode_uuid, chunk_id, document_id): ...
        async def _get_episode_uuid_by_chunk_id(self, chunk_id): ...
        async def _get_episode_uuids_by_document_id(self, document_id): ...
        async def _execute_native_query(self, query, parameters): ...

    for make, name in ((lambda: Store(reranker="lm_based")._get_cross_encoder(), "GraphitiGraphRAGDataStore"),
                       (lambda: GraphitiNeo4jGraphRAGDataStore("bolt://x", "u", "p"), "GraphitiNeo4jGraphRAGDataStore")):
        try:
            make()
        except ImportError as error:
            assert str(error) == ("graphiti-core is required for " + name +
                                  ". Install the extra dependency: vorn-datastore[kg]"), str(error)
            assert isinstance(error.__cause__, ImportError)
        else:
            raise AssertionError(name + " without the engine")
    print("ok")
    """
)


def test_missing_engine_gives_chained_import_errors_naming_the_extra():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", MISSING_ENGINE], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# --- the store's own behaviour, on a recording engine ---


class RecordingEngine:
    """Answers add_episode with an episode per call (uuid "u-<name>"), unless
    `answers` maps the episode name to a result or an error."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.added, self.searched, self.removed = [], [], []

    async def add_episode(self, **kwargs):
        self.added.append(kwargs)
        answer = self.answers.get(kwargs["name"], {"episode": {"uuid": "u-" + kwargs["name"]}})
        if isinstance(answer, Exception):
            raise answer
        return answer

    async def search(self, query, **kwargs):
        self.searched.append((query, kwargs))
        return ["fact"]

    async def remove_episode(self, uuid):
        self.removed.append(uuid)
        if uuid.startswith("bad"):
            raise ValueError(uuid[3:])


class BookkeepingStore(GraphitiGraphRAGDataStore):
    """The hooks over a dictionary: uuid -> (chunk id, document id)."""

    def __init__(self, engine=None, **kwargs):
        super().__init__(**kwargs)
        self._graphiti = engine
        self.ids = {}
        self.extra = {}

    async def _store_custom_ids_on_episode(self, episode_uuid, chunk_id, document_id):
        self.ids[episode_uuid] = (chunk_id, document_id)

    async def _get_episode_uuid_by_chunk_id(self, chunk_id):
        if chunk_id in self.extra:
            return self.extra[chunk_id]
        found = [u for u, (c, _) in self.ids.items() if c == chunk_id and u not in self._graphiti.removed]
        return found[0] if found else None

    async def _get_episode_uuids_by_document_id(self, document_id):
        return [u for u, (_, d) in self.ids.items() if d == document_id]

    async def _execute_native_query(self, query, parameters):
        return []


def chunk(cid, doc="d1", content="text"):
    return Chunk(id=cid, content=content, metadata={"document_id": doc} if doc is not None else {})


def test_constructor_defaults_and_reranker_choice():
    store = BookkeepingStore()
    assert (store._graphiti, store.index_name, store.reranker) == (None, None, GraphitiRerankerType.NONE)
    from vorn_datastore.graph_data_store.utils.graphiti_rerankers.no_op_graphiti_reranker import NoOpGraphitiReranker

    for choice in (GraphitiRerankerType.NONE, "anything"):
        assert isinstance(BookkeepingStore(reranker=choice)._get_cross_encoder(), NoOpGraphitiReranker)
    for choice in (GraphitiRerankerType.LM_BASED, "lm_based"):
        with pytest.raises(NotImplementedError, match=r"^LM-based reranker is not yet implemented\. It will be added"):
            BookkeepingStore(reranker=choice)._get_cross_encoder()


@pytest.mark.parametrize(
    "call",
    [lambda s: s.insert([]), lambda s: s.query("q"), lambda s: s.delete_by_chunk_id("c"),
     lambda s: s.delete_by_document_id("d")],
)
async def test_operations_refuse_without_engine(call):
    with pytest.raises(RuntimeError, match=f"^{NOT_INITIALIZED}$"):
        await call(BookkeepingStore())


async def test_insert_sends_episodes_and_records_ids():
    engine = RecordingEngine()
    store = BookkeepingStore(engine, index_name="kb")
    when = datetime(2026, 1, 2, tzinfo=timezone.utc)
    assert await store.insert([]) == {"episodes": [], "episode_uuids": []} and engine.added == []
    result = await store.insert([chunk("c1"), chunk("c2", "d2")], reference_time=when, flag=True)
    assert result["episode_uuids"] == ["u-d1_c1", "u-d2_c2"]
    assert engine.added[0] == {"name": "d1_c1", "episode_body": "text", "source_description": "Document: d1",
                               "reference_time": when, "group_id": "kb", "flag": True}
    assert store.ids == {"u-d1_c1": ("c1", "d1"), "u-d2_c2": ("c2", "d2")}
    await store.insert([chunk("c3"), chunk("c4")], source_description="manual")
    await store.insert([chunk("c5")], source_description="")
    added = engine.added[2:]
    assert [a["source_description"] for a in added] == ["manual", "manual", "Document: d1"]
    assert added[0]["reference_time"] is added[1]["reference_time"]
    assert added[0]["reference_time"].tzinfo is not None


@pytest.mark.parametrize("bad", [chunk("c2", doc=None), chunk("c2", content=""), chunk("", "d1")])
async def test_incomplete_chunk_refuses_the_whole_call(bad):
    engine = RecordingEngine()
    with pytest.raises(ValueError, match=r"^Chunk must contain 'id', 'metadata.document_id', and 'content' fields$"):
        await BookkeepingStore(engine).insert([chunk("c1"), bad, chunk("c3")])
    assert engine.added == []


@pytest.mark.parametrize(
    "answer, inner",
    [
        ({"episode": {"uuid": ""}}, "Failed to create episode for chunk c1: no UUID returned"),
        ({"other": 1}, "Failed to create episode for chunk c1: no episode in result"),
        (ConnectionError("engine down"), "engine down"),
    ],
)
async def test_failed_episode_names_its_chunk(answer, inner):
    engine = RecordingEngine({"d1_c1": answer})
    store = BookkeepingStore(engine)
    with pytest.raises(RuntimeError) as caught:
        await store.insert([chunk("c0"), chunk("c1"), chunk("c2")])
    assert str(caught.value) == f"Failed to insert chunk c1: {inner}"
    assert caught.value.__cause__ is not None
    assert len(engine.added) == 3  # every creation ran to its end
    # the call takes back the episodes it made, before and after the failed chunk
    assert sorted(engine.removed) == ["u-d1_c0", "u-d1_c2"] and store.ids == {}


async def test_episode_results_as_objects_and_repeated_keyword():
    result = SimpleNamespace(episode=SimpleNamespace(uuid="u1"))
    store = BookkeepingStore(RecordingEngine({"d1_c1": result}))
    assert (await store.insert([chunk("c1")]))["episode_uuids"] == ["u1"]
    with pytest.raises(RuntimeError, match="multiple values for keyword argument 'group_id'") as caught:
        await store.insert([chunk("c1")], group_id="other")
    assert isinstance(caught.value.__cause__, TypeError)


@pytest.mark.parametrize(
    "index_name, kwargs, expected",
    [
        ("tenant-a", {}, {"group_ids": ["tenant-a"]}),
        ("", {}, {"group_ids": [""]}),
        ("tenant-a", {"group_ids": ["x", "y"]}, {"group_ids": ["x", "y"]}),
        ("tenant-a", {"group_ids": None}, {"group_ids": None}),
        (None, {"num_results": 3}, {"num_results": 3}),
    ],
)
async def test_query_stays_in_the_group_unless_given(index_name, kwargs, expected):
    engine = RecordingEngine()
    given = dict(kwargs)
    assert await BookkeepingStore(engine, index_name=index_name).query("q", **kwargs) == ["fact"]
    assert engine.searched == [("q", expected)] and kwargs == given


async def test_delete_by_chunk_removes_every_episode_of_the_chunk():
    engine = RecordingEngine()
    store = BookkeepingStore(engine)
    await store.insert([chunk("c1")])
    store.ids["u-again"] = ("c1", "d1")  # the same chunk inserted a second time
    await store.delete_by_chunk_id("c1")
    assert engine.removed == ["u-d1_c1", "u-again"]
    await store.delete_by_chunk_id("never")
    store.extra["empty"] = ""
    await store.delete_by_chunk_id("empty")
    assert engine.removed == ["u-d1_c1", "u-again"]


async def test_delete_by_chunk_stops_when_the_engine_keeps_the_episode():
    engine = RecordingEngine()
    store = BookkeepingStore(engine)
    store.extra["stuck"] = "u-stuck"
    await store.delete_by_chunk_id("stuck")
    assert engine.removed == ["u-stuck"]


async def test_delete_by_document_reports_failures_together():
    engine = RecordingEngine()
    store = BookkeepingStore(engine)
    store.ids = {"u1": ("c1", "d"), "badm2": ("c2", "d"), "badm3": ("c3", "d"), "bad": ("c4", "e")}
    with pytest.raises(RuntimeError) as caught:
        await store.delete_by_document_id("d")
    assert str(caught.value) == "Failed to remove 2 episode(s): m2; m3"
    assert str(caught.value.__cause__) == "m2"
    assert engine.removed == ["u1", "badm2", "badm3"]
    with pytest.raises(RuntimeError, match=r"^Failed to remove 1 episode\(s\): $"):
        await store.delete_by_document_id("e")
    await store.delete_by_document_id("none")
    assert len(engine.removed) == 4
