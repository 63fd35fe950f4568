"""Fixtures of the PostgreSQL engine with the AGE graph extension and pgvector:
a fresh database for each test, set up as the graph-RAG store's framework
needs it (both extensions, `ag_catalog` first on the search path, AGE loaded
in every session), dropped afterwards."""

import dataclasses
import secrets

import pytest

from engines.support import client_library, engine_info, unavailable

ASYNCPG = "asyncpg==0.32.0"
ENGINE = "postgres-age"

# Per-database settings: the framework's graph storage runs Cypher through AGE,
# whose edge matching needs the graphid operators of ag_catalog on the path.
SETUP = [
    "CREATE EXTENSION IF NOT EXISTS age",
    "CREATE EXTENSION IF NOT EXISTS vector",
    'ALTER DATABASE "{name}" SET search_path = ag_catalog, "$user", public',
    "ALTER DATABASE \"{name}\" SET session_preload_libraries = 'age'",
]


@dataclasses.dataclass(frozen=True)
class AgeDatabase:
    """Where a test's own database is and how to log in to it."""

    host: str
    port: int
    user: str
    password: str
    database: str

    def connect_kwargs(self) -> dict:
        """Keyword arguments of `asyncpg.connect`."""
        return dataclasses.asdict(self)

    def environment(self) -> dict:
        """The framework's PostgreSQL connection variables for this database."""
        return {"POSTGRES_HOST": self.host, "POSTGRES_PORT": str(self.port), "POSTGRES_USER": self.user,
                "POSTGRES_PASSWORD": self.password, "POSTGRES_DATABASE": self.database}


async def _admin_connection(asyncpg, info):
    try:
        return await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                     password=info["password"], database=info["database"])
    except (OSError, asyncpg.PostgresError) as exc:
        unavailable(ENGINE, f"no answer on {info['host']}:{info['port']}: {exc}")


@pytest.fixture
async def postgres_age_database():
    """A new database with AGE and pgvector on the started server; dropped
    (connections and all) after the test."""
    asyncpg = client_library(ENGINE, "asyncpg", ASYNCPG)
    info = engine_info(ENGINE)
    admin = await _admin_connection(asyncpg, info)
    name = f"vorn_test_{secrets.token_hex(6)}"
    try:
        await admin.execute(f'CREATE DATABASE "{name}"')
        conn = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                     password=info["password"], database=name)
        try:
            for statement in SETUP:
                await conn.execute(statement.format(name=name))
        finally:
            await conn.close()
        yield AgeDatabase(info["host"], info["port"], info["user"], info["password"], name)
    finally:
        await admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        await admin.close()


@pytest.fixture
async def postgres_age_conn(postgres_age_database):
    """`asyncpg.Connection` to the test's own database (AGE loaded, ag_catalog on the path)."""
    asyncpg = client_library(ENGINE, "asyncpg", ASYNCPG)
    conn = await asyncpg.connect(**postgres_age_database.connect_kwargs())
    try:
        yield conn
    finally:
        await conn.close()
