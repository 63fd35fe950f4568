"""The LightRAG graph-RAG store on PostgreSQL (postgres-age engine) against the
framework's own calls, on the same framework object with the same fakes
(empty extractions, 8-dimensional vectors, a character tokenizer).

- Insert of 100 chunks: the public `insert` against the framework's `ainsert`
  with the same texts and ids.
- Deletion of 100 chunks: `delete_by_chunk_id` for each chunk, one after
  another, against the framework's `adelete_by_doc_id` for each (its result
  checked the same way: deleted or not found).

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_light_rag.py [--quick]
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "vorn_datastore"
                       / "graph_data_store"))

from harness import Bench  # noqa: E402

from engines.fixtures_postgres_age import SETUP  # noqa: E402
from engines.support import engine_info  # noqa: E402
from light_rag_support import EmptyExtractionLM, em_invoker, tokenizer  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import LightRAGPostgresDataStore  # noqa: E402

COUNT = 100
DATABASE = "vorn_bench_light_rag"
counter = itertools.count()


def chunks():
    n = next(counter)
    return [Chunk(id=f"r{n}-c{i}", content=f"Note {i} of round {n}: Ada met Ben at the {i}th stop.")
            for i in range(COUNT)]


async def make_database(info):
    import asyncpg

    admin = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                  password=info["password"], database=info["database"])
    await admin.execute(f'DROP DATABASE IF EXISTS "{DATABASE}" WITH (FORCE)')
    await admin.execute(f'CREATE DATABASE "{DATABASE}"')
    conn = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                 password=info["password"], database=DATABASE)
    for statement in SETUP:
        await conn.execute(statement.format(name=DATABASE))
    await conn.close()
    return admin


async def raw_delete(instance, ids):
    for chunk_id in ids:
        result = await instance.adelete_by_doc_id(chunk_id)
        if result.status not in ("success", "not_found"):
            raise RuntimeError(result.status)


async def store_delete(store, ids):
    for chunk_id in ids:
        await store.delete_by_chunk_id(chunk_id)


def main():
    logging.getLogger("lightrag").setLevel(logging.CRITICAL)
    bench = Bench("LightRAG graph-RAG store on PostgreSQL against the framework's own calls",
                  libraries=["lightrag-hku", "asyncpg"], rounds=7)
    info = engine_info("postgres-age")
    tempfile.tempdir = tempfile.mkdtemp(prefix="vorn-bench-")  # the store's working directory, removed at the end
    loop = asyncio.new_event_loop()
    admin = loop.run_until_complete(make_database(info))
    store = LightRAGPostgresDataStore(EmptyExtractionLM(), em_invoker(), postgres_db_host=info["host"],
                                      postgres_db_port=info["port"], postgres_db_user=info["user"],
                                      postgres_db_password=info["password"], postgres_db_name=DATABASE,
                                      postgres_db_workspace="bench", tokenizer=tokenizer())
    loop.run_until_complete(store.ensure_initialized())
    instance = store.instance

    def inserted():
        batch = chunks()
        loop.run_until_complete(store.insert(batch))
        return [c.id for c in batch]

    def framework_insert(batch):
        loop.run_until_complete(instance.ainsert(input=[c.content for c in batch], ids=[c.id for c in batch]))

    try:
        cases = [
            bench.compare(f"insert of {COUNT} chunks",
                          {"store": lambda batch: loop.run_until_complete(store.insert(batch)),
                           "framework": framework_insert}, fresh=chunks, number=1),
            bench.compare(f"delete of {COUNT} chunks",
                          {"store": lambda ids: loop.run_until_complete(store_delete(store, ids)),
                           "framework": lambda ids: loop.run_until_complete(raw_delete(instance, ids))},
                          fresh=inserted, number=1),
        ]
        bench.table(cases, baseline="store")
        for case in cases:
            bench.target(f"{case.name}: framework / store", case.ratio("framework", "store"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(instance.finalize_storages())
        loop.run_until_complete(admin.execute(f'DROP DATABASE IF EXISTS "{DATABASE}" WITH (FORCE)'))
        loop.run_until_complete(admin.close())
        # the framework's model-call workers wait on their queues for good
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
        shutil.rmtree(tempfile.tempdir, ignore_errors=True)
    bench.finish()


if __name__ == "__main__":
    main()
