"""Neo4jGraphDataStore on the project's Neo4j server: construction, the one
retried statement path, the writes with their statements and checks, the
traversal and closing."""

import re
import warnings

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_core.utils.retry import RetryConfig
from vorn_datastore.data_store.neo4j import Neo4jGraphCapability
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore

UNREACHABLE = "bolt://127.0.0.1:1"


class Recording(Neo4jGraphDataStore):
    """Records every statement the operations send through `query`, then runs it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sent = []

    async def query(self, query, parameters=None):
        self.sent.append((query, parameters))
        return await super().query(query, parameters)


@pytest.fixture
async def store(neo4j_driver, neo4j_info):
    made = Recording(neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"])
    yield made
    await made.close()


# --- construction and the statement path ------------------------------------------------------------


def test_construction_contacts_nothing(monkeypatch):
    import neo4j
    from neo4j.exceptions import ServiceUnavailable

    made = []
    real = neo4j.AsyncGraphDatabase.driver
    monkeypatch.setattr(neo4j.AsyncGraphDatabase, "driver",
                        lambda *a, **k: made.append((a, k)) or real(*a, **k))
    first = Neo4jGraphDataStore(UNREACHABLE, "u", "p", connection_timeout=1.5)
    second = Neo4jGraphDataStore(UNREACHABLE, "u", "p", 7)
    assert made == [((UNREACHABLE,), {"connection_timeout": 1.5, "auth": ("u", "p"), "max_connection_pool_size": 100}),
                    ((UNREACHABLE,), {"auth": ("u", "p"), "max_connection_pool_size": 7})]
    policy = first.retry_config
    assert (policy.max_retries, policy.base_delay, policy.max_delay) == (3, 0.5, 5.0)
    assert list(policy.retry_on_exceptions) == [ServiceUnavailable] and second.retry_config is not policy
    given = RetryConfig(max_retries=1, base_delay=0, max_delay=0, retry_on_exceptions=[OSError])
    assert Neo4jGraphDataStore(UNREACHABLE, "u", "p", retry_config=given).retry_config is given
    assert isinstance(first, BaseGraphDataStore)
    with pytest.raises(TypeError, match="auth"):
        Neo4jGraphDataStore(UNREACHABLE, "u", "p", auth=("x", "y"))


async def test_query_runs_any_statement_with_its_parameters(store):
    assert await store.query("CREATE (:P {id: 'a', n: 1}), (:P {id: 'b'})") == []
    assert await store.query("MATCH (n:P) RETURN n ORDER BY n.id") == [{"n": {"id": "a", "n": 1}}, {"n": {"id": "b"}}]
    for empty in (None, {}):
        assert await store.query("RETURN 1 AS one", empty) == [{"one": 1}]
    assert await store.query("MATCH (n:P {id: $id}) RETURN n.n AS n", {"id": "a"}) == [{"n": 1}]


class FailingOnce:
    """A driver whose first session fails in `run` with `error`; records the sessions opened."""

    def __init__(self, driver, error):
        self.driver, self.error, self.sessions = driver, error, []

    def session(self, *args, **kwargs):
        session = self.driver.session(*args, **kwargs)
        self.sessions.append((args, kwargs))
        if len(self.sessions) > 1:
            return session
        error = self.error

        class Broken:
            async def __aenter__(self):
                await session.__aenter__()
                return self

            async def __aexit__(self, *exc):
                return await session.__aexit__(*exc)

            async def run(self, *args):
                raise error

        return Broken()


async def test_an_unavailable_service_is_retried_in_a_new_session(store, neo4j_driver):
    from neo4j.exceptions import CypherSyntaxError, ServiceUnavailable

    own = store.driver
    store.retry_config = RetryConfig(max_retries=2, base_delay=0, max_delay=0,
                                     retry_on_exceptions=[ServiceUnavailable])
    store.driver = FailingOnce(neo4j_driver, ServiceUnavailable("down"))
    assert await store.query("RETURN $x AS x", {"x": 1}) == [{"x": 1}]
    assert store.driver.sessions == [((), {}), ((), {})]  # no database, no access mode: the default
    store.driver = FailingOnce(neo4j_driver, OSError("boom"))
    with pytest.raises(OSError, match="boom"):
        await store.query("RETURN 1")
    assert len(store.driver.sessions) == 1
    store.driver = own
    with pytest.raises(CypherSyntaxError):
        await store.query("RETURN RETURN")


async def test_close_closes_the_driver(neo4j_info):
    store = Neo4jGraphDataStore(neo4j_info["uri"], neo4j_info["user"], neo4j_info["password"])
    assert await store.query("RETURN 1 AS one") == [{"one": 1}]
    assert await store.close() is None
    await store.close()
    assert store.driver is not None
    with pytest.warns(DeprecationWarning, match="closed"):  # the driver's own answer, passed on
        await store.query("RETURN 1")


# --- writes ------------------------------------------------------------------------------------------


async def test_both_upsert_forms_send_the_same_statement(store):
    await store.upsert_node(node=Node(id="a", type="Person", metadata={"age": 1}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # a socket an earlier test left open, finalised by a collection in here, is not this call's warning
        warnings.simplefilter("ignore", ResourceWarning)
        await store.upsert_node("Person", "id", "a", {"age": 1})
        await store.upsert_node(node=Node(id="b", type="Person", metadata={}))
        await store.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"w": 1}))
        legacy = await store.upsert_relationship("id", "a", "KNOWS", "id", "b", {"w": 1})
    node_sent = ("MERGE (n:Person {id: $identifier_value}) SET n += $properties RETURN n",
                 {"identifier_value": "a", "properties": {"age": 1}})
    rel_sent = ("MATCH (a {id: $node_source_value}), (b {id: $node_target_value}) MERGE (a)-[r:KNOWS]->(b) "
                "SET r += $properties RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, "
                "b.id AS tgt_id", {"node_source_value": "a", "node_target_value": "b", "properties": {"w": 1}})
    assert store.sent == [node_sent, node_sent,
                          ("MERGE (n:Person {id: $identifier_value}) RETURN n", {"identifier_value": "b"}),
                          rel_sent, rel_sent]
    assert [w.category for w in caught] == [DeprecationWarning] * 2
    assert {w.filename for w in caught} == {__file__}
    assert "await store.upsert_node(" in str(caught[0].message)
    assert (legacy.type, legacy.source_id, legacy.target_id, legacy.metadata) == ("KNOWS", "a", "b", {"w": 1})


async def test_upserts_rebuild_records_from_the_stored_state(store):
    await store.upsert_node(node=Node(id="a", type="Person", metadata={"age": 1, "city": "x"}))
    got = await store.upsert_node(node=Node(id="a", type="Person", metadata={"age": 2}))
    assert (got.id, got.type, got.metadata) == ("a", "Person", {"age": 2, "city": "x"})
    moved = await store.upsert_node(node=Node(id="c", type="Person", metadata={"id": "d"}))
    assert moved.id == "d" and moved.metadata == {}
    # end nodes are matched without a label: every matching pair gets the relationship
    await store.upsert_node(node=Node(id="b", type="Company"))
    await store.upsert_node(node=Node(id="b", type="Product"))
    edge = await store.upsert_relationship(edge=Edge(type="R", source_id="a", target_id="b"))
    assert (edge.type, edge.source_id, edge.target_id, edge.metadata) == ("R", "a", "b", {})
    assert await store.query("MATCH ()-[r:R]->() RETURN count(r) AS c") == [{"c": 2}]
    assert await store.upsert_relationship(edge=Edge(type="R", source_id="a", target_id="missing")) is None


async def test_a_null_identifier_in_properties_is_refused(store):
    with pytest.raises(ValueError, match="identifier key 'id' to None"):
        await store.upsert_node(node=Node(id="a", type="Person", metadata={"id": None}))
    assert store.sent == []


async def test_deletes_report_truthfully(store):
    for key in "ab":
        await store.upsert_node(node=Node(id=key, type="P", metadata={"name": key}))
    await store.upsert_relationship(edge=Edge(type="R", source_id="a", target_id="b"))
    store.sent.clear()
    assert await store.delete_relationship("", "b", "R", None, "a") is False  # wrong direction
    assert await store.delete_relationship(None, "a", "R", "", "b") is True
    assert store.sent[-1] == ("MATCH (a {name: $node_source_value})-[r:R]->(b {name: $node_target_value}) "
                              "DELETE r RETURN count(r) AS deleted", {"node_source_value": "a", "node_target_value": "b"})
    assert await store.delete_node("P", "id", "zzz") is False
    assert await store.delete_node("P", "id", "a") is True
    assert store.sent[-1] == ("MATCH (n:P {id: $identifier_value}) DETACH DELETE n RETURN count(n) AS deleted",
                              {"identifier_value": "a"})


REFUSED_NAMES = ["", "1abc", "a-b", "a b", "a`b", "ß", "name\n"]


@pytest.mark.parametrize("name", REFUSED_NAMES)
async def test_refused_names_send_nothing(name):
    store = Recording(UNREACHABLE, "u", "p")
    calls = [
        ("label", store.upsert_node(node=Node(id="x", type=name))),
        ("property key", store.upsert_node(label="L", identifier_key=name, identifier_value="x")),
        ("relationship", store.upsert_relationship(edge=Edge(type=name, source_id="a", target_id="b"))),
        ("property key", store.upsert_relationship(name or "_", "a", "R", name, "b")),
        ("label", store.delete_node(name, "id", "x")),
        ("property key", store.delete_node("L", name, "x")),
        ("relationship", store.delete_relationship("id", "a", name, "id", "b")),
        ("property key", store.traverse_graph({name: 1})),
        ("property key", store.traverse_graph({"id": 1}, extracted_relationship_properties=[name])),
    ]
    for kind, call in calls:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            with pytest.raises(ValueError, match="^" + re.escape(f"Invalid {kind}: {name!r}") + "$"):
                await call
    assert store.sent == []


@pytest.mark.parametrize("call, kind, name", [
    # the relationship upsert checks both keys before the type; the delete checks the type before the target key
    (lambda s: s.upsert_relationship("id", "a", "B-AD", "t-key", "b"), "property key", "t-key"),
    (lambda s: s.delete_relationship("id", "a", "B-AD", "t-key", "b"), "relationship", "B-AD"),
    (lambda s: s.traverse_graph({}, depth=0), None, "node_properties cannot be empty"),
    (lambda s: s.traverse_graph({"a-b": 1}, depth=0), None, "depth must be at least 1"),
])
async def test_check_orders(call, kind, name):
    store = Recording(UNREACHABLE, "u", "p")
    message = f"Invalid {kind}: {name!r}" if kind else name
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            await call(store)
    assert store.sent == []


# --- traversal -----------------------------------------------------------------------------------------


@pytest.fixture
async def cycle(store):
    """a -> b -> c -> a, c -> d; a and e share the start property."""
    for key, props in {"a": {"s": 1}, "b": {}, "c": {}, "d": {"x": 1}, "e": {"s": 1}}.items():
        await store.upsert_node(node=Node(id=key, type="T", metadata=props))
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]:
        await store.upsert_relationship(edge=Edge(type="NEXT", source_id=src, target_id=dst, metadata={"w": src}))
    store.sent.clear()
    return store


@pytest.mark.parametrize("args", [
    ({"id": "a"}, None, None, 1),
    ({"id": "a"}, None, None, 3),
    ({"s": 1}, ["id", "x"], ["w"], 2),
    ({"id": "nobody"}, None, None, 3),
])
async def test_traversal_gives_the_capability_records(cycle, neo4j_driver, args):
    expected = await Neo4jGraphCapability(neo4j_driver).traverse_graph(*args)
    got = await cycle.traverse_graph(*args)
    assert got == expected and isinstance(got, tuple)
    statement, params = cycle.sent[0]
    assert statement.startswith("\nMATCH (start)\nWHERE start.") and statement.endswith("relationships\n")
    assert params == {f"start_prop_{i}": v for i, v in enumerate(args[0].values())}


async def test_traversal_defaults_and_start_nodes(cycle):
    nodes, rels = await cycle.traverse_graph({"id": "d"})
    assert nodes[0]["properties"] == {"id": "d", "x": 1} and len(nodes) == 4 and len(rels) == 4
    assert "[*1..3]" in cycle.sent[0][0]
    await cycle.upsert_node(node=Node(id="lonely", type="T"))
    nodes, rels = await cycle.traverse_graph({"id": "lonely"})
    assert [n["properties"] for n in nodes] == [{"id": "lonely"}] and rels == []
