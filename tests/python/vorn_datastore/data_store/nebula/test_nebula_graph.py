"""The NebulaGraph graph capability over the recording stand-in of the
client's pool: the exact statement sequences (USE, the awaited wait, the
statement, one release), the read guard, rejections raised on the row path,
schema creation, upserts, deletions and listings."""

import re
import warnings

import pytest
from nebula3.data.DataObject import ValueWrapper

from nebula_fake import OK, rejected, result, vertex
from vorn_core.schema.graph import Edge, Node
from vorn_datastore.core.capabilities.graph_capability import BaseGraphCapability
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability


def session(*statements):
    """The calls of one session: get_session, USE, the wait, the statements, release."""
    calls = [("get_session", "reader", "secret"), ("execute", "USE kg"), ("wait", 0)]
    calls += [("execute", s) for s in statements]
    return calls + [("release",)]


# --- statement execution -------------------------------------------------------


async def test_one_session_per_statement_with_rows_as_value_wrappers(make_graph):
    graph, pool = make_graph({"MATCH (v) RETURN v.x AS x, v.y AS x, 1 AS n": result(["x", "x", "n"], [[1, 2, 3]])})
    rows = await graph.query("MATCH (v) RETURN v.x AS x, v.y AS x, 1 AS n")
    assert pool.calls == session("MATCH (v) RETURN v.x AS x, v.y AS x, 1 AS n")
    assert list(rows[0]) == ["x", "n"]
    assert all(isinstance(v, ValueWrapper) for v in rows[0].values())
    assert graph._unwrap_value(rows[0]["x"]) == 2  # the later column of a name wins
    assert [graph._unwrap_value(v) for v in (None, 7, {"a": 1})] == [None, 7, {"a": 1}]


async def test_statement_without_columns_gives_no_rows_and_write_gives_its_flag(make_graph):
    graph, pool = make_graph({"INSERT VERTEX t() VALUES \"1\":()": [OK, OK, rejected()]})
    assert await graph.query('INSERT VERTEX t() VALUES "1":()') == []
    assert await graph._execute_write('INSERT VERTEX t() VALUES "1":()') is True
    assert await graph._execute_write('INSERT VERTEX t() VALUES "1":()') is False
    assert pool.releases() == 3


@pytest.mark.parametrize("method", ["retrieve", "query"])
async def test_a_rejected_statement_raises_and_releases_once(make_graph, method):
    graph, pool = make_graph({"MATCH (v) RETURN v": rejected("SyntaxError: near `v'")})
    with pytest.raises(RuntimeError, match=re.escape("Nebula query failed: SyntaxError: near `v'")):
        await getattr(graph, method)("MATCH (v) RETURN v")
    assert pool.calls == session("MATCH (v) RETURN v")


async def test_a_client_error_passes_unchanged_after_one_release(make_graph):
    graph, pool = make_graph({"MATCH (v) RETURN v": ConnectionError("lost")})
    with pytest.raises(ConnectionError, match="lost"):
        await graph.retrieve("MATCH (v) RETURN v")
    assert pool.calls == session("MATCH (v) RETURN v")


async def test_a_failed_use_releases_and_raises(make_graph):
    graph, pool = make_graph({"USE kg": ConnectionError("gone")})
    with pytest.raises(ConnectionError):
        await graph._execute_write("DELETE VERTEX \"1\"")
    assert pool.calls == [("get_session", "reader", "secret"), ("execute", "USE kg"), ("release",)]


async def test_get_session_failure_releases_nothing(make_graph):
    graph, pool = make_graph(fail_session=RuntimeError("auth"))
    with pytest.raises(RuntimeError, match="auth"):
        await graph.query("MATCH (v) RETURN v")
    assert pool.calls == [("get_session", "reader", "secret")]


async def test_the_wait_is_awaited_with_the_configured_time(make_graph):
    graph, pool = make_graph({"YIELD 1": OK})
    graph.operation_wait_time = 0.0
    await graph.query("YIELD 1")
    assert ("wait", 0.0) in pool.calls
    assert repr(graph) == "RecordingCapability(space='kg', user='reader', operation_wait_time=0.0)"


READS = [
    "MATCH (v) RETURN v",
    "  FETCH PROP ON t \"1\" YIELD vertex AS v",
    "GO FROM \"1\" OVER e YIELD dst(edge)",
    'MATCH (v) WHERE v.t.name == "x; DELETE VERTEX 1" RETURN v',
    "MATCH (v) WHERE v.t.name == 'a | DROP SPACE s' RETURN v",
    "MATCH (v:`DELETE`) RETURN v",
    "",
    "   ",
]
WRITES = [
    ("  delete vertex \"1\"", "DELETE"),
    ("MATCH (v) RETURN v; DROP SPACE s", "DROP"),
    ("GO FROM \"1\" OVER e YIELD dst(edge) AS id | DELETE VERTEX $-.id", "DELETE"),
    ("CLEAR SPACE s", "CLEAR"),
    ("MATCH (v) RETURN v # it's\n; DROP SPACE s", "DROP"),
    ("/* note */ upsert vertex on t \"1\" set a = 1", "UPSERT"),
    ("MATCH (a)--(b) RETURN a; USE other", "USE"),
    ("GRANT ROLE ADMIN ON s TO u", "GRANT"),
]


@pytest.mark.parametrize("statement", READS)
async def test_guard_lets_reads_through(make_graph, statement):
    graph, pool = make_graph({statement: OK})
    assert await graph.retrieve(statement) == []


@pytest.mark.parametrize("statement,word", WRITES)
async def test_guard_refuses_writes_before_any_call(make_graph, statement, word):
    graph, pool = make_graph()
    with pytest.raises(ValueError) as err:
        await graph.retrieve(statement)
    assert str(err.value) == f"retrieve() does not allow write statements. Got '{word}'. Use query() for mutations."
    assert pool.calls == []


async def test_guard_reads_the_keywords_through_the_class(make_graph):
    class Stricter(NebulaGraphCapability):
        _WRITE_KEYWORDS = frozenset({"MATCH"})

    with pytest.raises(ValueError, match="Got 'MATCH'"):
        Stricter._validate_read_query("match (v) return v")
    Stricter._validate_read_query("DELETE VERTEX 1".replace("DELETE", "FETCH"))


@pytest.mark.parametrize("space", ["kg; DROP SPACE x", "", "1kg", None])
async def test_bad_space_refused_before_any_call(make_graph, space):
    graph, pool = make_graph()
    graph.space = space
    with pytest.raises(ValueError, match="Invalid space"):
        await graph.query("YIELD 1")
    with pytest.raises(ValueError, match="Invalid space"):
        await graph._create_schema("t", {})
    assert pool.calls == []


@pytest.mark.parametrize("method", ["retrieve", "query"])
async def test_parameters_refused_not_dropped(make_graph, method):
    graph, pool = make_graph({"YIELD 1": OK})
    with pytest.raises(ValueError, match="parameters are not supported"):
        await getattr(graph, method)("YIELD 1", {"x": 1})
    assert pool.calls == []
    assert await getattr(graph, method)("YIELD 1", {}) == []


async def test_frame(make_graph):
    graph, _ = make_graph()
    assert isinstance(graph, BaseGraphCapability)
    assert NebulaGraphCapability._WRITE_KEYWORDS == frozenset(
        {"DELETE", "DROP", "CREATE", "ALTER", "INSERT", "UPDATE", "UPSERT", "REBUILD"}
    )
    assert "secret" not in repr(graph)
    with pytest.raises(NotImplementedError):
        graph.agent


# --- schema and upserts -------------------------------------------------------------

PERSON_FETCH = 'FETCH PROP ON Person "alice-id" YIELD Person.id AS id, Person.name AS name, Person.age AS age'


async def test_node_upsert_creates_the_tag_then_upserts_and_reads_back(make_graph):
    graph, pool = make_graph(
        {
            "DESCRIBE TAG Person": rejected("TagNotFound"),
            "CREATE TAG IF NOT EXISTS Person(id string, name string, age int64)": OK,
            'UPSERT VERTEX ON Person "alice-id" SET id = "alice-id", name = "Alice", age = 30': OK,
            PERSON_FETCH: result(["id", "name", "age"], [["alice-id", "Alice", 30]]),
        }
    )
    node = Node(id="alice-id", type="Person", metadata={"name": "Alice", "age": 30})
    got = await graph.upsert_node(node=node)
    assert got == Node(id="alice-id", type="Person", metadata={"name": "Alice", "age": 30}) and got is not node
    assert pool.calls == (
        session("DESCRIBE TAG Person", "CREATE TAG IF NOT EXISTS Person(id string, name string, age int64)")[:-1]
        + [("wait", 0), ("release",)]
        + session('UPSERT VERTEX ON Person "alice-id" SET id = "alice-id", name = "Alice", age = 30')
        + session(PERSON_FETCH)
    )


async def test_upsert_of_an_existing_vertex_writes_the_new_values(make_graph):
    graph, pool = make_graph(
        {
            "DESCRIBE TAG Person": OK,
            'UPSERT VERTEX ON Person "alice-id" SET id = "alice-id", name = "Alicia", age = 31': OK,
            PERSON_FETCH: result(["id", "name", "age"], [["alice-id", "Alicia", 31]]),
        }
    )
    got = await graph.upsert_node(node=Node(id="alice-id", type="Person", metadata={"name": "Alicia", "age": 31}))
    assert got.metadata == {"name": "Alicia", "age": 31}
    assert pool.calls[:5] == session("DESCRIBE TAG Person")  # one wait: nothing created


async def test_edge_upsert_on_an_existing_type(make_graph):
    fetch = 'FETCH PROP ON KNOWS "alice-id"->"bob-id" YIELD KNOWS.since AS since'
    graph, pool = make_graph(
        {
            "DESCRIBE EDGE KNOWS": OK,
            'UPSERT EDGE ON KNOWS "alice-id"->"bob-id" SET since = 2020': OK,
            fetch: result(["since"], [[2020]]),
        }
    )
    got = await graph.upsert_relationship(
        edge=Edge(type="KNOWS", source_id="alice-id", target_id="bob-id", metadata={"since": 2020})
    )
    assert (got.type, got.source_id, got.target_id, got.metadata) == ("KNOWS", "alice-id", "bob-id", {"since": 2020})
    assert pool.statements() == [
        "DESCRIBE EDGE KNOWS",
        'UPSERT EDGE ON KNOWS "alice-id"->"bob-id" SET since = 2020',
        fetch,
    ]


async def test_edge_without_properties_is_inserted_and_returned_as_given(make_graph):
    graph, pool = make_graph(
        {"DESCRIBE EDGE LIKES": rejected(), "CREATE EDGE IF NOT EXISTS LIKES()": OK, 'INSERT EDGE LIKES() VALUES "a"->"b":()': OK}
    )
    edge = Edge(type="LIKES", source_id="a", target_id="b")
    assert await graph.upsert_relationship(edge=edge) is edge
    assert pool.statements() == ["DESCRIBE EDGE LIKES", "CREATE EDGE IF NOT EXISTS LIKES()", 'INSERT EDGE LIKES() VALUES "a"->"b":()']


async def test_types_and_values_of_a_new_tag(make_graph):
    class Hostile(int):
        def __str__(self):
            return "1, id = 2"

    create = "CREATE TAG IF NOT EXISTS T(id string, b bool, i int64, f double, s string, n string, l string, h string)"
    upsert = (
        'UPSERT VERTEX ON T "x" SET id = "x", b = True, i = -4, f = 1e-05, s = "q\\"\\\\", n = NULL, '
        "l = \"['a', 'b']\", h = 9"
    )
    fetch = 'FETCH PROP ON T "x" YIELD ' + ", ".join(f"T.{k} AS {k}" for k in ["id", "b", "i", "f", "s", "n", "l", "h"])
    graph, pool = make_graph(
        {"DESCRIBE TAG T": rejected(), create: OK, upsert: OK, fetch: result(["id", "n"], [["x", None]])}
    )
    props = {"b": True, "i": -4, "f": 1e-05, "s": 'q"\\', "n": None, "l": ["a", "b"], "h": Hostile(9)}
    got = await graph.upsert_node(node=Node(id="x", type="T", metadata=props))
    assert got.metadata == {"n": None}


async def test_create_refused_raises_with_the_statement_and_sends_no_write(make_graph):
    create = "CREATE TAG IF NOT EXISTS P(id string)"
    graph, pool = make_graph({"DESCRIBE TAG P": rejected(), create: rejected("PermissionError: no")})
    with pytest.raises(RuntimeError) as err:
        await graph.upsert_node(node=Node(id="1", type="P"))
    assert str(err.value) == f"Failed to create schema {create} because PermissionError: no"
    assert pool.statements() == ["DESCRIBE TAG P", create] and pool.releases() == 1


async def test_a_rejected_write_raises_instead_of_returning_the_node(make_graph):
    graph, pool = make_graph(
        {"DESCRIBE TAG P": OK, 'UPSERT VERTEX ON P "1" SET id = "1", extra = 1': rejected("Unknown prop `extra'")}
    )
    with pytest.raises(RuntimeError, match="Nebula query failed: Unknown prop"):
        await graph.upsert_node(node=Node(id="1", type="P", metadata={"extra": 1}))


async def test_legacy_form_numeric_id_and_empty_read_back(make_graph):
    fetch = 'FETCH PROP ON P "42" YIELD P.key AS key'
    graph, pool = make_graph(
        {
            "DESCRIBE TAG P": [rejected(), OK],
            "CREATE TAG IF NOT EXISTS P(key int64)": OK,
            'UPSERT VERTEX ON P "42" SET key = 42': [OK, OK],
            fetch: [result(["key"], [[42]]), result(["key"], [])],
        }
    )
    with pytest.warns(DeprecationWarning):
        got = await graph.upsert_node(None, "P", "key", 42)
    assert got == Node(id="42", type="P", metadata={})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert await graph.upsert_node(None, "P", "key", 42) is None


async def test_a_write_that_does_not_read_back_is_not_confirmed(make_graph):
    fetch = 'FETCH PROP ON P "1" YIELD P.id AS id'
    edge_fetch = 'FETCH PROP ON E "1"->"2" YIELD E.w AS w'
    graph, pool = make_graph(
        {
            "DESCRIBE TAG P": OK,
            'UPSERT VERTEX ON P "1" SET id = "1"': OK,
            fetch: result(["id"], []),
            "DESCRIBE EDGE E": OK,
            'UPSERT EDGE ON E "1"->"2" SET w = 1.5': OK,
            edge_fetch: result(["w"], []),
        }
    )
    assert await graph.upsert_node(node=Node(id="1", type="P")) is None
    assert await graph.upsert_relationship(edge=Edge(type="E", source_id="1", target_id="2", metadata={"w": 1.5})) is None


async def test_schema_type_is_tag_or_edge(make_graph):
    graph, pool = make_graph()
    with pytest.raises(ValueError, match="schema_type must be 'TAG' or 'EDGE'"):
        await graph._create_schema("T", {}, "INDEX")
    with pytest.raises(ValueError, match="Invalid edge type: 'a b'"):
        await graph._create_schema("a b", {}, "EDGE")
    assert pool.calls == []


@pytest.mark.parametrize(
    "node,message",
    [
        (Node(id="1", type="Bad-Tag"), "Invalid tag: 'Bad-Tag'"),
        (Node(id="1", type="P", metadata={"1st": 1}), "Invalid property key: '1st'"),
        (Node(id="1", type="P`) OR (", metadata={}), "Invalid tag"),
    ],
)
async def test_bad_names_refused_before_any_session(make_graph, node, message):
    graph, pool = make_graph()
    with pytest.raises(ValueError, match=re.escape(message)):
        await graph.upsert_node(node=node)
    assert pool.calls == []


async def test_nan_refused_before_any_write(make_graph):
    graph, pool = make_graph({"DESCRIBE TAG P": OK})
    with pytest.raises(ValueError, match="NaN and infinity have no literal"):
        await graph.upsert_node(node=Node(id="1", type="P", metadata={"x": float("nan")}))
    assert "UPSERT" not in " ".join(pool.statements())


@pytest.mark.parametrize(
    "value,kind", [(True, "bool"), (1, "int64"), (1.5, "double"), ("s", "string"), ([1], "string"), (None, "string")]
)
def test_infer_type_by_exact_type(value, kind):
    assert NebulaGraphCapability._infer_type(value) == kind


# --- deletions and listings ------------------------------------------------------------

TAGS_OF_1 = 'FETCH PROP ON * "1" YIELD tags(vertex) AS tags'


@pytest.mark.parametrize(
    "tags,statement,expected",
    [
        ([], None, False),
        (["Company"], None, False),
        (["Person", "Company"], 'DELETE TAG Person FROM "1"', True),
        (["Person"], 'DELETE VERTEX "1" WITH EDGE', True),
    ],
)
async def test_delete_node_takes_only_its_label(make_graph, tags, statement, expected):
    script = {TAGS_OF_1: result(["tags"], [[tags]] if tags else [])}
    if statement:
        script[statement] = OK
    graph, pool = make_graph(script)
    assert await graph.delete_node("Person", "ignored", 1) is expected
    assert pool.statements() == [TAGS_OF_1] + ([statement] if statement else [])


async def test_delete_node_escapes_the_id_and_checks_the_label(make_graph):
    fetch = 'FETCH PROP ON * "a\\"b\\\\" YIELD tags(vertex) AS tags'
    graph, pool = make_graph({fetch: result(["tags"], [[["P"]]]), 'DELETE VERTEX "a\\"b\\\\" WITH EDGE': rejected()})
    assert await graph.delete_node("P", "", 'a"b\\') is False
    with pytest.raises(ValueError, match="Invalid tag"):
        await graph.delete_node("P-1", "", "1")


async def test_delete_relationship(make_graph):
    graph, pool = make_graph({'DELETE EDGE KNOWS "1"->"2"': [OK, rejected()]})
    assert await graph.delete_relationship("k", 1, "KNOWS", "k", "2") is True
    assert await graph.delete_relationship("k", "1", "KNOWS", "k", "2") is False
    with pytest.raises(ValueError, match="Invalid edge type: 'KNOWS-x'"):
        await graph.delete_relationship("k", "1", "KNOWS-x", "k", "2")
    assert pool.releases() == 2


async def test_delete_nodes_raises_when_awaited(make_graph):
    graph, pool = make_graph()
    pending = graph.delete_nodes({"a": 1}, "P")
    with pytest.raises(NotImplementedError, match="delete_nodes is not yet implemented for NebulaGraphCapability."):
        await pending
    assert pool.calls == []


@pytest.mark.parametrize(
    "call,statement",
    [
        (("get_nodes",), "MATCH (v) RETURN v"),
        (("get_nodes", ""), "MATCH (v) RETURN v"),
        (("get_nodes", "Person"), "MATCH (v:Person) RETURN v"),
        (("get_relationships",), "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"),
        (("get_relationships", "", "KNOWS"), 'MATCH (v1)-[e]->(v2) WHERE type(e) == "KNOWS" RETURN v1, e, v2'),
        (("get_relationships", "1"), 'MATCH (v1)-[e]->(v2) WHERE id(v1) == "1" RETURN v1, e, v2'),
        (
            ("get_relationships", "1", 'K"S'),
            'MATCH (v1)-[e]->(v2) WHERE id(v1) == "1" AND type(e) == "K\\"S" RETURN v1, e, v2',
        ),
    ],
)
async def test_listing_statements(make_graph, call, statement):
    graph, pool = make_graph({statement: result(["v"], [[vertex("1", Person={"name": "Ann"})]])})
    rows = await getattr(graph, call[0])(*call[1:])
    assert pool.statements() == [statement]
    assert graph._unwrap_value(rows[0]["v"]).get_id().cast() == "1"


async def test_listing_refusals(make_graph):
    graph, pool = make_graph({"MATCH (v) RETURN v": rejected()})
    with pytest.raises(ValueError, match="Invalid tag"):
        await graph.get_nodes("P) RETURN v; DROP SPACE s //")
    with pytest.raises(RuntimeError, match="Nebula query failed"):
        await graph.get_nodes()
