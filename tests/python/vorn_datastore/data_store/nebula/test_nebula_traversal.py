"""The walk out from matching vertices, in both NebulaGraph families (the
capability, whose statements go through `retrieve`, and the store-per-engine
store, whose statements go through `query`), over scripted start and GO
results from the recording stand-in of the client's pool."""

import re

import pytest

from nebula_fake import recording, rejected, result
from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability
from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore

START_COLUMNS = ["node_id", "labels", "properties"]
GO_COLUMNS = ["src", "dst", "rel_type", "rel_rank", "rel_props", "node_id", "labels", "node_props"]


def start(conditions):
    return (
        "\n            MATCH (v0)"
        f"\n            WHERE {conditions}"
        "\n            RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties"
        "\n        "
    )


def go(vid_literal, depth=3):
    return (
        f"\n        GO 1 TO {depth} STEPS FROM {vid_literal}"
        "\n        OVER * BIDIRECT"
        "\n        YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
        "\n              rank(edge) AS rel_rank, properties(edge) AS rel_props,"
        "\n              id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props"
        "\n        "
    )


def edge_row(src, dst, rank, reached, *, rel_type="KNOWS", rel_props=None, labels=("Person",), props=None):
    return [src, dst, rel_type, rank, rel_props or {}, reached, list(labels), props or {}]


FAMILIES = {"capability": NebulaGraphCapability, "store": NebulaGraphDataStore}


@pytest.fixture(params=sorted(FAMILIES))
def family(request):
    made = []

    def make(script=None, **kw):
        instance, pool = recording(FAMILIES[request.param], script, **kw)
        made.append(pool)
        return instance, pool

    make.name = request.param
    yield make
    for pool in made:
        assert not pool.unscripted, pool.unscripted


def bools(name, value):
    """A boolean start value as each family writes it."""
    return str(value) if name == "store" else str(value).lower()


async def test_two_starts_sharing_neighbours_merge_in_first_seen_order(family):
    cond = 'properties(v0).team == "core"'
    graph, pool = family(
        {
            start(cond): result(
                START_COLUMNS,
                [["a", ["Person"], {"team": "core", "n": 1}], ["b", ["Person"], {"team": "core", "n": 2}]],
            ),
            go('"a"'): result(
                GO_COLUMNS,
                [
                    edge_row("a", "c", 0, "c", props={"n": 3}),
                    edge_row("a", "c", 1, "c", props={"n": 99}),  # a second edge of the type, rank 1
                    edge_row("b", "a", 0, "b", props={"n": 20}),  # reaches the second start first
                ],
            ),
            go('"b"'): result(
                GO_COLUMNS,
                [
                    edge_row("b", "a", 0, "a", props={"n": 10}),  # the same edge again
                    edge_row("b", "c", 0, "c", rel_type="LIKES", props={"n": 30}),
                ],
            ),
        }
    )
    nodes, relationships = await graph.traverse_graph({"team": "core"})
    assert nodes == [
        {"id": "a", "labels": ["Person"], "properties": {"team": "core", "n": 1}},
        {"id": "c", "labels": ["Person"], "properties": {"n": 3}},
        {"id": "b", "labels": ["Person"], "properties": {"n": 20}},  # the first record of b wins
    ]
    assert [r["id"] for r in relationships] == [
        "a-[KNOWS@0]->c",
        "a-[KNOWS@1]->c",
        "b-[KNOWS@0]->a",
        "b-[LIKES@0]->c",
    ]
    assert relationships[0] == {"id": "a-[KNOWS@0]->c", "type": "KNOWS", "start_node": "a", "end_node": "c",
                                "properties": {}}
    # one statement at a time, each in a session of its own
    assert pool.statements() == [start(cond), go('"a"'), go('"b"')] and pool.releases() == 3


async def test_selected_properties_keep_the_list_order(family):
    cond = 'properties(v0).name == "Ann"'
    graph, pool = family(
        {
            start(cond): result(START_COLUMNS, [["a", ["P"], {"name": "Ann", "age": 41, "city": "X"}]]),
            go('"a"', 1): result(
                GO_COLUMNS, [edge_row("a", "b", 0, "b", rel_props={"w": 1, "since": 2}, props={"name": "Bo"})]
            ),
        }
    )
    nodes, relationships = await graph.traverse_graph(
        {"name": "Ann"}, ["age", "name", "age", "missing"], ["since"], depth=1
    )
    assert [list(n["properties"].items()) for n in nodes] == [[("age", 41), ("name", "Ann")], [("name", "Bo")]]
    assert relationships[0]["properties"] == {"since": 2}
    # an empty list keeps every property
    graph, _ = family({start(cond): result(START_COLUMNS, [["a", ["P"], {"name": "Ann", "age": 41}]]),
                       go('"a"', 1): result(GO_COLUMNS, [])})
    assert await graph.traverse_graph({"name": "Ann"}, [], [], 1) == (
        [{"id": "a", "labels": ["P"], "properties": {"name": "Ann", "age": 41}}],
        [],
    )


async def test_values_and_the_start_id_are_escaped(family):
    cond = (
        'properties(v0).s == "q\\"\\\\" AND properties(v0).n == 7 AND properties(v0).f == 0.5 AND '
        f"properties(v0).b == {bools(family.name, True)} AND properties(v0).z == NULL AND "
        'properties(v0).digits == "42"'
    )
    graph, pool = family(
        {start(cond): result(START_COLUMNS, [['x"\\y', ["T"], {}]]), go('"x\\"\\\\y"', 2): result(GO_COLUMNS, [])}
    )
    nodes, _ = await graph.traverse_graph(
        {"s": 'q"\\', "n": 7, "f": 0.5, "b": True, "z": None, "digits": "42"}, depth=2
    )
    assert nodes == [{"id": 'x"\\y', "labels": ["T"], "properties": {}}]


async def test_no_match_sends_one_statement(family):
    graph, pool = family({start("properties(v0).k == 1"): result(START_COLUMNS, [])})
    assert await graph.traverse_graph({"k": 1}) == ([], [])
    assert len(pool.statements()) == 1


@pytest.mark.parametrize("rejected_step", ["start", "go"])
async def test_a_rejected_statement_raises(family, rejected_step):
    cond = "properties(v0).k == 1"
    script = {start(cond): result(START_COLUMNS, [["a", [], {}]]), go('"a"'): rejected("SemanticError: no")}
    if rejected_step == "start":
        script = {start(cond): rejected("SemanticError: no")}
    graph, pool = family(script)
    with pytest.raises(RuntimeError, match="Nebula query failed: SemanticError: no"):
        await graph.traverse_graph({"k": 1})
    assert pool.releases() == len(pool.statements())


@pytest.mark.parametrize(
    "args,message",
    [
        (({}, None, None, 0), "node_properties cannot be empty"),
        ((None,), "node_properties cannot be empty"),
        (({"k": 1}, None, None, 0), "depth must be at least 1"),
        (({"k": 1}, None, None, -2), "depth must be at least 1"),
        (({"first-name": "A"},), "Invalid property key: 'first-name'"),
        (({"k": 1, "a.b": 1},), "Invalid property key: 'a.b'"),
        (({"k": float("nan")},), "NaN and infinity have no literal"),
    ],
)
async def test_refused_before_any_statement(family, args, message):
    graph, pool = family()
    with pytest.raises(ValueError, match=re.escape(message)):
        await graph.traverse_graph(*args)
    assert pool.calls == []


def test_rows_into_records(family):
    graph, _ = family()
    nodes, relationships = {}, {}
    graph._process_node({"node_id": "", "labels": ["T"]}, nodes)  # empty id: no vertex ...
    graph._process_relationship({"src": "a", "dst": "b", "rel_type": "E"}, relationships)  # ... an edge still
    graph._process_node({"node_id": 0}, nodes)
    graph._process_node({"node_id": "v"}, nodes)
    assert nodes == {"v": {"id": "v", "labels": [], "properties": {}}}
    assert relationships == {
        "a-[E@0]->b": {"id": "a-[E@0]->b", "type": "E", "start_node": "a", "end_node": "b", "properties": {}}
    }
    built = graph._build_graph_structures("s", {"id": "s", "labels": ["Old"], "properties": {}},
                                          [{"node_id": "s", "labels": ["New"], "src": "s", "dst": "s",
                                            "rel_type": "SELF", "rel_rank": 2}])
    assert built[0] == {"s": {"id": "s", "labels": ["Old"], "properties": {}}}
    assert list(built[1]) == ["s-[SELF@2]->s"]
    assert graph._extract_properties({"a": 1, "b": 2}, ["b", "x", "a", "b"]) == {"b": 2, "a": 1}
