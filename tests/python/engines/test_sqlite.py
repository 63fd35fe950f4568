"""SQLite answers what the SQL back end needs: JSON functions over a text
column through aiosqlite and SQLAlchemy, and data that outlives a connection."""

import json

import pytest

from engines.sql_support import check_json_columns
from engines.support import client_library

pytestmark = pytest.mark.engine("sqlite")

DOCS = [
    ("a", "first", {"tags": ["news", "tech"], "score": 3}),
    ("b", "second", {"tags": ["sport"], "score": 7}),
    ("c", "third ünïcode", {"tags": ["news"], "score": 5}),
]


async def test_json_functions_through_aiosqlite(sqlite_conn, sqlite_path):
    aiosqlite = client_library("sqlite", "aiosqlite", "aiosqlite==0.22.1")
    await sqlite_conn.execute("CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT, metadata JSON)")
    await sqlite_conn.executemany(
        "INSERT INTO chunks VALUES (?, ?, ?)", [(i, t, json.dumps(m)) for i, t, m in DOCS])
    await sqlite_conn.commit()
    query = ("SELECT c.id FROM chunks AS c WHERE json_extract(c.metadata, '$.score') > ? "
             "AND EXISTS (SELECT 1 FROM json_each(c.metadata, '$.tags') WHERE value = ?) ORDER BY c.id")
    async with sqlite_conn.execute(query, (4, "news")) as cur:
        assert await cur.fetchall() == [("c",)]
    await sqlite_conn.execute("UPDATE chunks SET metadata = json_set(metadata, '$.score', 1) WHERE id = 'b'")
    await sqlite_conn.commit()
    # A second connection sees the committed data in the file.
    async with aiosqlite.connect(sqlite_path) as other:
        async with other.execute("SELECT content, json_extract(metadata, '$.score') FROM chunks ORDER BY id") as cur:
            assert await cur.fetchall() == [("first", 3), ("second", 1), ("third ünïcode", 5)]


async def test_json_columns_through_sqlalchemy(sqlite_engine):
    await check_json_columns("sqlite", sqlite_engine, DOCS)
