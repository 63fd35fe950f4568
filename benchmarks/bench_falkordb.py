"""The FalkorDB graph capability against the raw `falkordb` client running the
same statements.

- 2,000 node upserts: the public `upsert_node` with a `Node` record, all
  awaited together over the store's pool, against the same MERGE statement
  and parameters sent through the client's graph handle, with the record
  rebuilt from the returned node in Python.
- Depth-3 traversal over 5,000 relationships: one `traverse_graph` against
  the same statement through the client's `query`, its rows turned into
  dictionaries and folded (first row wins) in plain Python.
- Folding alone: the capability's native fold against the same fold in
  plain Python, over the traversal's rows.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_falkordb.py [--quick]
"""

from __future__ import annotations

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from engines.support import engine_info  # noqa: E402

from vorn_core.schema.graph import Node  # noqa: E402
from vorn_datastore.data_store.falkordb import FalkorDBDataStore, FalkorDBGraphCapability as Cap  # noqa: E402

COUNT = 2000
NODES = 1000
RELATIONSHIPS = 5000
NODE = "MERGE (n:BenchNode {id: $id}) SET n.grp = $p_grp, n.w = $p_w RETURN n"


def nodes():
    return [Node(id=f"n{i}", type="BenchNode", metadata={"grp": i % 40, "w": i}) for i in range(COUNT)]


async def raw_node(graph, node):
    result = await graph.query(NODE, params={"id": node.id, "p_grp": node.metadata["grp"], "p_w": node.metadata["w"]})
    stored = result.result_set[0][0]
    props = stored.properties
    return Node(id=props.get("id", node.id), type=stored.labels[0] if stored.labels else node.type,
                metadata={k: v for k, v in props.items() if k != "id"})


def python_fold(rows):
    found_nodes, found_rels = {}, {}
    for row in rows:
        node_id = row.get("node_id")
        if node_id is not None and node_id not in found_nodes:
            found_nodes[node_id] = {"id": node_id, "labels": row.get("labels", []),
                                    "properties": row.get("node_props", {})}
        rel_id = row.get("rel_id")
        if rel_id is not None and rel_id not in found_rels:
            found_rels[rel_id] = {"id": rel_id, "type": row.get("rel_type"), "start_node": row.get("start_node"),
                                  "end_node": row.get("end_node"), "properties": row.get("rel_props", {})}
    return list(found_nodes.values()), list(found_rels.values())


async def raw_traverse(graph, statement, params):
    result = await graph.query(statement, params=params)
    names = [entry[1] for entry in result.header]
    rows = [dict(zip(names, row)) for row in result.result_set]
    return python_fold(rows) if rows else ([], [])


def main():
    bench = Bench("FalkorDB graph capability against the raw falkordb client", libraries=["falkordb", "redis"])
    info = engine_info("falkordb")
    loop = asyncio.new_event_loop()
    store = FalkorDBDataStore(info["host"], info["port"], "bench_falkordb", password=info["password"]).with_graph()
    graph, handle = store.graph, store._graph
    batch = nodes()

    async def store_nodes():
        await asyncio.gather(*(graph.upsert_node(node=n) for n in batch))

    async def raw_nodes():
        await asyncio.gather(*(raw_node(handle, n) for n in batch))

    start = {"k": 0}
    where, params = Cap._build_where_clause_and_params(start)
    node_sel, rel_sel = Cap._build_properties_selection(None, None)
    statement = Cap._build_traverse_cypher_query(where, node_sel, rel_sel, 3)

    async def store_traverse():
        return await graph.traverse_graph(start, depth=3)

    async def raw_traverse_():
        return await raw_traverse(handle, statement, params)

    def run(make):
        return lambda: loop.run_until_complete(make())

    try:
        loop.run_until_complete(handle.query("MATCH (n) DETACH DELETE n"))
        loop.run_until_complete(handle.query("CREATE INDEX FOR (n:BenchNode) ON (n.id)"))
        loop.run_until_complete(store_nodes())
        assert loop.run_until_complete(graph.upsert_node(node=batch[5])) == loop.run_until_complete(raw_node(handle, batch[5]))
        # the walk's graph: 1,000 nodes and 5,000 relationships (a ring and four chords per node)
        loop.run_until_complete(handle.query(
            "UNWIND range(0, $n - 1) AS i CREATE (:Walk {k: i})", params={"n": NODES}))
        loop.run_until_complete(handle.query("CREATE INDEX FOR (n:Walk) ON (n.k)"))
        loop.run_until_complete(handle.query(
            "UNWIND range(0, $m - 1) AS j MATCH (a:Walk {k: j % $n}), (b:Walk {k: (j * 7 + 1 + j / $n) % $n}) "
            "CREATE (a)-[:LINK {w: j}]->(b)", params={"n": NODES, "m": RELATIONSHIPS}))
        ours, theirs = loop.run_until_complete(store_traverse()), loop.run_until_complete(raw_traverse_())
        assert ours == theirs and len(ours[1]) > 100
        rows = loop.run_until_complete(graph.query(statement, params))
        print(f"traversal: {len(rows):,} rows, {len(ours[0]):,} nodes, {len(ours[1]):,} relationships")
        cases = [
            bench.compare(f"{COUNT:,} node upserts (gathered)", {"store": run(store_nodes), "raw falkordb": run(raw_nodes)}),
            bench.compare(f"depth-3 traversal over {RELATIONSHIPS:,} relationships",
                          {"store": run(store_traverse), "raw falkordb": run(raw_traverse_)}),
            bench.compare(f"folding {len(rows):,} rows",
                          {"native": lambda: Cap._process_and_deduplicate_results(rows),
                           "plain Python": lambda: python_fold(rows)}),
        ]
        bench.table(cases[:2], baseline="store")
        bench.table(cases[2:], baseline="native")
        for case in cases[:2]:
            bench.target(f"{case.name}: raw / store", case.ratio("raw falkordb", "store"), at_least=1 / 1.2)
        bench.target(f"{cases[2].name}: Python / native", cases[2].ratio("plain Python", "native"), at_least=1.0)
    finally:
        loop.run_until_complete(handle.delete())
        loop.run_until_complete(store.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
