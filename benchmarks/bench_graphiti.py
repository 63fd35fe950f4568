"""The Graphiti graph-RAG store on Neo4j against the engine's own calls, with
the same fake invokers (empty extractions, 16-dimensional vectors).

- Insert of 50 chunks: the public `insert` against the engine's
  `add_episode` for each chunk, gathered, followed by the same statement
  recording the chunk and document ids, one per episode, through the engine's
  Neo4j client.
- Deletion of one chunk: `delete_by_chunk_id` against the same lookup
  statement and the engine's `remove_episode`.
- Deletion of a document of 10 chunks: `delete_by_document_id` against the
  same lookup statement and the engine's `remove_episode` calls, gathered.

Run: GRAPHITI_TELEMETRY_ENABLED=false PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_graphiti.py [--quick]
"""

from __future__ import annotations

import asyncio
import itertools
import os
import pathlib
import sys
from datetime import datetime, timezone

os.environ.setdefault("GRAPHITI_TELEMETRY_ENABLED", "false")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from engines.support import engine_info  # noqa: E402
from fake_invokers import FakeEMInvoker, FakeLMInvoker  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store import (  # noqa: E402
    GraphitiNeo4jGraphRAGDataStore,
)

GROUP = "bench-graphiti"
INSERTED = 50
DOCUMENT = 10
SET_IDS = "MATCH (e:Episodic {uuid: $uuid}) SET e.custom_chunk_id = $chunk_id, e.custom_document_id = $doc_id"
BY_CHUNK = "MATCH (e:Episodic {custom_chunk_id: $chunk_id}) RETURN e.uuid AS uuid"
BY_DOCUMENT = "MATCH (e:Episodic {custom_document_id: $doc_id}) RETURN e.uuid AS uuid"

counter = itertools.count()


def chunks(count, document=None):
    n = next(counter)
    doc = document or f"doc{n}"
    return [Chunk(id=f"c{n}-{i}", content=f"Episode {i} of round {n}.", metadata={"document_id": doc})
            for i in range(count)]


async def rows(graphiti, statement, **params):
    async with graphiti.driver.client.session(database=graphiti.driver._database) as session:
        result = await session.run(statement, params)
        return await result.data()


async def raw_insert(graphiti, batch):
    when = datetime.now(timezone.utc)
    results = await asyncio.gather(*(
        graphiti.add_episode(name=f"{c.metadata['document_id']}_{c.id}", episode_body=c.content,
                             source_description=f"Document: {c.metadata['document_id']}", reference_time=when,
                             group_id=GROUP) for c in batch))
    for c, result in zip(batch, results):
        await rows(graphiti, SET_IDS, uuid=result.episode.uuid, chunk_id=c.id, doc_id=c.metadata["document_id"])


async def raw_delete_chunk(graphiti, chunk_id):
    for row in await rows(graphiti, BY_CHUNK, chunk_id=chunk_id):
        await graphiti.remove_episode(row["uuid"])


async def raw_delete_document(graphiti, document_id):
    found = await rows(graphiti, BY_DOCUMENT, doc_id=document_id)
    outcomes = await asyncio.gather(*(graphiti.remove_episode(r["uuid"]) for r in found), return_exceptions=True)
    errors = [o for o in outcomes if isinstance(o, Exception)]
    if errors:
        raise RuntimeError(f"Failed to remove {len(errors)} episode(s)") from errors[0]


def main():
    bench = Bench("Graphiti graph-RAG store on Neo4j against the engine's own calls",
                  libraries=["graphiti-core", "neo4j"], rounds=7)
    info = engine_info("neo4j")
    loop = asyncio.new_event_loop()

    async def make():
        store = GraphitiNeo4jGraphRAGDataStore(info["uri"], info["user"], info["password"],
                                               lm_invoker=FakeLMInvoker(), em_invoker=FakeEMInvoker(16),
                                               index_name=GROUP)
        await store._graphiti.build_indices_and_constraints()
        await store.create_required_indexes()
        return store

    store = loop.run_until_complete(make())
    graphiti = store._graphiti

    def run(coro_fn):
        return lambda arg=None: loop.run_until_complete(coro_fn(arg))

    def fresh_chunk():
        batch = chunks(1)
        loop.run_until_complete(store.insert(batch))
        return batch[0].id

    def fresh_document():
        batch = chunks(DOCUMENT)
        loop.run_until_complete(store.insert(batch))
        return batch[0].metadata["document_id"]

    try:
        cases = [
            bench.compare(f"insert of {INSERTED} chunks",
                          {"store": run(lambda _: store.insert(chunks(INSERTED))),
                           "engine calls": run(lambda _: raw_insert(graphiti, chunks(INSERTED)))}, number=1),
            bench.compare("delete by chunk id", {"store": run(store.delete_by_chunk_id),
                                                 "engine calls": run(lambda c: raw_delete_chunk(graphiti, c))},
                          fresh=fresh_chunk, number=1),
            bench.compare(f"delete by document id ({DOCUMENT} episodes)",
                          {"store": run(store.delete_by_document_id),
                           "engine calls": run(lambda d: raw_delete_document(graphiti, d))},
                          fresh=fresh_document, number=1),
        ]
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: engine calls / store", case.ratio("engine calls", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(graphiti.driver.client.execute_query("MATCH (n) WHERE n.group_id = $g DETACH DELETE n",
                                                                     g=GROUP))
        loop.run_until_complete(graphiti.close())
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
