"""Read-only raw SQL: the lexical screen, and the run in a read-only
transaction that is always rolled back, against each database."""

import pytest
import sqlalchemy as sa
from sqlalchemy.ext.asyncio import AsyncSession

from vorn_datastore.data_store.sql import query as q

READ_ONLY = "Raw SQL query only supports read-only statements."
NON_EMPTY = "Raw SQL query must be a non-empty string."

ACCEPTED = [
    "select 1",
    "  SELECT 1;",
    "SELECT 1; -- done",
    "SELECT 1; /* c */",
    "SELECT ';' AS x",
    "/* lead */ -- line\nwith t AS (SELECT 1) SELECT * FROM t",
    "EXPLAIN SELECT 1",
    "SELECT 'DELETE FROM chunks'",
    'SELECT "update" FROM t',
    "SELECT reset_value FROM t",
    "SELECT $$ drop ; $$",
    "SELECT $tag$ drop ; $tag$",
    "SELECT 'it''s' -- ; drop\n",
    "SELECT $1",
    "SELECT 'into' AS x",
    "SELECT updated_at, deleted FROM t",
]

REFUSED = [
    (None, NON_EMPTY), ("", NON_EMPTY), ("   \n", NON_EMPTY), (42, NON_EMPTY),
    ("SELECT 1;;", READ_ONLY),
    ("SELECT 1; SELECT 2", READ_ONLY),
    ("(SELECT 1)", READ_ONLY),
    ("VALUES (1)", READ_ONLY),
    ("-- only a comment", READ_ONLY),
    ("/* open SELECT 1", READ_ONLY),
    ("EXPLAIN ANALYZE SELECT 1", READ_ONLY),
    ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", READ_ONLY),
    ("SELECT * FROM t FOR UPDATE", READ_ONLY),
    ("SELECT replace(a, 'x', 'y') FROM t", READ_ONLY),
    ("SELECT comment FROM t", READ_ONLY),
    ("SELECT 'x' -- note\n; delete from t", READ_ONLY),
    ("SELECT * INTO copy FROM t", READ_ONLY),
    ("SELECT 1 INTO OUTFILE '/tmp/out'", READ_ONLY),
    ("select 1 into @v", READ_ONLY),
    ("delete from t", READ_ONLY),
    ("Select 1; dElEtE from t", READ_ONLY),
]


@pytest.mark.parametrize("text", ACCEPTED)
def test_screen_accepts(text):
    q.validate_raw_sql_query(text)


@pytest.mark.parametrize(("text", "message"), REFUSED)
def test_screen_refuses(text, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        q.validate_raw_sql_query(text)


def test_screen_helpers():
    assert q._get_first_sql_keyword("select 1") == "SELECT"
    assert q._get_first_sql_keyword("SELECT1") == "SELECT"
    assert q._get_first_sql_keyword("(SELECT 1)") == ""
    assert q._remove_sql_comments_and_strings("SELECT 'a;b' -- note\nFROM t") == "SELECT    FROM t"
    assert q._remove_sql_comments_and_strings("$1 $$x$$") == "$1  "
    assert not q._has_multiple_sql_statements("SELECT 1;  ")
    assert q._has_non_read_only_sql_keyword("select Delete")
    assert [q._get_raw_query_fetch_size(10, n) for n in (0, 10)] == [11, 1]
    assert q._get_raw_query_fetch_size(None, 5) == 1000
    assert q._get_raw_query_fetch_size(2500, 2000) == 501


def ignored_by_the_patterns(text):
    """The text with each ignored region blanked, read with the module's own patterns."""
    patterns = q.SQL_IGNORED_TEXT_PATTERNS
    out, i = [], 0
    while i < len(text):
        found = next((m for m in (p.match(text, i) for p in patterns) if m), None)
        if found is None:
            out.append(text[i])
            i += 1
        else:
            out.append(" ")
            i = found.end()
    return "".join(out)


@pytest.mark.parametrize("text", [
    "SELECT 'a'' ;", "SELECT 'abc", "SELECT \"x\"\"y\" ; 'q", "SELECT /* open", "SELECT /*/ x */ 1",
    "SELECT $$ open", "SELECT $$a$$ $$", "SELECT $t$ x $u$ y $t$;", "SELECT $\u00e9t$ x $\u00e9t$",
    "SELECT $_\u00e9\u0663$ x $_\u00e9\u0663$ DELETE", "SELECT $1a$ x $1a$", "-- only", "x --\n'\ud800'",
    "SELECT `a;b`", "SELECT 'a\\' ; DELETE FROM t; -- '",
])
def test_regions_are_found_as_the_patterns_find_them(text):
    assert q._remove_sql_comments_and_strings(text) == ignored_by_the_patterns(text)


async def test_refusals_come_before_the_database():
    with pytest.raises(ValueError, match=READ_ONLY):
        await q.execute_raw_query(None, "DELETE FROM t", max_rows=0)
    with pytest.raises(ValueError, match="max_rows must be a positive integer or None."):
        await q.execute_raw_query(None, "SELECT 1", max_rows=0)


def series(n):
    return f"WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < {n}) SELECT n FROM t"


@pytest.fixture
async def session(db):
    async with AsyncSession(db.engine) as s:
        yield s


async def test_rows_and_limits(db, session):
    frame = await q.execute_raw_query(session, series(10), max_rows=10)
    assert list(frame["n"]) == list(range(1, 11))
    with pytest.raises(ValueError, match=r"^Raw SQL query returned more than the maximum allowed rows \(10\)\.$"):
        await q.execute_raw_query(session, series(11), max_rows=10)
    assert len(await q.execute_raw_query(session, series(11), max_rows=None)) == 11
    frame = await q.execute_raw_query(session, "SELECT 1 AS a, 2 AS a")
    assert list(frame.columns) == ["a", "a"] and frame.values.tolist() == [[1, 2]]
    frame = await q.execute_raw_query(session, "SELECT n FROM (" + series(1) + ") s WHERE n > :m", {"m": 5}, max_rows=1)
    assert list(frame.columns) == ["n"] and len(frame) == 0
    assert not session.in_transaction()  # the read-only transaction was rolled back


async def test_database_errors_are_wrapped(db, session):
    with pytest.raises(RuntimeError, match="^SQL database query failed: ") as info:
        await q.execute_raw_query(session, "SELECT * FROM no_such_table_here")
    assert isinstance(info.value.__cause__, sa.exc.SQLAlchemyError)
    # the session is usable afterwards
    assert len(await q.execute_raw_query(session, "SELECT 1 AS x")) == 1


@pytest.mark.engine("postgres")
async def test_writing_functions_are_stopped(postgres_engine):
    """setval and nextval pass the screen; the read-only transaction stops
    them and nothing is written (PostgreSQL: the one of the three whose plain
    SELECT calls writing functions)."""
    async with postgres_engine.begin() as conn:
        await conn.execute(sa.text("CREATE SEQUENCE raw_seq"))
    async with AsyncSession(postgres_engine) as session:
        for text in ("SELECT nextval('raw_seq')", "SELECT setval('raw_seq', 42)"):
            with pytest.raises(RuntimeError, match="read-only transaction"):
                await q.execute_raw_query(session, text)
    async with postgres_engine.connect() as conn:
        assert (await conn.execute(sa.text("SELECT last_value, is_called FROM raw_seq"))).one() == (1, False)


async def test_injected_transaction_is_kept(db, session):
    """Inside the caller's open transaction the query runs in a savepoint:
    it sees the caller's pending rows, and those stay pending."""
    table = sa.Table("raw_pending", sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True))
    async with db.engine.begin() as conn:
        await conn.run_sync(table.metadata.create_all)
    await session.execute(table.insert().values(id=7))
    frame = await q.execute_raw_query(session, "SELECT id FROM raw_pending")
    assert list(frame["id"]) == [7]
    assert session.in_transaction()
    await session.commit()
    async with db.engine.connect() as conn:
        assert (await conn.execute(sa.select(table.c.id))).scalars().all() == [7]


@pytest.mark.engine("sqlite")
async def test_sqlite_connection_leaves_query_only(sqlite_engine):
    async with AsyncSession(sqlite_engine) as session:
        await q.execute_raw_query(session, "SELECT 1 AS x")
    async with sqlite_engine.begin() as conn:  # the pooled connection writes again
        await conn.execute(sa.text("CREATE TABLE after_raw (x INTEGER)"))
        assert (await conn.execute(sa.text("PRAGMA query_only"))).scalar() == 0
