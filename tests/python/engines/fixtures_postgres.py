"""Fixtures of the PostgreSQL engine: a fresh database for each test, reached
through asyncpg or SQLAlchemy's asynchronous engine, dropped afterwards."""

import dataclasses
import secrets

import pytest

from engines.support import client_library, engine_info, unavailable

ASYNCPG = "asyncpg==0.32.0"
SQLALCHEMY = "sqlalchemy[asyncio]==2.1.10"


@dataclasses.dataclass(frozen=True)
class PostgresDatabase:
    """Where a test's own database is and how to log in to it."""

    host: str
    port: int
    user: str
    password: str
    database: str

    def connect_kwargs(self) -> dict:
        """Keyword arguments of `asyncpg.connect`."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "database": self.database}

    def sqlalchemy_url(self):
        """SQLAlchemy URL with the asyncpg driver (password kept out of its text form)."""
        from sqlalchemy.engine import URL

        return URL.create("postgresql+asyncpg", username=self.user, password=self.password,
                          host=self.host, port=self.port, database=self.database)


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
    sa_async = client_library("postgres", "sqlalchemy.ext.asyncio", SQLALCHEMY)
    engine = sa_async.create_async_engine(postgres_database.sqlalchemy_url())
    try:
        yield engine
    finally:
        await engine.dispose()
