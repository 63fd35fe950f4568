"""The SQL and PostgreSQL back ends against the same work written directly
with SQLAlchemy Core, pandas or asyncpg:

- a filtered, ordered select of 10,000 rows built by the translator against
  the same statement written with SQLAlchemy Core (SQLite and PostgreSQL);
- a raw read of 10,000 rows into a DataFrame (``execute_raw_query``, screened
  and run read-only) against ``pandas.read_sql`` of the same statement;
- the SQL store: create of 10,000 chunks, and filtered, ordered retrieval of
  10,000 chunks, against SQLAlchemy Core statements doing the same work
  (SQLite and PostgreSQL);
- the PostgreSQL store: JSONB-filtered, ordered retrieval of 10,000 rows (of
  20,000) from its full-text table against the same statement, the one the
  store sends, sent through asyncpg;
- the pgvector capability: insert of 10,000 vectors of 384 components and a
  filtered top-10 search against asyncpg statements doing the same work.

Each case runs its variants interleaved; medians per call and their ratios.
The target is the back end within 1.2x of the direct code (direct / ours >= 0.83).

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_sql.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import random
import secrets
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

import sqlalchemy as sa  # noqa: E402
from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import OrderSpec, QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")
N = 10_000
DIM = 384


def make_chunks(n, prefix="c"):
    return [Chunk(id=f"{prefix}{i:05d}", content=f"document number {i}",
                  metadata={"rank": i, "tag": "ab"[i % 2], "group": i % 5, "score": i / 7}) for i in range(n)]


def rows_of(chunks):
    return [{"id": c.id, "content": c.content, "metadata": c.metadata} for c in chunks]


def run(loop, make):
    return lambda: loop.run_until_complete(make())


class Databases:
    """A SQLite file and a PostgreSQL database of the benchmark's own."""

    def __init__(self, loop):
        self.loop = loop
        self.folder = tempfile.mkdtemp(prefix="vorn-bench-sql-")
        self.pg = json.loads((ENGINES / "postgres.json").read_text())
        self.pg_name = f"vorn_bench_{secrets.token_hex(5)}"
        loop.run_until_complete(self._admin(f'CREATE DATABASE "{self.pg_name}"'))

    async def _admin(self, statement):
        import asyncpg

        conn = await asyncpg.connect(self.pg["url"])
        try:
            await conn.execute(statement)
        finally:
            await conn.close()

    def urls(self):
        base = self.pg["url"].rsplit("/", 1)[0]
        return {"SQLite": f"sqlite:///{self.folder}/bench.db", "PostgreSQL": f"{base}/{self.pg_name}"}

    def close(self):
        self.loop.run_until_complete(self._admin(f'DROP DATABASE IF EXISTS "{self.pg_name}" WITH (FORCE)'))
        shutil.rmtree(self.folder, ignore_errors=True)


def bench_sql_store(bench, loop, label, url):
    import pandas as pd

    from vorn_datastore.data_store.sql import SQLDataStore
    from vorn_datastore.data_store.sql.query import execute_raw_query
    from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator
    from vorn_datastore.data_store.sql.schema import ChunkModel

    store = SQLDataStore(url)
    engine = store.engine
    loop.run_until_complete(store.initialize())
    fulltext = store.with_fulltext().fulltext
    table = ChunkModel.__table__
    chunks = make_chunks(N)
    filters = F.gte("metadata.rank", 0)
    options = QueryOptions(order=[OrderSpec(field="metadata.score", direction="desc")], limit=N)
    translator = SQLQueryTranslator(table)

    async def clear():
        async with engine.begin() as conn:
            await conn.execute(table.delete())

    async def ours_create():
        await fulltext.create(chunks)

    async def core_create():
        async with AsyncSession(engine) as session:
            await session.execute(sa.insert(table), rows_of(chunks))
            await session.commit()

    score = table.c.metadata["score"].as_float()
    core_statement = (sa.select(table).where(table.c.metadata["rank"].as_float() >= 0)
                      .order_by(score.desc()).limit(N))

    def core_chunks(rows):
        return [Chunk(id=r.id, content=r.content, metadata=r.metadata if isinstance(r.metadata, dict)
                      else json.loads(r.metadata or "{}")) for r in rows]

    async def ours_retrieve():
        return await fulltext.retrieve(filters=filters, options=options)

    async def core_retrieve():
        async with AsyncSession(engine) as session:
            return core_chunks((await session.execute(core_statement)).all())

    async def translator_select():
        statement = translator.apply_options(translator.apply_filters(sa.select(table), filters.to_query_filter()),
                                             options)
        async with engine.connect() as conn:
            return (await conn.execute(statement)).all()

    async def core_select():
        async with engine.connect() as conn:
            return (await conn.execute(core_statement)).all()

    raw_text = "SELECT id, content, metadata FROM chunks ORDER BY id"

    async def ours_raw():
        async with AsyncSession(engine) as session:
            return await execute_raw_query(session, raw_text, max_rows=None)

    async def pandas_raw():
        async with engine.connect() as conn:
            return await conn.run_sync(lambda c: pd.read_sql(sa.text(raw_text), c))

    def fresh_table():
        loop.run_until_complete(clear())

    try:
        create = bench.compare(f"create of {N} chunks ({label})",
                               {"store": lambda _: loop.run_until_complete(ours_create()),
                                "SQLAlchemy Core": lambda _: loop.run_until_complete(core_create())},
                               fresh=fresh_table, number=1)
        loop.run_until_complete(clear())
        loop.run_until_complete(ours_create())
        got, want = loop.run_until_complete(ours_retrieve()), loop.run_until_complete(core_retrieve())
        assert [c.id for c in got] == [c.id for c in want] and len(got) == N
        a, b = loop.run_until_complete(ours_raw()), loop.run_until_complete(pandas_raw())
        assert a.shape == b.shape == (N, 3)
        cases = [
            create,
            bench.compare(f"filtered, ordered retrieval of {N} chunks ({label})",
                          {"store": run(loop, ours_retrieve), "SQLAlchemy Core": run(loop, core_retrieve)}),
            bench.compare(f"translator's select of {N} rows ({label})",
                          {"translator": run(loop, translator_select), "SQLAlchemy Core": run(loop, core_select)}),
            bench.compare(f"raw read of {N} rows into a DataFrame ({label})",
                          {"execute_raw_query": run(loop, ours_raw), "pandas.read_sql": run(loop, pandas_raw)}),
        ]
        bench.table(cases[:2], baseline="store")
        bench.table(cases[2], baseline="translator")
        bench.table(cases[3], baseline="execute_raw_query")
        bench.target(f"{cases[0].name}: Core / store", cases[0].ratio("SQLAlchemy Core", "store"), at_least=1 / 1.2)
        bench.target(f"{cases[1].name}: Core / store", cases[1].ratio("SQLAlchemy Core", "store"), at_least=1 / 1.2)
        bench.target(f"{cases[2].name}: Core / translator", cases[2].ratio("SQLAlchemy Core", "translator"),
                     at_least=1 / 1.2)
        bench.target(f"{cases[3].name}: pandas / ours", cases[3].ratio("pandas.read_sql", "execute_raw_query"),
                     at_least=1 / 1.2)
    finally:
        loop.run_until_complete(clear())
        loop.run_until_complete(store.close())


def bench_postgresql(bench, loop, url):
    import asyncpg

    from fake_invokers import FakeEMInvoker
    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    store = PostgreSQLDataStore(url, table_name="pgbench", embedding_dimension=DIM)
    engine = store.engine
    dsn = url

    async def setup():
        async with engine.begin() as conn:
            await conn.execute(sa.text("DROP TABLE IF EXISTS pgbench"))
        await store.initialize()

    loop.run_until_complete(setup())
    store.with_vector(FakeEMInvoker(DIM))
    vector = store.vector
    rng = random.Random(7)
    chunks = make_chunks(N, "p")
    vectors = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(N)]
    pairs = list(zip(chunks, vectors))
    conn = loop.run_until_complete(asyncpg.connect(dsn))

    async def clear():
        await conn.execute("DELETE FROM pgbench")

    def to_text(v):
        return "[" + ",".join(repr(float(x)) for x in v) + "]"

    async def ours_insert():
        await vector.create_from_vector(pairs)

    async def raw_insert():
        await conn.executemany(
            "INSERT INTO pgbench (id, content, metadata, embedding) VALUES ($1, $2, $3::json, $4::vector)",
            [(c.id, c.content, json.dumps(c.metadata), to_text(v)) for c, v in pairs])

    query = vectors[17]
    top_filter = F.eq("metadata.tag", "b")
    top_sql = ("SELECT id, content, metadata, embedding <=> $1::vector AS _distance FROM pgbench "
               "WHERE embedding IS NOT NULL AND jsonb_extract_path_text(CAST(metadata AS JSONB), $2) = $3 "
               "ORDER BY _distance LIMIT 10")

    async def ours_top():
        return await vector.retrieve_by_vector(query, filters=top_filter, options=QueryOptions(limit=10))

    async def raw_top():
        rows = await conn.fetch(top_sql, to_text(query), "tag", "b")
        return [Chunk(id=r["id"], content=r["content"], metadata=json.loads(r["metadata"]),
                      score=max((2 - r["_distance"]) / 2, 0)) for r in rows]

    def fresh_table():
        loop.run_until_complete(clear())

    try:
        loop.run_until_complete(vector.ensure_index())
        insert = bench.compare(f"insert of {N} vectors of {DIM} components (PostgreSQL)",
                               {"vector capability": lambda _: loop.run_until_complete(ours_insert()),
                                "asyncpg": lambda _: loop.run_until_complete(raw_insert())},
                               fresh=fresh_table, number=1)
        loop.run_until_complete(clear())
        loop.run_until_complete(ours_insert())
        got, want = loop.run_until_complete(ours_top()), loop.run_until_complete(raw_top())
        assert [c.id for c in got] == [c.id for c in want] and len(got) == 10
        top = bench.compare("filtered top-10 vector search (PostgreSQL)",
                            {"vector capability": run(loop, ours_top), "asyncpg": run(loop, raw_top)})
        bench.table([insert, top], baseline="vector capability")
        bench.target(f"{insert.name}: asyncpg / ours", insert.ratio("asyncpg", "vector capability"), at_least=1 / 1.2)
        bench.target(f"{top.name}: asyncpg / ours", top.ratio("asyncpg", "vector capability"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(conn.close())
        loop.run_until_complete(store.close())


def bench_jsonb(bench, loop, url):
    """The full-text capability of the PostgreSQL store on its own table
    (id, content, metadata): 20,000 rows, half of them selected."""
    import asyncpg

    from vorn_datastore.data_store.postgresql import PostgreSQLDataStore

    store = PostgreSQLDataStore(url, table_name="pgfull")
    loop.run_until_complete(store.initialize())
    fulltext = store.with_fulltext().fulltext
    loop.run_until_complete(fulltext.create(make_chunks(2 * N, "f")))
    conn = loop.run_until_complete(asyncpg.connect(url))
    filters = F.and_(F.eq("metadata.tag", "a"), F.gte("metadata.group", 0))
    options = QueryOptions(order=[OrderSpec(field="id", direction="asc")], limit=N)
    # The statement the store sends for these filters and options, as its
    # engine logs it.
    jsonb_sql = ("SELECT pgfull.id, pgfull.content, pgfull.metadata FROM pgfull "
                 "WHERE jsonb_extract_path_text(CAST(pgfull.metadata AS JSONB), $1::VARCHAR) = $2::VARCHAR AND "
                 "CASE WHEN (jsonb_typeof(jsonb_extract_path(CAST(pgfull.metadata AS JSONB), $3::VARCHAR)) = "
                 "$4::VARCHAR) THEN CAST(jsonb_extract_path_text(CAST(pgfull.metadata AS JSONB), $5::VARCHAR) "
                 "AS FLOAT) END >= $6::INTEGER ORDER BY pgfull.id ASC LIMIT $7::INTEGER")

    async def ours_jsonb():
        return await fulltext.retrieve(filters=filters, options=options)

    async def raw_jsonb():
        rows = await conn.fetch(jsonb_sql, "tag", "a", "group", "number", "group", 0, N)
        return [Chunk(id=r["id"], content=r["content"], metadata=json.loads(r["metadata"])) for r in rows]

    try:
        got, want = loop.run_until_complete(ours_jsonb()), loop.run_until_complete(raw_jsonb())
        assert [c.id for c in got] == [c.id for c in want] and len(got) == N
        assert [c.metadata for c in got] == [c.metadata for c in want]
        jsonb = bench.compare(f"JSONB-filtered, ordered retrieval of {N} rows (PostgreSQL)",
                              {"full-text": run(loop, ours_jsonb), "asyncpg": run(loop, raw_jsonb)})
        bench.table(jsonb, baseline="full-text")
        bench.target(f"{jsonb.name}: asyncpg / ours", jsonb.ratio("asyncpg", "full-text"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(conn.close())
        loop.run_until_complete(fulltext.clear())
        loop.run_until_complete(store.close())


def main():
    bench = Bench("SQL and PostgreSQL back ends against direct SQLAlchemy Core, pandas and asyncpg",
                  libraries=["sqlalchemy", "pandas", "asyncpg", "aiosqlite"])
    loop = asyncio.new_event_loop()
    dbs = Databases(loop)
    try:
        for label, url in dbs.urls().items():
            bench_sql_store(bench, loop, label, url)
        bench_jsonb(bench, loop, dbs.urls()["PostgreSQL"])
        bench_postgresql(bench, loop, dbs.urls()["PostgreSQL"])
    finally:
        dbs.close()
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
