"""The Neo4j graph capability against the raw `neo4j` driver running the
same statements.

- 2,000 node upserts: the public `upsert_node` with a `Node` record, all
  awaited together (one session and one managed write transaction each),
  against the same MERGE statements through `session.execute_write`, one
  session each, rebuilt into the same records in Python.
- 2,000 relationship upserts: `upsert_relationship` with an `Edge`, the
  same way, against the same MATCH/MERGE statements.
- Depth-2 traversal from 50 start nodes: one `traverse_graph` against the
  same statement in a read session with an explicit 60-second transaction
  and the same de-duplication written in Python.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_neo4j.py [--quick]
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
from vorn_datastore.data_store.neo4j import Neo4jDataStore, Neo4jGraphCapability  # noqa: E402

COUNT = 2000
STARTS = 50
NODE = "MERGE (n:BenchNode {id: $identifier_value}) SET n += $properties RETURN n"
EDGE = ("MATCH (a {id: $node_source_value}) MATCH (b {id: $node_target_value}) MERGE (a)-[r:LINK]->(b) "
        "SET r += $properties RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id")


def nodes():
    return [Node(id=f"n{i}", type="BenchNode", metadata={"grp": i % (COUNT // STARTS), "w": i}) for i in range(COUNT)]


def edges():
    return [Edge(type="LINK", source_id=f"n{i}", target_id=f"n{(i * 7 + 1) % COUNT}", metadata={"w": i})
            for i in range(COUNT)]


async def raw_rows(driver, statement, params, write=True, timeout=None):
    async def work(tx):
        result = await tx.run(statement, params)
        return [record.data() async for record in result]

    async with driver.session(database="neo4j", **({} if write else {"default_access_mode": neo4j.READ_ACCESS})) as s:
        if timeout is None:
            return await s.execute_write(work)
        async with await s.begin_transaction(timeout=timeout) as tx:
            return await work(tx)


async def raw_node(driver, node):
    rows = await raw_rows(driver, NODE, {"identifier_value": node.id, "properties": dict(node.metadata)})
    stored = rows[0].get("n") or {}
    return Node(id=stored.get("id", node.id), type=node.type, metadata={k: v for k, v in stored.items() if k != "id"})


async def raw_edge(driver, edge):
    rows = await raw_rows(driver, EDGE, {"node_source_value": edge.source_id, "node_target_value": edge.target_id,
                                         "properties": dict(edge.metadata)})
    if not rows:
        return None
    row = rows[0]
    return Edge(type=row.get("rel_type") or edge.type, source_id=row.get("src_id") or edge.source_id,
                target_id=row.get("tgt_id") or edge.target_id, metadata=dict(row.get("rel_props") or {}))


async def raw_traverse(driver, statement, params):
    rows = (await raw_rows(driver, statement, params, write=False, timeout=60))[:100]
    found_nodes, found_rels, seen_nodes, seen_rels = [], [], set(), set()
    for row in rows:
        for item in [row["startNode"], *row.get("nodes", [])]:
            if item["id"] not in seen_nodes:
                seen_nodes.add(item["id"])
                found_nodes.append(item)
        for item in row.get("relationships", []):
            if item["id"] not in seen_rels:
                seen_rels.add(item["id"])
                found_rels.append(item)
    return found_nodes, found_rels


def main():
    bench = Bench("Neo4j graph capability against the raw neo4j driver", libraries=["neo4j"])
    info = engine_info("neo4j")
    loop = asyncio.new_event_loop()
    # the server's notifications (deprecated functions of the statements) are not logged in either variant
    store = Neo4jDataStore(info["uri"], info["user"], info["password"], notifications_min_severity="OFF").with_graph()
    graph = store.graph
    driver = store.driver
    batch_nodes, batch_edges = nodes(), edges()

    async def store_nodes():
        await asyncio.gather(*(graph.upsert_node(node=n) for n in batch_nodes))

    async def raw_nodes():
        await asyncio.gather(*(raw_node(driver, n) for n in batch_nodes))

    async def store_edges():
        await asyncio.gather(*(graph.upsert_relationship(edge=e) for e in batch_edges))

    async def raw_edges():
        await asyncio.gather(*(raw_edge(driver, e) for e in batch_edges))

    where, params = Neo4jGraphCapability._build_where_clause_and_params({"grp": 0})
    node_sel, start_sel, rel_sel = Neo4jGraphCapability._build_properties_selection(None, None)
    statement = Neo4jGraphCapability._build_traverse_cypher_query(where, start_sel, node_sel, rel_sel, 2)

    async def store_traverse():
        return await graph.traverse_graph({"grp": 0}, depth=2)

    async def raw_traverse_():
        return await raw_traverse(driver, statement, params)

    def run(make):
        return lambda: loop.run_until_complete(make())

    try:
        loop.run_until_complete(driver.execute_query("MATCH (n:BenchNode) DETACH DELETE n"))
        loop.run_until_complete(driver.execute_query("CREATE INDEX bench_node_id IF NOT EXISTS FOR (n:BenchNode) ON (n.id)"))
        loop.run_until_complete(store_nodes())
        loop.run_until_complete(store_edges())
        ours, theirs = loop.run_until_complete(store_traverse()), loop.run_until_complete(raw_traverse_())
        assert len(ours[0]) > STARTS and ours == theirs
        cases = [
            bench.compare(f"{COUNT:,} node upserts (gathered)", {"store": run(store_nodes), "raw neo4j": run(raw_nodes)}),
            bench.compare(f"{COUNT:,} relationship upserts (gathered)",
                          {"store": run(store_edges), "raw neo4j": run(raw_edges)}),
            bench.compare(f"depth-2 traversal from {STARTS} start nodes",
                          {"store": run(store_traverse), "raw neo4j": run(raw_traverse_)}),
        ]
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: raw / store", case.ratio("raw neo4j", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(driver.execute_query("MATCH (n:BenchNode) DETACH DELETE n"))
        loop.run_until_complete(driver.execute_query("DROP INDEX bench_node_id IF EXISTS"))
        loop.run_until_complete(store.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
