"""Neo4jDataStore and its graph capability on the project's Neo4j server:
construction, size counts, statement execution, writes and traversal."""

import re
import warnings

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_core.utils.retry import RetryConfig
from vorn_datastore.core.filters.schema import FilterClause, FilterOperator as Op, QueryFilter
from vorn_datastore.data_store import Neo4jDataStore as Exported
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.data_store.neo4j import Neo4jDataStore, Neo4jGraphCapability, Neo4jQueryComponents


def clause(key, op, value=None):
    return FilterClause(key=key, operator=op, value=value)


# --- construction -------------------------------------------------------------------


def test_construction_contacts_nothing_and_keeps_its_settings():
    store = Neo4jDataStore("bolt://127.0.0.1:1", "u", "p", database="", connection_timeout=0.1)
    assert Exported is Neo4jDataStore and store._database == ""
    assert store.retry_config.max_retries == 3 and store.retry_config.retry_on_exceptions[0].__name__ == "ServiceUnavailable"
    with pytest.raises(NotRegisteredException):
        store.graph
    cap = store.with_graph(unused=1).graph
    assert isinstance(cap, Neo4jGraphCapability) and cap.driver is store.driver and cap.database == ""
    assert store.with_graph().graph is not cap


@pytest.mark.parametrize(
    "call",
    [
        lambda: Neo4jDataStore("bolt://127.0.0.1:1", "u", "p", auth=("a", "b")),
        lambda: Neo4jDataStore("bolt://127.0.0.1:1", "u", "p").with_graph(driver=None),
        lambda: Neo4jDataStore("bolt://127.0.0.1:1", "u", "p").with_graph(database="x"),
        lambda: Neo4jDataStore("bolt://127.0.0.1:1", "u", "p").with_graph(retry_config=None),
    ],
    ids=["auth", "driver", "database", "retry_config"],
)
def test_duplicate_keywords_are_type_errors(call):
    with pytest.raises(TypeError, match="multiple values for keyword argument"):
        call()


def test_initialize_graph_requires_driver_and_policy():
    store = Neo4jDataStore("bolt://127.0.0.1:1", "u", "p")
    with pytest.raises(KeyError, match="retry_config"):
        store._initialize_graph_capabilities(driver=store.driver)
    assert store._initialize_graph_capabilities(driver=1, retry_config=None).database == "neo4j"


def test_translate_query_filter_on_the_class():
    got = Neo4jDataStore.translate_query_filter(clause("age", Op.GT, 3), alias="m")
    assert got == Neo4jQueryComponents("m.age > $p0", {"p0": 3})
    assert Neo4jDataStore.translate_query_filter(None) == Neo4jQueryComponents()


# --- size ---------------------------------------------------------------------------------


async def test_size_empty_whole_and_induced_subgraph(store, neo4j_driver):
    assert await store.get_size() == 0 and await store.get_size(clause("k", Op.EQ, 1)) == 0
    await neo4j_driver.execute_query(
        "CREATE (a:S {k: 1}), (b:S {k: 1}), (c:S {k: 2}), (a)-[:R]->(b), (a)-[:R]->(a), (b)-[:R]->(c)"
    )
    assert await store.get_size() == 6
    # a, b, the edge between them and the self-loop once; never the edge to c
    assert await store.get_size(clause("k", Op.EQ, 1)) == 4
    assert await store.get_size(QueryFilter(filters=[clause("k", Op.EQ, 1)])) == 4
    assert await store.get_size(QueryFilter(filters=[])) == 6


async def test_size_refuses_an_untranslatable_filter():
    store = Neo4jDataStore("bolt://127.0.0.1:1", "u", "p")  # nothing is sent
    with pytest.raises(ValueError, match="^Provided filter could not be translated to Cypher; no supported clauses"):
        await store.get_size(QueryFilter(filters=[QueryFilter(filters=[])]))
    with pytest.raises(NotImplementedError):
        await store.get_size(clause("a.b", Op.EQ, 1))


@pytest.mark.parametrize(("database", "context"), [("", "default database"), ("nowhere", "database 'nowhere'")])
async def test_size_error_context(neo4j_info, caplog, database, context):
    store = Neo4jDataStore("bolt://127.0.0.1:1", "u", "p", database=database, connection_timeout=0.2,
                           retry_config=RetryConfig(max_retries=0, base_delay=0, max_delay=0, retry_on_exceptions=()))
    with pytest.raises(RuntimeError, match="^Failed to get size: ") as info:
        await store.get_size()
    assert info.value.__cause__ is not None
    assert f"Failed to get size from datastore {context}: " in caplog.text
    await store.close()


# --- execution ------------------------------------------------------------------------------


async def test_rows_cap_and_empty_results(graph):
    rows = await graph.retrieve("UNWIND range(0, 249) AS i RETURN i")
    assert rows == [{"i": i} for i in range(100)]
    assert await graph.retrieve("UNWIND range(0, 9) AS i RETURN i", max_results=0) == []
    assert await graph.query("MATCH (n:Nothing) RETURN n") == []
    assert await graph.retrieve("RETURN $x AS x", {"x": 5}, timeout=None) == [{"x": 5}]


@pytest.mark.parametrize("timeout", [60, 0, None])
async def test_a_write_through_retrieve_is_refused(graph, timeout):
    import neo4j.exceptions

    with pytest.raises(neo4j.exceptions.ClientError):
        await graph.retrieve("CREATE (n:Written) RETURN n", timeout=timeout)
    assert await graph.query("MATCH (n:Written) RETURN count(n) AS c") == [{"c": 0}]


class _Sessions:
    """Wraps a driver: the first `session()` raises `first_error`, the rest pass; records the options."""

    def __init__(self, driver, first_error):
        self.driver, self.first_error, self.calls = driver, first_error, []

    def session(self, **options):
        self.calls.append(options)
        if len(self.calls) == 1:
            raise self.first_error
        return self.driver.session(**options)


def _policy(*errors):
    return RetryConfig(max_retries=2, base_delay=0, max_delay=0, retry_on_exceptions=errors)


async def test_retry_repeats_a_whole_attempt_only_for_the_policys_errors(neo4j_driver):
    import neo4j
    from neo4j.exceptions import ServiceUnavailable

    wrapper = _Sessions(neo4j_driver, ServiceUnavailable("down"))
    cap = Neo4jGraphCapability(wrapper, retry_config=_policy(ServiceUnavailable))
    assert await cap.retrieve("RETURN 1 AS one") == [{"one": 1}]
    assert wrapper.calls == [{"database": "neo4j", "default_access_mode": neo4j.READ_ACCESS}] * 2

    other = _Sessions(neo4j_driver, OSError("boom"))
    with pytest.raises(OSError, match="boom"):
        await Neo4jGraphCapability(other, retry_config=_policy(ServiceUnavailable)).query("RETURN 1")
    assert len(other.calls) == 1

    zero = _Sessions(neo4j_driver, ServiceUnavailable("down"))
    await Neo4jGraphCapability(zero, database="neo4j", retry_config=_policy(ServiceUnavailable)).retrieve(
        "RETURN 1 AS one", timeout=0)
    assert zero.calls[-1] == {"database": "neo4j", "default_access_mode": neo4j.READ_ACCESS}
    none = _Sessions(neo4j_driver, ServiceUnavailable("down"))
    with pytest.raises(ServiceUnavailable):  # no policy: one attempt
        await Neo4jGraphCapability(none).retrieve("RETURN 1", timeout=None)


# --- writes -------------------------------------------------------------------------------------


async def test_record_and_legacy_upserts_send_the_same_statement(graph, monkeypatch):
    sent = []
    real = Neo4jGraphCapability.query

    class Recording(Neo4jGraphCapability):
        async def query(self, query, parameters=None):
            sent.append((query, parameters))
            return await real(self, query, parameters)

    cap = Recording(graph.driver)
    await cap.upsert_node(node=Node(id="a", type="Person", metadata={"age": 1}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # a socket an earlier test left open, finalised by a collection in here, is not this call's warning
        warnings.simplefilter("ignore", ResourceWarning)
        await cap.upsert_node(label="Person", identifier_key="id", identifier_value="a", properties={"age": 1})
    assert sent[0] == sent[1] == (
        "MERGE (n:Person {id: $identifier_value}) SET n += $properties RETURN n",
        {"identifier_value": "a", "properties": {"age": 1}},
    )
    assert [w.category for w in caught] == [DeprecationWarning] and caught[0].filename == __file__


async def test_upserts_merge_and_rebuild_the_records(graph):
    await graph.upsert_node(node=Node(id="a", type="Person", metadata={"age": 1, "city": "x"}))
    got = await graph.upsert_node(node=Node(id="a", type="Person", metadata={"age": 2}))
    assert (got.id, got.type, got.metadata) == ("a", "Person", {"age": 2, "city": "x"})
    await graph.upsert_node(node=Node(id="b", type="Order", metadata={"count": 3}))  # keywords as names
    edge = await graph.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"w": 1}))
    again = await graph.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="b", metadata={"v": 2}))
    assert (edge.type, edge.source_id, edge.target_id, again.metadata) == ("KNOWS", "a", "b", {"w": 1, "v": 2})
    assert await graph.upsert_relationship(edge=Edge(type="KNOWS", source_id="a", target_id="missing")) is None
    assert await graph.query("MATCH ()-[r:KNOWS]->() RETURN count(r) AS c") == [{"c": 1}]


async def test_a_null_identifier_in_properties_is_refused(graph):
    with pytest.raises(ValueError, match="identifier key 'id' to None"):
        await graph.upsert_node(node=Node(id="a", type="Person", metadata={"id": None}))
    assert await graph.query("MATCH (n) RETURN count(n) AS c") == [{"c": 0}]
    moved = await graph.upsert_node(node=Node(id="a", type="Person", metadata={"id": "b"}))
    assert moved.id == "b"  # a non-null value keeps the overwrite


async def test_deletes_report_truthfully(graph):
    for key in "abc":
        await graph.upsert_node(node=Node(id=key, type="P", metadata={"g": 1}))
    await graph.upsert_relationship(edge=Edge(type="R", source_id="a", target_id="b"))
    assert await graph.delete_relationship("id", "b", "R", "id", "a") is False  # wrong direction
    assert await graph.delete_relationship("id", "a", "R", "id", "b") is True
    assert await graph.delete_node("P", "id", "zzz") is False
    assert await graph.delete_node("P", "id", "a") is True
    assert await graph.delete_nodes({"g": 1}, label="P") == 2
    assert await graph.delete_nodes({"g": 1}) == 0
    with pytest.raises(ValueError, match="^properties cannot be empty$"):
        await graph.delete_nodes({})


REFUSED_NAMES = ["", "1abc", "a-b", "a b", "a`b", "ß", "name\n"]


@pytest.mark.parametrize("name", REFUSED_NAMES)
async def test_refused_names_send_nothing(name):
    cap = Neo4jGraphCapability(driver=None)  # any statement would fail on the missing driver
    calls = [
        ("label", cap.upsert_node(label=name, identifier_key="id", identifier_value="x")),
        ("property key", cap.upsert_node(label="L", identifier_key=name, identifier_value="x")),
        ("relationship", cap.upsert_relationship(edge=Edge(type=name, source_id="a", target_id="b"))),
        ("label", cap.delete_node(name, "id", "x")),
        ("property key", cap.delete_nodes({name: 1})),
        ("relationship", cap.delete_relationship("id", "a", name, "id", "b")),
        ("property key", cap.traverse_graph({"id": 1}, extracted_node_properties=[name])),
    ]
    for kind, call in calls:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            with pytest.raises(ValueError, match="^" + re.escape(f"Invalid {kind}: {name!r}") + "$"):
                await call


# --- traversal -------------------------------------------------------------------------------------


@pytest.fixture
async def cycle(graph):
    """a -> b -> c -> a, c -> d; a and e share the start property."""
    for key, props in {"a": {"s": 1}, "b": {}, "c": {}, "d": {"x": 1}, "e": {"s": 1}}.items():
        await graph.upsert_node(node=Node(id=key, type="T", metadata=props))
    for src, dst in [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]:
        await graph.upsert_relationship(edge=Edge(type="NEXT", source_id=src, target_id=dst))
    return graph


async def test_traversal_depth_order_and_direction(cycle):
    nodes, rels = await cycle.traverse_graph({"id": "a"}, depth=1)
    assert nodes[0]["properties"]["id"] == "a" and {n["properties"]["id"] for n in nodes} == {"a", "b", "c"}
    assert len(rels) == 2 and len({n["id"] for n in nodes}) == len(nodes)
    ids = {n["properties"]["id"]: n["id"] for n in nodes}
    c_to_a = next(r for r in rels if r["start_node"] == ids["c"])
    assert c_to_a["end_node"] == ids["a"] and c_to_a["type"] == "NEXT"  # stored direction
    nodes2, rels2 = await cycle.traverse_graph({"id": "a"}, depth=2)
    assert {n["properties"]["id"] for n in nodes2} == {"a", "b", "c", "d"} and len(rels2) == 4


async def test_traversal_of_two_start_nodes_and_selected_properties(cycle):
    nodes, rels = await cycle.traverse_graph({"s": 1}, extracted_node_properties=["id", "x"],
                                             extracted_relationship_properties=["w"], depth=1)
    keys = [n["properties"]["id"] for n in nodes]
    assert len(keys) == len(set(keys)) == 4 and set(keys) == {"a", "b", "c", "e"}
    assert keys.index("e") == 3 or keys[0] == "e"  # each start node comes first in its own row
    assert all(set(n["properties"]) == {"id", "x"} and n["properties"]["x"] is None for n in nodes)
    assert all(r["properties"] == {"w": None} for r in rels)
    assert await cycle.traverse_graph({"id": "nobody"}) == ([], [])


@pytest.mark.parametrize(("props", "depth", "message"),
                         [({}, 0, "node_properties cannot be empty"), ({"id": 1}, 0, "depth must be at least 1")])
async def test_traversal_refusals(props, depth, message):
    with pytest.raises(ValueError, match=message):
        await Neo4jGraphCapability(driver=None).traverse_graph(props, depth=depth)


def test_traversal_statement_builders():
    where, params = Neo4jGraphCapability._build_where_clause_and_params({"a": 1, "b": 2})
    assert (where, params) == ("start.a = $start_prop_0 AND start.b = $start_prop_1", {"start_prop_0": 1, "start_prop_1": 2})
    assert Neo4jGraphCapability._build_properties_selection(["p", "q"], None) == (
        "properties: {p: n.p, q: n.q}", "properties: {p: start.p, q: start.q}", "properties: properties(r)")
    text = Neo4jGraphCapability._build_traverse_cypher_query("W", "S", "N", "R", 2)
    lines = text.split("\n")
    assert lines[0] == "" and lines[2] == "WHERE W" and lines[6] == "    S" and lines[10] == "    MATCH path = (start)-[*1..2]-(n)"
    assert lines[17] == "            N" and lines[24] == "            R" and lines[27:] == ["RETURN startNode, nodes, relationships", ""]
