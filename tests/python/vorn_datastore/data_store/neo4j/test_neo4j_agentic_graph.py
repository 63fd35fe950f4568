"""The Neo4j agentic searches on the project's Neo4j server: each search's
statement and parameters (a spy on `retrieve`) with its results, the direction
and position tables, the row conversions, and the autocomplete grammar."""

import re

import pytest

from vorn_core.schema.graph import Edge, Node
from vorn_datastore.core.capabilities.agentic_graph_capability import (
    BaseAgenticGraphCapability,
    RelationshipDirection as Dir,
    SearchPosition as Pos,
    Triplet,
)
from vorn_datastore.data_store.neo4j import Neo4jAgenticGraphCapability, Neo4jGraphCapability

MATCH_TEXT = ("WHERE any(prop IN ['id', 'name', 'title', 'description']\n"
              "          WHERE toLower(toString({v}[prop])) CONTAINS toLower($query))")
TRIPLET_RETURN = "RETURN src, {type: type(r), props: properties(r)} AS r, tgt"

FIXTURE = """
CREATE (ada:Person {id: 'ada', name: 'Ada Lovelace'}), (bob:Person {id: 'bob', name: 'Bob'}),
       (acme:Company {id: 'acme', name: 'Acme Corp', description: 'Makes widgets'}),
       (widget:Product {id: 'widget', title: 'Widget'}), (zero:Product {id: 0, name: 'Zero part'}),
       (ada)-[:WORKS_AT {since: 2020}]->(acme), (bob)-[:WORKS_AT]->(acme),
       (acme)-[:MAKES]->(widget), (widget)-[:`HAS-PART`]->(zero)
"""


class Spy:
    """Records what the searches send, then runs it through the capability's retrieve."""

    def __init__(self, retrieve):
        self.retrieve, self.sent = retrieve, []

    async def __call__(self, *args, **kwargs):
        self.sent.append((args, kwargs))
        return await self.retrieve(*args, **kwargs)

    @property
    def statements(self):
        return [args for args, _ in self.sent]


@pytest.fixture
async def graph(neo4j_driver):
    await neo4j_driver.execute_query(FIXTURE)
    return Neo4jGraphCapability(neo4j_driver)


@pytest.fixture
def spy(graph):
    return Spy(graph.retrieve)


@pytest.fixture
def agent(spy):
    return Neo4jAgenticGraphCapability(retrieve=spy)


def ids(items):
    return [(t.source.id, t.relationship.type, t.target.id) if isinstance(t, Triplet) else t.id for t in items]


def test_the_capability_has_one_agent_over_its_retrieve():
    import vorn_datastore.data_store.neo4j as package

    assert package.__all__ == ["Neo4jAgenticGraphCapability", "Neo4jDataStore", "Neo4jGraphCapability",
                               "Neo4jQueryComponents", "Neo4jQueryTranslator"]
    graph = Neo4jGraphCapability(driver=None)
    assert graph.agent is graph.agent and graph.agent is graph._agent
    assert isinstance(graph.agent, BaseAgenticGraphCapability)
    assert graph.agent._retrieve == graph.retrieve and graph.agent._retrieve.__self__ is graph
    assert Neo4jGraphCapability(driver=None).agent is not graph.agent


async def test_agent_runs_through_the_capability_retrieve_with_its_defaults(graph, monkeypatch):
    seen = []
    real = Neo4jGraphCapability.retrieve

    async def retrieve(self, *args, **kwargs):
        seen.append((args, kwargs))
        return await real(self, *args, **kwargs)

    monkeypatch.setattr(Neo4jGraphCapability, "retrieve", retrieve)
    made = Neo4jGraphCapability(graph.driver)
    assert ids(await made.agent.search_node("ada")) == ["ada"]
    assert len(seen) == 1 and len(seen[0][0]) == 2 and seen[0][1] == {}


SEARCHES = [
    ("node, no label",
     lambda a: a.search_node("ACME"),
     "MATCH (n)\n" + MATCH_TEXT.format(v="n") + "\nRETURN n\nLIMIT $limit", {"query": "ACME", "limit": 10},
     ["acme"]),
    ("node, empty label is none",
     lambda a: a.search_node("a", "", 2),
     "MATCH (n)\n" + MATCH_TEXT.format(v="n") + "\nRETURN n\nLIMIT $limit", {"query": "a", "limit": 2}, 2),
    ("node, label",
     lambda a: a.search_node("widget", node_label="Company"),
     "MATCH (n:Company)\n" + MATCH_TEXT.format(v="n") + "\nRETURN n\nLIMIT $limit",
     {"query": "widget", "limit": 10}, ["acme"]),
    ("neighbourhood by type",
     lambda a: a.get_neighborhood(relationship_type="MAKES"),
     "MATCH (src)-[r]-(tgt)\nWHERE type(r) = $relationship_type\n" + TRIPLET_RETURN + "\nLIMIT $limit",
     {"limit": 10, "relationship_type": "MAKES"}, {("acme", "MAKES", "widget"), ("widget", "MAKES", "acme")}),
    ("neighbourhood, all three",
     lambda a: a.get_neighborhood("Ada Lovelace", "WORKS_AT", "acme", 5),
     "MATCH (src)-[r]-(tgt)\nWHERE (src.id = $node_id OR src.name = $node_id) AND type(r) = $relationship_type AND "
     "(tgt.id = $target_node_id OR tgt.name = $target_node_id)\n" + TRIPLET_RETURN + "\nLIMIT $limit",
     {"limit": 5, "node_id": "Ada Lovelace", "relationship_type": "WORKS_AT", "target_node_id": "acme"},
     [("ada", "WORKS_AT", "acme")]),
    ("neighbourhood, empty node id is a constraint",
     lambda a: a.get_neighborhood(""),
     "MATCH (src)-[r]-(tgt)\nWHERE (src.id = $node_id OR src.name = $node_id)\n" + TRIPLET_RETURN + "\nLIMIT $limit",
     {"limit": 10, "node_id": ""}, []),
    ("target of relationship, any source",
     lambda a: a.search_target_of_rel("corp", "WORKS_AT"),
     "MATCH (src)-[r:WORKS_AT]->(tgt)\n" + MATCH_TEXT.format(v="tgt") + "\n\nRETURN tgt\nLIMIT $limit",
     {"query": "corp", "limit": 10}, ["acme", "acme"]),
    ("target of relationship, one source",
     lambda a: a.search_target_of_rel("corp", "WORKS_AT", "bob"),
     "MATCH (src)-[r:WORKS_AT]->(tgt)\n" + MATCH_TEXT.format(v="tgt") + "\nAND src.id = $source_node_id\n"
     "RETURN tgt\nLIMIT $limit", {"query": "corp", "limit": 10, "source_node_id": "bob"}, ["acme"]),
    ("constrained relationship, nothing given",
     lambda a: a.search_constrained("work", Pos.RELATIONSHIP),
     "MATCH (src)-[r]->(tgt) WHERE toLower(type(r)) CONTAINS toLower($query) " + TRIPLET_RETURN + " LIMIT $limit",
     {"query": "work", "limit": 10}, {("ada", "WORKS_AT", "acme"), ("bob", "WORKS_AT", "acme")}),
    ("constrained target",
     lambda a: a.search_constrained("acme", "target", source_node_id="ada", relationship_type="WORKS_AT"),
     "MATCH (src)-[r:WORKS_AT]->(tgt) WHERE src.id = $source_node_id AND any(prop IN ['id', 'name', 'title', "
     "'description'] WHERE toLower(toString(tgt[prop])) CONTAINS toLower($query)) RETURN tgt AS n LIMIT $limit",
     {"query": "acme", "limit": 10, "source_node_id": "ada"}, ["acme"]),
    ("constrained source",
     lambda a: a.search_constrained("o", Pos.SOURCE, target_node_id="acme", relationship_type=""),
     "MATCH (src)-[r]->(tgt) WHERE tgt.id = $target_node_id AND any(prop IN ['id', 'name', 'title', "
     "'description'] WHERE toLower(toString(src[prop])) CONTAINS toLower($query)) RETURN src AS n LIMIT $limit",
     {"query": "o", "limit": 10, "target_node_id": "acme"}, {"ada", "bob"}),
    ("autocomplete",
     lambda a: a.search_autocomplete("b", "(p:Person)-[:WORKS_AT]->(c:Company)", "p"),
     "MATCH (p:Person)-[:WORKS_AT]->(c:Company)\n" + MATCH_TEXT.format(v="p") + "\nRETURN p AS n\nLIMIT $limit",
     {"query": "b", "limit": 10}, ["bob"]),
]


@pytest.mark.parametrize("name, call, statement, params, expected", SEARCHES, ids=[row[0] for row in SEARCHES])
async def test_each_search_sends_its_statement_and_reads_the_engine(agent, spy, name, call, statement, params,
                                                                     expected):
    got = await call(agent)
    assert spy.sent == [((statement, params), {})]
    if isinstance(expected, int):
        assert len(got) == expected
    elif isinstance(expected, set):
        assert set(ids(got)) == expected
    else:
        assert ids(got) == expected


@pytest.mark.parametrize("direction, pattern, condition, expected", [
    (Dir.OUTGOING, "(src)-[r]->(tgt)", "(src.id = $node_id OR src.name = $node_id)", {("acme", "MAKES", "widget")}),
    ("incoming", "(src)-[r]->(tgt)", "(tgt.id = $node_id OR tgt.name = $node_id)",
     {("ada", "WORKS_AT", "acme"), ("bob", "WORKS_AT", "acme")}),
    (Dir.BOTH, "(src)-[r]-(tgt)",
     "(src.id = $node_id OR src.name = $node_id OR tgt.id = $node_id OR tgt.name = $node_id)",
     {("acme", "MAKES", "widget"), ("widget", "MAKES", "acme"), ("ada", "WORKS_AT", "acme"),
      ("acme", "WORKS_AT", "ada"), ("bob", "WORKS_AT", "acme"), ("acme", "WORKS_AT", "bob")}),
    ("sideways", "(src)-[r]-(tgt)",
     "(src.id = $node_id OR src.name = $node_id OR tgt.id = $node_id OR tgt.name = $node_id)", 6),
])
async def test_relationships_of_a_node_by_direction(agent, spy, direction, pattern, condition, expected):
    got = await agent.search_rel_of_node("", "Acme Corp", direction)
    statement = f"MATCH {pattern}\nWHERE ({condition}) AND toLower(type(r)) CONTAINS toLower($query)\n" \
                f"{TRIPLET_RETURN}\nLIMIT $limit"
    assert spy.sent == [((statement, {"node_id": "Acme Corp", "query": "", "limit": 10}), {})]
    assert (len(got) if isinstance(expected, int) else set(ids(got))) == expected


async def test_default_direction_is_both(agent, spy):
    await agent.search_rel_of_node("makes", "acme")
    assert spy.statements[0][0].startswith("MATCH (src)-[r]-(tgt)\n")


async def test_relationship_search_skips_unnameable_stored_types(agent, spy):
    got = await agent.search_relationship("")
    assert set(ids(got)) == {("ada", "WORKS_AT", "acme"), ("acme", "MAKES", "widget")} or \
        set(ids(got)) == {("bob", "WORKS_AT", "acme"), ("acme", "MAKES", "widget")}
    type_statement, *instances = spy.statements
    assert type_statement == ("MATCH ()-[r]-()\nWHERE toLower(type(r)) CONTAINS toLower($query)\n"
                              "RETURN DISTINCT type(r) AS rel_type\nLIMIT $limit", {"query": "", "limit": 10})
    assert sorted(instances) == [
        ("MATCH (src)-[r:MAKES]->(tgt)\n" + TRIPLET_RETURN + "\nLIMIT 1", {}),
        ("MATCH (src)-[r:WORKS_AT]->(tgt)\n" + TRIPLET_RETURN + "\nLIMIT 1", {}),
    ]
    works = next(t for t in got if t.relationship.type == "WORKS_AT")
    assert works.source.type == "" and works.source.metadata["id"] == works.source.id


async def test_relationship_search_with_a_label_and_no_match(agent, spy):
    got = await agent.search_relationship("make", node_label="Person")
    assert got == [] and spy.statements[1][0].startswith("MATCH (src:Person)-[r:MAKES]->(tgt)")
    spy.sent.clear()
    assert await agent.search_relationship("nothing-like-this") == [] and len(spy.sent) == 1


async def test_a_zero_identifier_is_kept(agent):
    [zero] = await agent.search_node("zero part")
    assert (zero.id, zero.metadata) == ("0", {"name": "Zero part"})


async def test_at_most_one_hundred_results(agent, neo4j_driver):
    await neo4j_driver.execute_query("UNWIND range(1, 120) AS i CREATE (:Many {id: 'many-' + toString(i)})")
    assert len(await agent.search_node("many-", limit=500)) == 100


@pytest.mark.parametrize("call, message", [
    (lambda a: a.get_neighborhood(), "At least one of node_id, relationship_type, or target_node_id must be provided."),
    (lambda a: a.search_node("x", "Bad Label"), "Invalid label: 'Bad Label'"),
    (lambda a: a.search_target_of_rel("x", "HAS-PART"), "Invalid relationship: 'HAS-PART'"),
    (lambda a: a.search_constrained("x", Pos.SOURCE, relationship_type="A B"), "Invalid relationship: 'A B'"),
])
async def test_refusals_send_nothing(call, message):
    sent = []
    agent = Neo4jAgenticGraphCapability(lambda *a: sent.append(a))
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        await call(agent)
    assert sent == []


@pytest.mark.parametrize("pattern, var, expected", [
    ("(p)", "p", {"ada", "bob", "acme", "widget", "0"}),
    ("(p:Person)", "p", {"ada", "bob"}),
    ("(c:Company)<-[:WORKS_AT]-(p)", "c", {"acme"}),
    ("(:Person)-[r:WORKS_AT]->(c)-[]-(x:Product)", "x", {"widget"}),
    ("( a ) -[ : MAKES ]-> ( b )", "b", {"widget"}),
])
async def test_autocomplete_accepts_the_pattern_grammar(agent, pattern, var, expected):
    assert set(ids(await agent.search_autocomplete("", pattern, var, 50))) == expected


@pytest.mark.parametrize("pattern, var", [
    ("(n) CALL db.labels() YIELD label AS n", "n"),
    ("(n) WITH n LOAD CSV FROM 'file:///etc/passwd' AS n", "n"),
    ("(n {name: 'Ada'})", "n"),
    ("(n) WHERE n.secret = 1", "n"),
    ("(n); MATCH (m) DETACH DELETE m", "n"),
    ("(n:A|B)", "n"),
    ("(n)-[*1..9]-(m)", "n"),
    ("(n) // comment", "n"),
    ("(n)\nMATCH (m)", "n"),
    ("(`n`)", "n"),
    ("", "n"),
    ("(n)", "m"),
    ("(n)-[r]->(m)", "r"),
    ("(n)", "n) RETURN 1 //"),
    ("(n)", "n.name"),
])
async def test_autocomplete_refuses_everything_else(pattern, var):
    sent = []
    agent = Neo4jAgenticGraphCapability(lambda *a: sent.append(a))
    with pytest.raises(ValueError, match=re.escape(repr(pattern) if var in ("n",) else repr(var))):
        await agent.search_autocomplete("x", pattern, var)
    assert sent == []


@pytest.mark.parametrize("raw, node", [
    (None, ("", "", {})),
    ({"id": "a", "name": "Ada", "x": 1}, ("a", "", {"name": "Ada", "x": 1})),
    ({"name": "Ada", "x": 1}, ("Ada", "", {"x": 1})),
    ({"id": "", "name": "Ada"}, ("Ada", "", {})),
    ({"id": None, "name": "Ada"}, ("Ada", "", {})),
    ({"id": 0, "name": "Zero"}, ("0", "", {"name": "Zero"})),
    ({"id": 7, "type": "T", "label": "L"}, ("7", "T", {})),
    ({"label": "L", "k": [1]}, ("", "L", {"k": [1]})),
    ([("id", "pairs")], ("pairs", "", {})),
])
def test_row_to_node(raw, node):
    copy = dict(raw) if isinstance(raw, dict) else raw
    got = Neo4jAgenticGraphCapability._row_to_node(raw)
    assert (got.id, got.type, got.metadata) == node
    assert raw == copy  # the row is never changed


@pytest.mark.parametrize("row, source, edge, target", [
    ({}, ("", "", {}), ("", "", "", {}), ("", "", {})),
    ({"src": {"id": "", "name": "n", "type": "T"}, "r": {"type": "R"}, "tgt": {"name": "b"}},
     ("", "T", {"id": "", "name": "n", "type": "T"}), ("R", "", "b", {}), ("b", "", {"name": "b"})),
    ({"src": {"id": 1}, "r": {"type": "R", "props": {"w": 2}}, "tgt": {"id": 2, "label": "L"}},
     ("1", "", {"id": 1}), ("R", "1", "2", {"w": 2}), ("2", "", {"id": 2, "label": "L"})),
])
def test_row_to_triplet(row, source, edge, target):
    got = Neo4jAgenticGraphCapability._row_to_triplet(row)
    assert (got.source.id, got.source.type, got.source.metadata) == source
    assert (got.relationship.type, got.relationship.source_id, got.relationship.target_id,
            got.relationship.metadata) == edge
    assert (got.target.id, got.target.type, got.target.metadata) == target
    assert isinstance(got.relationship, Edge) and isinstance(got.source, Node)
