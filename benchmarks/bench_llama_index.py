"""The LlamaIndex graph-RAG store on Neo4j and its embedding adapter, each
against the same work done without them.

- Chunk cascade: `delete_by_chunk_id` against the same Cypher statements,
  in the same order, sent through the raw neo4j driver (the node deletions as
  the framework's `delete` words them): the synchronous driver, which the
  framework's store runs every statement on, and for reference the
  asynchronous one. Each round removes a
  fresh chunk written through the framework's own upserts: the chunk, three
  entities it alone mentions, one relationship of its own, and an entity it
  shares with a chunk that stays (re-attributed afterwards).
- Embeddings: the adapter's asynchronous hooks (one text, a list of 32 texts)
  and its synchronous hooks against the invoker called directly (the
  synchronous cases through `asyncio.run`, as the adapter does outside a loop).
  The framework wraps a subclass's overrides of its abstract hooks (here
  `_get_text_embedding`, `_get_query_embedding`, `_aget_query_embedding`) in
  its instrumentation spans; the one-text synchronous case shows that cost,
  the others are the adapter's own.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_llama_index.py [--quick]
"""

from __future__ import annotations

import asyncio
import itertools
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from engines.support import engine_info  # noqa: E402
from fake_invokers import FakeEMInvoker  # noqa: E402

import neo4j  # noqa: E402
from llama_index.core.graph_stores.types import ChunkNode, EntityNode, Relation  # noqa: E402

from vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import (  # noqa: E402
    LlamaIndexNeo4jGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter import (  # noqa: E402
    LlamaIndexEMInvokerAdapter,
)

CANDIDATES = """CALL {
    MATCH ({id: $chunk_id})--(c:Chunk) RETURN c
    UNION
    MATCH ({id: $chunk_id})-[:MENTIONS]->()--(c:Chunk) RETURN c
    UNION
    MATCH (c:Chunk)-[r]-() WHERE r.triplet_source_id = $chunk_id RETURN c
}
RETURN DISTINCT elementId(c) AS element_id"""
MENTIONED = """MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)
WHERE NOT EXISTS {
    MATCH (mentionedNode)-[r]->()
    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id
} AND NOT EXISTS {
    MATCH ()-[r]->(mentionedNode)
    WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id
}
RETURN mentionedNode.id AS id"""
DELETE_IDS = "MATCH (n) WHERE n.id IN $ids DETACH DELETE n"
RELATIONSHIPS = "MATCH ()-[r]->()\nWHERE r.triplet_source_id = $chunk_id\nDELETE r"
DELETE_NODE = "MATCH (e) WHERE e.`id` = $property_0 DETACH DELETE e"
PRUNE = "UNWIND $element_ids AS element_id\nMATCH (c:Chunk)\nWHERE elementId(c) = element_id AND NOT (c)--()\nDELETE c"
TAIL = ("    WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id\n"
        "    RETURN m.triplet_source_id AS new_id\n    ORDER BY m.triplet_source_id\n    LIMIT 1")

counter = itertools.count()


def write_round(store):
    """A fresh chunk with its contribution; returns its id."""
    n = next(counter)
    chunk = f"bench-c{n}"
    store.upsert_nodes([
        ChunkNode(text=f"text {n}", id_=chunk, properties={"document_id": f"bench-d{n}"}),
        *[EntityNode(name=f"bench-e{n}-{i}", label="THING", properties={"triplet_source_id": chunk})
          for i in range(3)],
        EntityNode(name=f"bench-shared{n}", label="THING", properties={"triplet_source_id": chunk}),
    ])
    store.upsert_relations([
        Relation(label="RELATED", source_id=f"bench-e{n}-0", target_id=f"bench-e{n}-1",
                 properties={"triplet_source_id": chunk}),
        Relation(label="MENTIONS", source_id="bench-keep", target_id=f"bench-shared{n}"),
        Relation(label="NEAR", source_id=f"bench-shared{n}", target_id="bench-anchor",
                 properties={"triplet_source_id": "bench-keep"}),
    ])
    return chunk


def raw_cascade(driver, store, chunk_id):
    def rows(text, **params):
        records, _, _ = driver.execute_query(text, params, database_=store._database)
        return [record.data() for record in records]

    candidates = [row["element_id"] for row in rows(CANDIDATES, chunk_id=chunk_id)]
    ids = [row["id"] for row in rows(MENTIONED, chunk_id=chunk_id) if "id" in row]
    if ids:
        rows(DELETE_IDS, ids=ids)
    rows(RELATIONSHIPS, chunk_id=chunk_id)
    rows(DELETE_NODE, property_0=chunk_id)
    rows(PRUNE, element_ids=candidates)
    rows(store._generate_query("n", "(n)", "    MATCH (n)-[*1..2]-(m)\n" + TAIL), chunk_id=chunk_id)
    rows(store._generate_query("r", "()-[r]-()", "    MATCH ()-[r]-(m)\n" + TAIL), chunk_id=chunk_id)


async def raw_cascade_async(driver, store, chunk_id):
    async def rows(text, **params):
        records, _, _ = await driver.execute_query(text, params, database_=store._database)
        return [record.data() for record in records]

    candidates = [row["element_id"] for row in await rows(CANDIDATES, chunk_id=chunk_id)]
    ids = [row["id"] for row in await rows(MENTIONED, chunk_id=chunk_id) if "id" in row]
    if ids:
        await rows(DELETE_IDS, ids=ids)
    await rows(RELATIONSHIPS, chunk_id=chunk_id)
    await rows(DELETE_NODE, property_0=chunk_id)
    await rows(PRUNE, element_ids=candidates)
    await rows(store._generate_query("n", "(n)", "    MATCH (n)-[*1..2]-(m)\n" + TAIL), chunk_id=chunk_id)
    await rows(store._generate_query("r", "()-[r]-()", "    MATCH ()-[r]-(m)\n" + TAIL), chunk_id=chunk_id)


def main():
    bench = Bench("LlamaIndex graph-RAG store on Neo4j and its embedding adapter, against the same work without them",
                  libraries=["llama-index-core", "llama-index-graph-stores-neo4j", "neo4j"], rounds=7)
    info = engine_info("neo4j")
    loop = asyncio.new_event_loop()
    store = LlamaIndexNeo4jGraphRAGDataStore(url=info["uri"], username=info["user"], password=info["password"])
    driver = neo4j.GraphDatabase.driver(info["uri"], auth=(info["user"], info["password"]))
    async_driver = neo4j.AsyncGraphDatabase.driver(info["uri"], auth=(info["user"], info["password"]))
    store.upsert_nodes([ChunkNode(text="kept", id_="bench-keep"),
                        EntityNode(name="bench-anchor", label="THING", properties={"triplet_source_id": "bench-keep"})])
    invoker = FakeEMInvoker(16)
    adapter = LlamaIndexEMInvokerAdapter(invoker)
    texts = [f"text number {i}" for i in range(32)]

    def run(make):
        return lambda arg=None: loop.run_until_complete(make(arg))

    try:
        cases = [
            bench.compare("chunk cascade", {
                "store": run(store.delete_by_chunk_id),
                "raw driver": lambda chunk: raw_cascade(driver, store, chunk),
                "raw, store driver": lambda chunk: raw_cascade(store._driver, store, chunk),
                "raw async driver": run(lambda chunk: raw_cascade_async(async_driver, store, chunk)),
            }, fresh=lambda: write_round(store), number=5),
            bench.compare("embed one text (async)", {
                "adapter": run(lambda _: adapter._aget_text_embedding("one text")),
                "invoker": run(lambda _: invoker.invoke("one text")),
            }),
            bench.compare("embed 32 texts (async)", {
                "adapter": run(lambda _: adapter._aget_text_embeddings(texts)),
                "invoker": run(lambda _: invoker.invoke(texts)),
            }),
            bench.compare("embed 32 texts (sync, no loop)", {
                "adapter": lambda: adapter._get_text_embeddings(texts),
                "invoker": lambda: asyncio.run(invoker.invoke(texts)),
            }),
            bench.compare("embed one text (sync, no loop; framework span)", {
                "adapter": lambda: adapter._get_text_embedding("one text"),
                "invoker": lambda: asyncio.run(invoker.invoke("one text")),
            }),
        ]
        bench.table(cases[:1], baseline="store")
        bench.table(cases[1:], baseline="adapter")
        bench.target("chunk cascade: raw driver / store", cases[0].ratio("raw driver", "store"), at_least=1 / 1.2)
        for case in cases[1:-1]:  # the last includes the framework's instrumentation of its hook
            bench.target(f"{case.name}: invoker / adapter", case.ratio("invoker", "adapter"), at_least=1 / 1.2)
    finally:
        store.structured_query("MATCH (n) WHERE n.id STARTS WITH 'bench-' DETACH DELETE n")
        driver.close()
        loop.run_until_complete(async_driver.close())
        store.close()
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
