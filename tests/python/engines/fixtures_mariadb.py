"""Fixtures of the MariaDB engine (spoken to as MySQL): a fresh database for
each test, reached through aiomysql or SQLAlchemy's asynchronous engine,
dropped afterwards."""

import secrets

import pytest

from engines.sql_support import ServerDatabase, async_engine
from engines.support import client_library, engine_info, unavailable

AIOMYSQL = "aiomysql==0.3.2"


class MariaDBDatabase(ServerDatabase):
    """A test's own database, reached with the aiomysql driver."""

    DRIVER = "mysql+aiomysql"
    URL_QUERY = {"charset": "utf8mb4"}

    def connect_kwargs(self) -> dict:
        """Keyword arguments of `aiomysql.connect`."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "db": self.database, "autocommit": True}


@pytest.fixture
async def mariadb_database():
    """A new, empty database on the started server; dropped after the test."""
    aiomysql = client_library("mariadb", "aiomysql", AIOMYSQL)
    info = engine_info("mariadb")
    try:
        admin = await aiomysql.connect(host=info["host"], port=info["port"], user=info["user"],
                                       password=info["password"], autocommit=True)
    except (OSError, aiomysql.Error) as exc:
        unavailable("mariadb", f"no answer on {info['host']}:{info['port']}: {exc}")
    name = f"vorn_test_{secrets.token_hex(6)}"
    try:
        async with admin.cursor() as cur:
            await cur.execute(f"CREATE DATABASE `{name}`")
        yield MariaDBDatabase(info["host"], info["port"], info["user"], info["password"], name)
    finally:
        async with admin.cursor() as cur:
            await cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        admin.close()


@pytest.fixture
async def mariadb_conn(mariadb_database):
    """`aiomysql.Connection` (autocommit) to the test's own database."""
    aiomysql = client_library("mariadb", "aiomysql", AIOMYSQL)
    conn = await aiomysql.connect(**mariadb_database.connect_kwargs())
    try:
        yield conn
    finally:
        conn.close()


@pytest.fixture
async def mariadb_engine(mariadb_database):
    """SQLAlchemy `AsyncEngine` (aiomysql driver) on the test's own database."""
    async with async_engine("mariadb", mariadb_database.sqlalchemy_url()) as engine:
        yield engine


@pytest.fixture
def mariadb_sync_url(mariadb_database):
    """URL of the test's own database for SQLAlchemy's synchronous engine (PyMySQL)."""
    url = mariadb_database.sqlalchemy_url().set(drivername="mysql+pymysql")
    return url.render_as_string(hide_password=False)
