"""Fixtures of the PostgreSQL engine: a fresh database for each test, reached
through asyncpg or SQLAlchemy's asynchronous engine, dropped afterwards."""

import secrets

import pytest

from engines.sql_support import ServerDatabase, async_engine
from engines.support import client_library, engine_info, unavailable

ASYNCPG = "asyncpg==0.32.0"


class PostgresDatabase(ServerDatabase):
    """A test's own database, reached with the asyncpg driver."""

    DRIVER = "postgresql+asyncpg"

    def connect_kwargs(self) -> dict:
        """Keyword arguments of `asyncpg.connect`."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "database": self.database}


@pytest.fixture
async def postgres_database():
    """A new, empty database on the started server; dropped (connections and
    all) after the test."""
    asyncpg = client_library("postgres", "asyncpg", ASYNCPG)
    info = engine_info("postgres")
    try:
        admin = await asyncpg.connect(host=info["host"], port=info["port"], user=info["user"],
                                      password=info["password"], database=info["database"])
    except (OSError, asyncpg.PostgresError) as exc:
        unavailable("postgres", f"no answer on {info['host']}:{info['port']}: {exc}")
    name = f"vorn_test_{secrets.token_hex(6)}"
    try:
        await admin.execute(f'CREATE DATABASE "{name}"')
        yield PostgresDatabase(info["host"], info["port"], info["user"], info["password"], name)
    finally:
        await admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        await admin.close()


@pytest.fixture
async def postgres_conn(postgres_database):
    """`asyncpg.Connection` to the test's own database."""
    asyncpg = client_library("postgres", "asyncpg", ASYNCPG)
    conn = await asyncpg.connect(**postgres_database.connect_kwargs())
    try:
        yield conn
    finally:
        await conn.close()


@pytest.fixture
async def postgres_engine(postgres_database):
    """SQLAlchemy `AsyncEngine` (asyncpg driver) on the test's own database."""
    async with async_engine("postgres", postgres_database.sqlalchemy_url()) as engine:
        yield engine


@pytest.fixture
def postgres_sync_url(postgres_database):
    """URL of the test's own database for SQLAlchemy's synchronous engine (psycopg 3)."""
    url = postgres_database.sqlalchemy_url().set(drivername="postgresql+psycopg")
    return url.render_as_string(hide_password=False)
