"""The Graphiti graph-RAG store on the running Neo4j server, with fake
invokers: ingestion records the chunk and document ids on the engine's
episodes, deletions find them again, and the bookkeeping statements' errors."""

import asyncio
import itertools
import os

import pytest

os.environ.setdefault("GRAPHITI_TELEMETRY_ENABLED", "false")

from fake_invokers import FakeEMInvoker, FakeLMInvoker  # noqa: E402
from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store import (  # noqa: E402
    GraphitiNeo4jGraphRAGDataStore,
)

DIMENSION = 16


def chunk(cid, doc="d1", content=None):
    return Chunk(id=cid, content=content or f"Episode text of {cid}.", metadata={"document_id": doc})


@pytest.fixture
async def make_store(neo4j_driver, neo4j_info):
    made = []

    async def make(index_name="kb", **kwargs):
        store = GraphitiNeo4jGraphRAGDataStore(
            neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"], lm_invoker=kwargs.pop("lm", FakeLMInvoker()),
            em_invoker=FakeEMInvoker(DIMENSION), index_name=index_name, **kwargs)
        made.append(store)
        await store._graphiti.build_indices_and_constraints()
        return store

    yield make
    for store in made:
        await store._graphiti.close()


async def episodes(driver):
    rows, _, _ = await driver.execute_query(
        "MATCH (e:Episodic) RETURN e.uuid AS uuid, e.custom_chunk_id AS chunk, e.custom_document_id AS doc, "
        "e.group_id AS grp ORDER BY chunk")
    return [dict(r) for r in rows]


async def test_insert_records_ids_on_episodes(make_store, neo4j_driver):
    store = await make_store()
    result = await store.insert([chunk("c1"), chunk("c2"), chunk("c3", "d2")])
    stored = await episodes(neo4j_driver)
    assert [(e["chunk"], e["doc"], e["grp"]) for e in stored] == [("c1", "d1", "kb"), ("c2", "d1", "kb"),
                                                                  ("c3", "d2", "kb")]
    assert sorted(result["episode_uuids"]) == sorted(e["uuid"] for e in stored)
    assert await store._get_episode_uuids_by_document_id("d2") == [stored[2]["uuid"]]
    assert await store._get_episode_uuid_by_chunk_id("nothing") is None
    await store._store_custom_ids_on_episode("no-such-uuid", "c9", "d9")
    assert await store._get_episode_uuid_by_chunk_id("c9") is None


async def test_incomplete_chunk_raises_before_any_episode(make_store, neo4j_driver):
    store = await make_store()
    bad = Chunk(id="c2", content="text", metadata={})
    with pytest.raises(ValueError, match="Chunk must contain"):
        await store.insert([chunk("c1"), bad])
    assert await episodes(neo4j_driver) == []


CHUNKS_WITH_A_BROKEN_ONE = [chunk("c1"), chunk("c2", content="BROKEN episode"), chunk("c3", "d2")]


async def test_a_failing_chunk_takes_back_every_episode_of_the_call(make_store, neo4j_driver):
    store = await make_store(lm=FakeLMInvoker(fail_on="BROKEN"))
    with pytest.raises(RuntimeError, match=r"^Failed to insert chunk c2: ") as caught:
        await store.insert(CHUNKS_WITH_A_BROKEN_ONE)
    assert caught.value.__cause__ is not None
    assert await episodes(neo4j_driver) == []  # neither recorded nor left without ids
    # a retry once the model answers again stores each chunk once
    retried = await make_store()
    await retried.insert(CHUNKS_WITH_A_BROKEN_ONE)
    assert [(e["chunk"], e["doc"]) for e in await episodes(neo4j_driver)] == [("c1", "d1"), ("c2", "d1"), ("c3", "d2")]
    await retried.delete_by_document_id("d1")
    await retried.delete_by_chunk_id("c3")
    assert await episodes(neo4j_driver) == []


async def test_an_episode_the_failed_call_cannot_take_back_stays_reachable(make_store, neo4j_driver):
    store = await make_store(lm=FakeLMInvoker(fail_on="BROKEN"))
    engine_removal = store._graphiti.remove_episode
    refused = []

    async def refusing_once(uuid):  # the engine fails one removal
        if not refused:
            refused.append(uuid)
            raise ConnectionError("engine unavailable")
        await engine_removal(uuid)

    store._graphiti.remove_episode = refusing_once
    with pytest.raises(RuntimeError, match=r"^Failed to insert chunk c2: "):
        await store.insert(CHUNKS_WITH_A_BROKEN_ONE)
    left = await episodes(neo4j_driver)
    assert [e["uuid"] for e in left] == refused and left[0]["chunk"] in {"c1", "c3"} and left[0]["doc"]
    await store.delete_by_chunk_id(left[0]["chunk"])
    assert await episodes(neo4j_driver) == []


async def test_delete_by_chunk_ends_when_a_lagging_lookup_alternates(make_store, neo4j_driver):
    store = await make_store()
    await store.insert([chunk("c1")])
    await store.insert([chunk("c1")])
    answers = itertools.cycle([e["uuid"] for e in await episodes(neo4j_driver)])
    asked = []

    class Lagging(type(store)):
        async def _get_episode_uuid_by_chunk_id(self, chunk_id):
            asked.append(chunk_id)
            return next(answers)

    store.__class__ = Lagging
    await asyncio.wait_for(store.delete_by_chunk_id("c1"), timeout=60)  # a guard against a hang, not a speed goal
    assert asked == ["c1"] * 3 and await episodes(neo4j_driver) == []


async def test_query_searches_the_engine(make_store):
    store = await make_store()
    await store.insert([chunk("c1")])
    assert await store.query("Episode text") == []  # empty extractions: no facts
    assert await store.query("Episode text", group_ids=["elsewhere"]) == []


async def test_double_insert_then_delete_by_chunk_leaves_no_episode(make_store, neo4j_driver):
    store = await make_store()
    await store.insert([chunk("c1"), chunk("c2")])
    await store.insert([chunk("c1")])
    assert [e["chunk"] for e in await episodes(neo4j_driver)] == ["c1", "c1", "c2"]
    await store.delete_by_chunk_id("c1")
    assert [e["chunk"] for e in await episodes(neo4j_driver)] == ["c2"]
    await store.delete_by_chunk_id("c1")


async def test_delete_by_chunk_follows_a_lookup_of_a_subclass_own(make_store, neo4j_driver):
    store = await make_store()
    await store.insert([chunk("c1")])
    asked = []

    class Blind(type(store)):
        async def _get_episode_uuid_by_chunk_id(self, chunk_id):
            asked.append(chunk_id)
            return None

    store.__class__ = Blind
    await store.delete_by_chunk_id("c1")
    assert asked == ["c1"] and [e["chunk"] for e in await episodes(neo4j_driver)] == ["c1"]


async def test_delete_by_chunk_without_the_engine_is_refused(make_store):
    store = await make_store()
    engine, store._graphiti = store._graphiti, None
    try:
        with pytest.raises(RuntimeError, match="^Graphiti instance not initialized$"):
            await store.delete_by_chunk_id("c1")
    finally:
        store._graphiti = engine


async def test_delete_by_document_removes_exactly_its_episodes(make_store, neo4j_driver):
    store = await make_store()
    await store.insert([chunk("c1"), chunk("c2"), chunk("c3", "d2")])
    await store.delete_by_document_id("d1")
    assert [(e["chunk"], e["doc"]) for e in await episodes(neo4j_driver)] == [("c3", "d2")]
    await store.delete_by_document_id("d1")


async def test_delete_by_document_reports_failures_together(make_store, neo4j_driver):
    store = await make_store()
    await store.insert([chunk("c1"), chunk("c2")])
    for n, cid in enumerate(["x1", "x2"]):  # episode ids the engine does not know
        await neo4j_driver.execute_query(
            "CREATE (:Episodic {uuid: $u, custom_chunk_id: $c, custom_document_id: 'd1'})", u=f"ghost-{n}", c=cid)
    with pytest.raises(RuntimeError, match=r"^Failed to remove 2 episode\(s\): ") as caught:
        await store.delete_by_document_id("d1")
    assert caught.value.__cause__ is not None
    assert {e["chunk"] for e in await episodes(neo4j_driver)} == {"x1", "x2"}


async def test_create_required_indexes_twice(make_store, neo4j_driver):
    store = await make_store()
    await store.create_required_indexes()
    await store.create_required_indexes()
    rows, _, _ = await neo4j_driver.execute_query(
        "SHOW INDEXES YIELD name, labelsOrTypes, properties WHERE name STARTS WITH 'episodic_' "
        "RETURN name, properties ORDER BY name")
    assert [(r["name"], r["properties"]) for r in rows] == [("episodic_chunk_id", ["custom_chunk_id"]),
                                                            ("episodic_doc_id", ["custom_document_id"])]


async def test_construction_passes_its_settings_and_runs_nothing(make_store, neo4j_info, neo4j_driver):
    lm, em = FakeLMInvoker(), FakeEMInvoker(DIMENSION)
    store = GraphitiNeo4jGraphRAGDataStore(neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"],
                                           database="elsewhere", lm_invoker=lm, em_invoker=em)
    try:
        assert store._graphiti.driver._database == "elsewhere"
        assert store._graphiti.llm_client._base_lm_invoker is lm
        assert store._graphiti.embedder._em_invoker is em
    finally:
        await store._graphiti.close()
    with pytest.raises(TypeError, match="embedder"):
        GraphitiNeo4jGraphRAGDataStore(neo4j_info["uri"], "u", "p", embedder=None)
    with pytest.raises(NotImplementedError):
        GraphitiNeo4jGraphRAGDataStore(neo4j_info["uri"], "u", "p", reranker="lm_based")


@pytest.mark.parametrize(
    "call",
    [lambda s: s._store_custom_ids_on_episode("u", "c", "d"), lambda s: s._get_episode_uuid_by_chunk_id("c"),
     lambda s: s._get_episode_uuids_by_document_id("d"), lambda s: s.create_required_indexes(),
     lambda s: s._execute_native_query("RETURN 1", {})],
)
async def test_statements_without_a_client_fail_wrapped(make_store, call):
    store = await make_store()
    client = store._graphiti.driver.client
    store._graphiti.driver.client = None
    try:
        with pytest.raises(RuntimeError, match=r"^Neo4j query execution failed: Neo4j driver not initialized$"):
            await call(store)
    finally:
        store._graphiti.driver.client = client


async def test_cypher_error_is_wrapped_and_chained(make_store):
    store = await make_store()
    with pytest.raises(RuntimeError, match=r"^Neo4j query execution failed: ") as caught:
        await store._execute_native_query("THIS IS NOT CYPHER", {})
    assert caught.value.__cause__ is not None
    assert await store._execute_native_query("RETURN $x AS x", {"x": 3}) == [{"x": 3}]
