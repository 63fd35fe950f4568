"""Fixtures of SQLite: a database file in the test's own temporary folder,
opened through aiosqlite or SQLAlchemy's asynchronous engine. Nothing needs
to be started: the library is Python's own, and the folder goes with the test."""

import pytest

from engines.sql_support import async_engine
from engines.support import client_library

AIOSQLITE = "aiosqlite==0.22.1"


@pytest.fixture
def sqlite_path(tmp_path):
    """Path of a database file that does not exist yet."""
    return tmp_path / "vorn-test.db"


@pytest.fixture
async def sqlite_conn(sqlite_path):
    """`aiosqlite.Connection` on the test's database file."""
    aiosqlite = client_library("sqlite", "aiosqlite", AIOSQLITE)
    conn = await aiosqlite.connect(sqlite_path)
    try:
        yield conn
    finally:
        await conn.close()


@pytest.fixture
async def sqlite_engine(sqlite_path):
    """SQLAlchemy `AsyncEngine` (aiosqlite driver) on the test's database file."""
    async with async_engine("sqlite", f"sqlite+aiosqlite:///{sqlite_path}") as engine:
        yield engine


@pytest.fixture
def sqlite_sync_url(sqlite_path):
    """URL of the test's database file for SQLAlchemy's synchronous engine."""
    return f"sqlite:///{sqlite_path}"
