"""A graph store: Neo4j. Nodes and relationships written as records, a
read-only Cypher query, a walk out from one node, then everything this
program wrote is deleted.

    NEO4J_URI=bolt://localhost:7687 NEO4J_USER=neo4j NEO4J_PASSWORD=... python examples/graph_store.py"""

import asyncio
import os
import uuid

from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store import Neo4jGraphDataStore

ROUTES = [("ulm", "vienna", 590), ("vienna", "budapest", 240), ("budapest", "belgrade", 380)]


async def main() -> None:
    label = f"City_{uuid.uuid4().hex[:8]}"  # this run's own label
    graph = Neo4jGraphDataStore(os.environ.get("NEO4J_URI", "bolt://localhost:7687"),
                                os.environ.get("NEO4J_USER", "neo4j"), os.environ.get("NEO4J_PASSWORD", ""))
    try:
        for city in {c for route in ROUTES for c in route[:2]}:
            await graph.upsert_node(node=Node(id=city, type=label, metadata={"name": city.title()}))
        for source, target, km in ROUTES:
            await graph.upsert_relationship(edge=Edge(type="DOWNSTREAM", source_id=source, target_id=target,
                                                      metadata={"km": km}))
        rows = await graph.query(f"MATCH (a:{label})-[r:DOWNSTREAM]->(b:{label}) "
                                 "RETURN a.name AS source, b.name AS target, r.km AS km ORDER BY km")
        for row in rows:
            print(f"{row['source']} -> {row['target']}: {row['km']} km")
        nodes, relationships = await graph.traverse_graph({"id": "ulm"}, depth=2)
        print("within two hops of Ulm:", sorted(n["properties"]["name"] for n in nodes),
              f"({len(relationships)} relationships)")
    finally:
        await graph.query(f"MATCH (n:{label}) DETACH DELETE n")
        await graph.close()


if __name__ == "__main__":
    asyncio.run(main())
