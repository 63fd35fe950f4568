"""The LlamaIndex graph-RAG store on the running Neo4j server. The graph is
written through the framework's own upserts; the cascade and the deletion by
document are checked on what the server holds afterwards."""

import neo4j
import pytest


from llama_index.core.graph_stores.types import ChunkNode, EntityNode, Relation  # noqa: E402

from vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import (  # noqa: E402
    LlamaIndexNeo4jGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter import (  # noqa: E402
    LlamaIndexEMInvokerAdapter,
)
from vorn_datastore.graph_data_store.utils.llama_index_lm_invoker_adapter import (  # noqa: E402
    LlamaIndexLMInvokerAdapter,
)
from fake_invokers import FakeEMInvoker, FakeLMInvoker  # noqa: E402


class FaultyStore(LlamaIndexNeo4jGraphRAGDataStore):
    """Fails where a test says: a statement containing `break_text` is sent as
    text the server refuses (so the error is the engine's), and the framework's
    `delete` with `break_delete` ("ids" or "properties") raises. `cascades`
    counts the chunk cascades started; `fail_cascade` breaks the relationship
    step of that cascade."""

    break_text = None
    break_delete = None
    fail_cascade = None

    async def query(self, query, **kwargs):
        if self.break_text and self.break_text in query:
            query = "THIS IS NOT CYPHER"
        if self.fail_cascade == getattr(self, "cascades", 0) and "DELETE r" in query:
            query = "THIS IS NOT CYPHER"
        return await super().query(query, **kwargs)

    def delete(self, **kwargs):
        if self.break_delete in kwargs:
            raise ConnectionError("delete refused")
        return super().delete(**kwargs)

    async def _delete_mentioned_nodes(self, chunk_id):
        self.cascades = getattr(self, "cascades", 0) + 1
        return await super()._delete_mentioned_nodes(chunk_id)


@pytest.fixture
def make_store(neo4j_driver, neo4j_info):
    made = []

    def make(cls=LlamaIndexNeo4jGraphRAGDataStore, **kwargs):
        store = cls(url=neo4j_info["uri"], username=neo4j_info["user"], password=neo4j_info["password"], **kwargs)
        made.append(store)
        return store

    yield make
    for store in made:
        store.close()


def write_fixture(store):
    """Two documents. d1: chunks c1, c2 and c5; d2: chunks c3 and c4 (c4
    mentions nothing). Alice (from c1) is mentioned by c1 and c2 and knows Bob
    through a relationship of c2; Dave (from c1) is mentioned by c1 and c5 only;
    Alice works with Carol (d2) through a relationship of c1. The framework adds
    the mention of each entity by the chunk it came from."""
    store.upsert_nodes([
        ChunkNode(text="c1 text", id_="c1", properties={"document_id": "d1"}),
        ChunkNode(text="c2 text", id_="c2", properties={"document_id": "d1"}),
        ChunkNode(text="c5 text", id_="c5", properties={"document_id": "d1"}),
        ChunkNode(text="c3 text", id_="c3", properties={"document_id": "d2"}),
        ChunkNode(text="c4 text", id_="c4", properties={"document_id": "d2"}),
        EntityNode(name="Alice", label="PERSON", properties={"triplet_source_id": "c1", "document_id": "d1"}),
        EntityNode(name="Bob", label="PERSON", properties={"triplet_source_id": "c2", "document_id": "d1"}),
        EntityNode(name="Dave", label="PERSON", properties={"triplet_source_id": "c1", "document_id": "d1"}),
        EntityNode(name="Carol", label="PERSON", properties={"triplet_source_id": "c3", "document_id": "d2"}),
    ])
    store.upsert_relations([
        Relation(label="MENTIONS", source_id="c2", target_id="Alice"),
        Relation(label="MENTIONS", source_id="c5", target_id="Dave"),
        Relation(label="KNOWS", source_id="Alice", target_id="Bob", properties={"triplet_source_id": "c2"}),
        Relation(label="WORKS_WITH", source_id="Alice", target_id="Carol", properties={"triplet_source_id": "c1"}),
    ])


def graph(store):
    """The nodes (id -> triplet_source_id) and relationships of the graph."""
    nodes = store.structured_query("MATCH (n) RETURN n.id AS id, n.triplet_source_id AS source")
    edges = store.structured_query(
        "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS type, r.triplet_source_id AS source, b.id AS b")
    return ({row["id"]: row["source"] for row in nodes},
            sorted((row["a"], row["type"], row["source"], row["b"]) for row in edges))


WRITTEN = (
    {"c1": None, "c2": None, "c5": None, "c3": None, "c4": None,
     "Alice": "c1", "Bob": "c2", "Dave": "c1", "Carol": "c3"},
    sorted([("c1", "MENTIONS", None, "Alice"), ("c1", "MENTIONS", None, "Dave"), ("c2", "MENTIONS", None, "Bob"),
            ("c3", "MENTIONS", None, "Carol"), ("c2", "MENTIONS", None, "Alice"), ("c5", "MENTIONS", None, "Dave"),
            ("Alice", "KNOWS", "c2", "Bob"), ("Alice", "WORKS_WITH", "c1", "Carol")]),
)

# After c1's cascade: Dave went (only mentions held him), the relationship of
# c1 went, c1's node went, c5 was left alone and pruned, c4 (alone from the
# start, another document's) stays, and Alice now names c2 (Bob's, one hop).
AFTER_C1 = (
    {"c2": None, "c3": None, "c4": None, "Alice": "c2", "Bob": "c2", "Carol": "c3"},
    sorted([("c2", "MENTIONS", None, "Alice"), ("c2", "MENTIONS", None, "Bob"), ("c3", "MENTIONS", None, "Carol"),
            ("Alice", "KNOWS", "c2", "Bob")]),
)


def test_construction_reads_the_servers_version(make_store):
    lm, em = FakeLMInvoker(), FakeEMInvoker(4)
    store = make_store(lm_invoker=lm, em_invoker=em)
    (version,) = store.structured_query("CALL dbms.components()")[0]["versions"][:1]
    assert store.neo4j_version_tuple == tuple(int(piece) for piece in version.split("."))
    assert store._should_use_variable_scope_clause() is (store.neo4j_version_tuple >= (5, 23, 0))
    assert store.lm_invoker is lm and store.em_invoker is em
    assert isinstance(store.llm, LlamaIndexLMInvokerAdapter) and store.llm.lm_invoker is lm
    assert isinstance(store.embed_model, LlamaIndexEMInvokerAdapter) and store.embed_model.em_invoker is em


@pytest.mark.parametrize(
    "versions, expected, scoped",
    [(["5.23.0"], (5, 23, 0), True), (["5.22.0"], (5, 22, 0), False), (["5.26-aura"], (5, 26, 0), True),
     (["5.23"], (5, 23), False), (["6"], (6,), True), (["5.22.9"], (5, 22, 9), False)],
)
def test_version_table(make_store, versions, expected, scoped):
    store = make_store()
    store.structured_query = lambda query, param_map=None: [{"name": "Neo4j Kernel", "versions": versions}]
    store.neo4j_version_tuple = store._get_neo4j_version_tuple()
    assert store.neo4j_version_tuple == expected
    assert store._should_use_variable_scope_clause() is scoped


@pytest.mark.parametrize(
    "rows, error",
    [([{"versions": ["5.x.1"]}], ValueError), ([], IndexError), ([{"versions": []}], IndexError)],
    ids=["non-numeric piece", "empty answer", "no version"],
)
def test_construction_fails_on_an_unreadable_version(make_store, rows, error):
    class Store(LlamaIndexNeo4jGraphRAGDataStore):
        def structured_query(self, query, param_map=None):
            if query == "CALL dbms.components()":
                return rows
            return super().structured_query(query, param_map=param_map)

    with pytest.raises(error):
        make_store(Store)


def test_generated_query_forms(make_store):
    store = make_store()
    store.neo4j_version_tuple = (5, 23, 0)
    scoped = store._generate_query("n", "(n)", "RETURN 1 AS new_id")
    store.neo4j_version_tuple = (5, 22, 0)
    importing = store._generate_query("n", "(n)", "RETURN 1 AS new_id")
    lines = lambda text: [line.strip() for line in text.splitlines() if line.strip()]  # noqa: E731
    assert lines(scoped) == ["MATCH (n)", "WHERE n.triplet_source_id = $chunk_id", "CALL (n) {",
                             "RETURN 1 AS new_id", "}", "SET n.triplet_source_id = new_id"]
    assert lines(importing) == ["MATCH (n)", "WHERE n.triplet_source_id = $chunk_id", "CALL {", "WITH n",
                                "RETURN 1 AS new_id", "}", "SET n.triplet_source_id = new_id"]
    assert scoped[0].isspace() and scoped[-1].isspace()


@pytest.mark.parametrize("version", [None, (5, 22, 0)], ids=["server's form", "older form"])
async def test_chunk_cascade(make_store, version):
    store = make_store()
    if version is not None:
        store.neo4j_version_tuple = version
    write_fixture(store)
    assert graph(store) == WRITTEN
    await store.delete_by_chunk_id("c1", unused="ignored")
    assert graph(store) == AFTER_C1
    await store.delete_by_chunk_id("c1")  # again: nothing left to change
    assert graph(store) == AFTER_C1


async def test_cascade_of_an_unknown_chunk_changes_nothing(make_store):
    store = make_store()
    write_fixture(store)
    await store.delete_by_chunk_id("no-such-chunk")
    assert graph(store) == WRITTEN  # c4, alone from the start, is not pruned
    await store._prune_orphaned_chunks()  # asked for without element ids: every lone chunk node goes
    assert graph(store) == ({n: s for n, s in WRITTEN[0].items() if n != "c4"}, WRITTEN[1])


async def test_relationship_reattributed_from_its_ends(make_store):
    store = make_store()
    write_fixture(store)
    # A relationship naming c1 that the relationship step cannot see (it is
    # renamed back after that step): the relationship update gives it the
    # smallest chunk id of its ends.
    await store.query("MATCH (a {id: 'Bob'}), (b {id: 'Carol'}) CREATE (a)-[:MET {triplet_source_id: 'c9'}]->(b)")
    await store.query("MATCH ()-[r:MET]->() SET r.triplet_source_id = $chunk_id", param_map={"chunk_id": "c1"})
    await store._update_triplet_source_id_for_relationships("c1")
    rows = await store.query("MATCH ()-[r:MET]->() RETURN r.triplet_source_id AS source")
    assert rows == [{"source": "c2"}]


async def test_document_deletion(make_store):
    store = make_store()
    write_fixture(store)
    await store.delete_by_document_id("d1", unused="ignored")
    assert graph(store) == ({"c3": None, "c4": None, "Carol": "c3"}, [("c3", "MENTIONS", None, "Carol")])
    await store.delete_by_document_id("no-such-document")
    assert graph(store) == ({"c3": None, "c4": None, "Carol": "c3"}, [("c3", "MENTIONS", None, "Carol")])


async def test_query_hands_parameters_and_errors_through(make_store):
    store = make_store()
    write_fixture(store)
    rows = await store.query("MATCH (n {id: $id}) RETURN n.triplet_source_id AS source", param_map={"id": "Alice"})
    assert rows == [{"source": "c1"}]
    with pytest.raises(neo4j.exceptions.CypherSyntaxError):
        await store.query("THIS IS NOT CYPHER")


STEP_MESSAGES = {
    "mentioned": "Error during deletion of mentioned nodes (Chunk ID: c1): ",
    "relationships": "Error during deletion of relationships (Chunk ID: c1): ",
    "node": "Error during deletion of chunk node (Chunk ID: c1): ",
    "prune": "Error during pruning of orphaned chunks: ",
    "propagate": "Error during propagation of triplet source IDs (Chunk ID: c1): ",
}


def without(nodes, *names, **changed):
    return {**{node: source for node, source in nodes.items() if node not in names}, **changed}


@pytest.mark.parametrize(
    "fault, step, kept",
    [
        ({"break_text": "-[:MENTIONS]->(mentionedNode)"}, "mentioned", WRITTEN[0]),
        ({"break_delete": "ids"}, "mentioned", WRITTEN[0]),
        ({"break_text": "DELETE r"}, "relationships", without(WRITTEN[0], "Dave")),
        ({"break_delete": "properties"}, "node", without(WRITTEN[0], "Dave")),
        ({"break_text": "NOT (c)--()"}, "prune", without(WRITTEN[0], "Dave", "c1")),
        ({"break_text": "SET n.triplet_source_id"}, "propagate", without(AFTER_C1[0], Alice="c1")),
    ],
    ids=["mentioned query", "mentioned delete", "relationships", "chunk node", "prune", "propagation"],
)
async def test_failing_step_stops_the_cascade_with_its_nested_message(make_store, fault, step, kept):
    store = make_store(FaultyStore)
    for name, value in fault.items():
        setattr(store, name, value)
    write_fixture(store)
    with pytest.raises(ValueError) as caught:
        await store.delete_by_chunk_id("c1")
    outer, inner = caught.value, caught.value.__cause__
    cause = inner.__cause__
    assert str(outer) == "Error during cascade deletion (Chunk ID: c1): " + str(inner)
    assert isinstance(inner, ValueError) and str(inner) == STEP_MESSAGES[step] + str(cause)
    assert not isinstance(cause, ValueError)  # the engine's (or the framework call's) own error
    assert graph(store)[0] == kept


async def test_document_deletion_stops_at_the_failing_cascade(make_store):
    store = make_store(FaultyStore)
    write_fixture(store)
    chunk_ids = [row["triplet_source_id"] for row in await store.query(
        "MATCH (n) WHERE n.document_id = 'd1' RETURN DISTINCT n.triplet_source_id AS triplet_source_id")]
    assert len(chunk_ids) == 3
    store.fail_cascade = 2
    with pytest.raises(ValueError) as caught:
        await store.delete_by_document_id("d1")
    second = chunk_ids[1]
    assert str(caught.value).startswith(
        f"Error during deletion by document ID: d1: Error during cascade deletion (Chunk ID: {second}): "
        f"Error during deletion of relationships (Chunk ID: {second}): ")
    assert store.cascades == 2  # the third never started
    cascade = caught.value.__cause__
    assert str(cascade).startswith(f"Error during cascade deletion (Chunk ID: {second})")
    assert str(cascade.__cause__).startswith(f"Error during deletion of relationships (Chunk ID: {second})")
