"""The Neo4j agentic searches and the Neo4j graph data store against the raw
`neo4j` driver running the same statements.

- `search_node`: 50 searches gathered through the capability's agent (read
  session, an explicit 60-second transaction, 100-row cap) against the same
  statement the same way with the driver, rows turned into the same `Node`
  records in Python.
- `search_relationship`: 20 searches gathered: the type statement, then one
  instance statement per type found, one after another; the raw variant
  does the same and builds the same triplets.
- `traverse_graph` of `Neo4jGraphDataStore`: depth-2 traversal from 50 start
  nodes, 20 gathered, each an auto-commit statement in a fresh session,
  against `session.run` with the same statement and the same folding in
  Python.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_neo4j_graph_tools.py [--quick]
"""

from __future__ import annotations

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from engines.support import engine_info  # noqa: E402

import neo4j  # noqa: E402

from vorn_core.schema.graph import Edge, Node  # noqa: E402
from vorn_datastore.core.capabilities.agentic_graph_capability import Triplet  # noqa: E402
from vorn_datastore.data_store.neo4j import Neo4jDataStore  # noqa: E402
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore  # noqa: E402

NODES = 600
TYPES = ["WORKS_AT", "MAKES", "KNOWS", "OWNS", "SUPPLIES", "BUYS", "LIKES", "VISITS"]
SEARCHES = 50
REL_SEARCHES = 20
TRAVERSALS = 20
SETUP = """
UNWIND range(0, $count - 1) AS i
CREATE (:BenchTool {id: 'n' + toString(i), name: 'Name ' + toString(i), grp: i % 12})
"""
TRIPLET_RETURN = "RETURN src, {type: type(r), props: properties(r)} AS r, tgt"
NODE_SEARCH = ("MATCH (n:BenchTool)\nWHERE any(prop IN ['id', 'name', 'title', 'description']\n"
               "          WHERE toLower(toString(n[prop])) CONTAINS toLower($query))\nRETURN n\nLIMIT $limit")
TYPE_SEARCH = ("MATCH ()-[r]-()\nWHERE toLower(type(r)) CONTAINS toLower($query)\n"
               "RETURN DISTINCT type(r) AS rel_type\nLIMIT $limit")


async def read_rows(driver, statement, params):
    async def work(tx):
        result = await tx.run(statement, params)
        return [record.data() async for record in result]

    async with driver.session(database="neo4j", default_access_mode=neo4j.READ_ACCESS) as session:
        async with await session.begin_transaction(timeout=60) as tx:
            return (await work(tx))[:100]


def to_node(raw):
    props = dict(raw or {})
    ident = props.pop("id", None)
    if ident is None or ident == "":
        ident = props.pop("name", None)
        if ident is None or ident == "":
            ident = ""
    label = props.pop("label", "")
    kind = props.pop("type", label)
    return Node(id=str(ident), type=str(kind), metadata=props)


def to_triplet(row):
    src, tgt, rel = dict(row.get("src") or {}), dict(row.get("tgt") or {}), row.get("r") or {}
    sid = src["id"] if "id" in src else src.get("name", "")
    tid = tgt["id"] if "id" in tgt else tgt.get("name", "")
    return Triplet(
        source=Node(id=str(sid), type=str(src.get("type", "")), metadata=src),
        relationship=Edge(type=str(rel.get("type", "")), source_id=str(sid), target_id=str(tid),
                          metadata=rel.get("props") or {}),
        target=Node(id=str(tid), type=str(tgt.get("type", "")), metadata=tgt))


async def raw_search_node(driver, query):
    rows = await read_rows(driver, NODE_SEARCH, {"query": query, "limit": 10})
    return [to_node(row["n"]) for row in rows if row.get("n") is not None]


async def raw_search_relationship(driver, query):
    out = []
    for row in await read_rows(driver, TYPE_SEARCH, {"query": query, "limit": 10}):
        rel_type = row.get("rel_type")
        if not rel_type:
            continue
        rows = await read_rows(driver, f"MATCH (src)-[r:{rel_type}]->(tgt)\n{TRIPLET_RETURN}\nLIMIT 1", {})
        if rows:
            out.append(to_triplet(rows[0]))
    return out


async def raw_traverse(driver, statement, params):
    async with driver.session() as session:
        result = await session.run(statement, params)
        rows = await result.data()
    if not rows:
        return [], []
    found_nodes, found_rels, seen_nodes, seen_rels = [], [], set(), set()
    for row in rows:
        start = row.get("startNode")
        for item in ([start] if start else []) + list(row.get("nodes") or []):
            if item["id"] not in seen_nodes:
                seen_nodes.add(item["id"])
                found_nodes.append(item)
        for item in row.get("relationships") or []:
            if item["id"] not in seen_rels:
                seen_rels.add(item["id"])
                found_rels.append(item)
    return found_nodes, found_rels


def main():
    bench = Bench("Neo4j agentic searches and graph data store against the raw neo4j driver", libraries=["neo4j"])
    info = engine_info("neo4j")
    loop = asyncio.new_event_loop()
    quiet = {"notifications_min_severity": "OFF"}
    data_store = Neo4jDataStore(info["uri"], info["user"], info["password"], **quiet).with_graph()
    agent = data_store.graph.agent
    graph_store = Neo4jGraphDataStore(info["uri"], info["user"], info["password"], **quiet)
    driver = data_store.driver
    queries = [f"name {i}" for i in range(SEARCHES)]
    rel_queries = ["s", "o", "e", "a"] * (REL_SEARCHES // 4)

    where, params = graph_store._build_where_clause_and_params({"grp": 0})
    node_sel, start_sel, rel_sel = graph_store._build_properties_selection(None, None)
    statement = graph_store._build_cypher_query(where, start_sel, node_sel, rel_sel, 2)

    async def ours_nodes():
        return await asyncio.gather(*(agent.search_node(q, "BenchTool") for q in queries))

    async def raw_nodes():
        return await asyncio.gather(*(raw_search_node(driver, q) for q in queries))

    async def ours_rels():
        return await asyncio.gather(*(agent.search_relationship(q) for q in rel_queries))

    async def raw_rels():
        return await asyncio.gather(*(raw_search_relationship(driver, q) for q in rel_queries))

    async def ours_traverse():
        return await asyncio.gather(*(graph_store.traverse_graph({"grp": 0}, depth=2) for _ in range(TRAVERSALS)))

    async def raw_traverse_():
        return await asyncio.gather(*(raw_traverse(graph_store.driver, statement, params) for _ in range(TRAVERSALS)))

    def run(make):
        return lambda: loop.run_until_complete(make())

    async def setup():
        await driver.execute_query("MATCH (n:BenchTool) DETACH DELETE n")
        await driver.execute_query("CREATE INDEX bench_tool_id IF NOT EXISTS FOR (n:BenchTool) ON (n.id)")
        await driver.execute_query(SETUP, {"count": NODES})
        for i, rel_type in enumerate(TYPES):
            await driver.execute_query(
                f"UNWIND range({i}, $count - 1, {len(TYPES)}) AS i "
                "MATCH (a:BenchTool {id: 'n' + toString(i)}), (b:BenchTool {id: 'n' + toString((i * 7 + 1) % $count)}) "
                f"CREATE (a)-[:{rel_type} {{w: i}}]->(b)", {"count": NODES})

    try:
        loop.run_until_complete(setup())
        assert loop.run_until_complete(ours_nodes()) == loop.run_until_complete(raw_nodes())
        ours_r, raw_r = loop.run_until_complete(ours_rels()), loop.run_until_complete(raw_rels())
        assert [[t.relationship.type for t in r] for r in ours_r] == [[t.relationship.type for t in r] for r in raw_r]
        ours_t, raw_t = loop.run_until_complete(ours_traverse()), loop.run_until_complete(raw_traverse_())
        assert ours_t == raw_t and len(ours_t[0][0]) > 12
        cases = [
            bench.compare(f"search_node, {SEARCHES} gathered", {"store": run(ours_nodes), "raw neo4j": run(raw_nodes)}),
            bench.compare(f"search_relationship, {REL_SEARCHES} gathered",
                          {"store": run(ours_rels), "raw neo4j": run(raw_rels)}),
            bench.compare(f"graph store traverse_graph depth 2, {TRAVERSALS} gathered",
                          {"store": run(ours_traverse), "raw neo4j": run(raw_traverse_)}),
        ]
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw neo4j", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(driver.execute_query("MATCH (n:BenchTool) DETACH DELETE n"))
        loop.run_until_complete(driver.execute_query("DROP INDEX bench_tool_id IF EXISTS"))
        loop.run_until_complete(graph_store.close())
        loop.run_until_complete(data_store.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
