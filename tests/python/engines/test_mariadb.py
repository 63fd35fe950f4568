"""The MariaDB engine answers what the SQL back end needs: JSON columns and
JSON functions through aiomysql and SQLAlchemy, and password logins."""

import json

import pytest

from engines.sql_support import check_json_columns
from engines.support import client_library

pytestmark = pytest.mark.engine("mariadb")

DOCS = [
    ("a", "first", {"tags": ["news", "tech"], "score": 3, "author": {"name": "Ann"}}),
    ("b", "second", {"tags": ["sport"], "score": 7, "author": {"name": "Bo"}}),
    ("c", "third ünïcode", {"tags": ["news"], "score": 5, "author": {"name": "Cy"}}),
]


async def test_json_columns_through_aiomysql(mariadb_conn):
    async with mariadb_conn.cursor() as cur:
        await cur.execute(
            "CREATE TABLE chunks (id VARCHAR(64) PRIMARY KEY, content TEXT, metadata JSON)")
        await cur.executemany(
            "INSERT INTO chunks VALUES (%s, %s, %s)",
            [(i, text, json.dumps(meta)) for i, text, meta in DOCS])
        await cur.execute(
            "SELECT id FROM chunks WHERE JSON_CONTAINS(metadata, %s, '$.tags') "
            "AND JSON_EXTRACT(metadata, '$.score') > %s ORDER BY id", (json.dumps("news"), 4))
        assert await cur.fetchall() == (("c",),)
        await cur.execute(
            "SELECT JSON_UNQUOTE(JSON_EXTRACT(metadata, '$.author.name')), content, metadata "
            "FROM chunks WHERE id = 'c'")
        name, content, raw = await cur.fetchone()
        assert (name, content, json.loads(raw)) == ("Cy", "third ünïcode", DOCS[2][2])
        await cur.execute(
            "UPDATE chunks SET metadata = JSON_SET(metadata, '$.score', 1) WHERE id = 'b'")
        await cur.execute("SELECT JSON_EXTRACT(metadata, '$.score') FROM chunks WHERE id = 'b'")
        assert await cur.fetchone() == ("1",)


async def test_json_columns_through_sqlalchemy(mariadb_engine):
    await check_json_columns("mariadb", mariadb_engine, DOCS)


async def test_password_login_is_enforced(mariadb_database):
    aiomysql = client_library("mariadb", "aiomysql", "aiomysql==0.3.2")
    wrong = dict(mariadb_database.connect_kwargs(), password="not-the-password")
    with pytest.raises(aiomysql.OperationalError) as caught:
        await aiomysql.connect(**wrong)
    assert caught.value.args[0] == 1045  # access denied
    conn = await aiomysql.connect(**mariadb_database.connect_kwargs())
    try:
        async with conn.cursor() as cur:
            await cur.execute("SELECT CURRENT_USER(), VERSION()")
            user, version = await cur.fetchone()
        assert user == f"{mariadb_database.user}@127.0.0.1"
        assert "MariaDB" in version
    finally:
        conn.close()
