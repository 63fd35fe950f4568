"""The PostgreSQL engine answers what the SQL back ends need: pgvector's type
and cosine-distance ordering through asyncpg and SQLAlchemy, and password
logins on 127.0.0.1."""

import pytest

from engines.sql_support import SQLALCHEMY
from engines.support import client_library

pytestmark = pytest.mark.engine("postgres")

ROWS = [("north", [1.0, 0.0, 0.0]), ("east", [0.0, 1.0, 0.0]), ("mostly-north", [0.9, 0.1, 0.0])]
QUERY = [1.0, 0.05, 0.0]
EXPECTED_ORDER = ["north", "mostly-north", "east"]


async def test_vector_ordering_through_asyncpg(postgres_conn):
    pgvector_asyncpg = client_library("postgres", "pgvector.asyncpg", "pgvector==0.5.1")
    await postgres_conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
    await pgvector_asyncpg.register_vector(postgres_conn)
    await postgres_conn.execute(
        "CREATE TABLE items (id text PRIMARY KEY, meta jsonb, embedding vector(3))")
    await postgres_conn.executemany(
        "INSERT INTO items VALUES ($1, $2::jsonb, $3)",
        [(name, '{"src": "asyncpg"}', vec) for name, vec in ROWS])
    rows = await postgres_conn.fetch(
        "SELECT id, embedding <=> $1 AS distance FROM items ORDER BY embedding <=> $1", QUERY)
    assert [r["id"] for r in rows] == EXPECTED_ORDER
    assert rows[0]["distance"] == pytest.approx(1 - 1 / (1 + 0.05**2) ** 0.5, abs=1e-6)
    stored = await postgres_conn.fetchval("SELECT embedding FROM items WHERE id = 'east'")
    assert stored.to_list() == [0.0, 1.0, 0.0]


async def test_vector_ordering_through_sqlalchemy(postgres_engine):
    sa = client_library("postgres", "sqlalchemy", SQLALCHEMY)
    pgvector_sa = client_library("postgres", "pgvector.sqlalchemy", "pgvector==0.5.1")
    from sqlalchemy.dialects.postgresql import JSONB

    metadata = sa.MetaData()
    items = sa.Table(
        "items", metadata,
        sa.Column("id", sa.Text, primary_key=True),
        sa.Column("meta", JSONB),
        sa.Column("embedding", pgvector_sa.Vector(3)),
    )
    async with postgres_engine.begin() as conn:
        await conn.execute(sa.text("CREATE EXTENSION IF NOT EXISTS vector"))
        await conn.run_sync(metadata.create_all)
        await conn.execute(items.insert(), [
            {"id": name, "meta": {"rank": i}, "embedding": vec} for i, (name, vec) in enumerate(ROWS)])
    async with postgres_engine.connect() as conn:
        distance = items.c.embedding.cosine_distance(QUERY)
        assert "<=>" in str(distance.compile(dialect=postgres_engine.dialect))
        result = await conn.execute(sa.select(items.c.id, items.c.meta).order_by(distance))
        assert [(row.id, row.meta["rank"]) for row in result] == [("north", 0), ("mostly-north", 2), ("east", 1)]


async def test_password_login_is_enforced(postgres_database):
    asyncpg = client_library("postgres", "asyncpg", "asyncpg==0.32.0")
    wrong = dict(postgres_database.connect_kwargs(), password="not-the-password")
    with pytest.raises(asyncpg.InvalidPasswordError):
        await asyncpg.connect(**wrong)
    conn = await asyncpg.connect(**postgres_database.connect_kwargs())
    try:
        assert await conn.fetchval("SELECT current_user") == postgres_database.user
        assert await conn.fetchval("SELECT inet_server_addr()::text") == "127.0.0.1/32"
    finally:
        await conn.close()
