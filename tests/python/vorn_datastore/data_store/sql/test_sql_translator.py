"""Filters and options of the SQL translator, run against each database: one
table of operator by key kind, ordering and paging, and the statement helpers."""

import re

import pytest
import sqlalchemy as sa

from vorn_datastore.core.filters import FilterClause, FilterOperator, OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.sql.query import (
    execute_delete, execute_delete_with_filters, execute_select, execute_update, execute_update_with_filters,
    row_to_chunk,
)
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator
from vorn_datastore.data_store.sql.schema import Base, ChunkModel

ROWS = [
    ("r1", "alpha 50%_off", {"n": 10, "s": "10", "f": 1.5, "b": True, "tag": "x", "nested": {"k": "v"},
                             "items": ["a", "b"], "priority": "10", "count": 10, "score": 0.5}),
    ("r2", "beta 50x off", {"n": 9, "s": "9", "f": 2.5, "b": False, "tag": "y", "nested": {"k": "w"},
                            "items": ["c"], "priority": "9", "count": 9}),
    ("r3", "gamma", {"tag": None, "n": 2, "priority": "2", "count": 2, "score": 2.5}),
    ("r4", "delta", {}),
]

NOT_JSON = "Column 'content' is not JSON-capable for nested path filtering."
INVALID = ("Invalid JSON path 'a b'. JSON paths must contain only alphanumeric characters, underscores, dots, "
           "and square brackets.")


def ids(*names):
    return set(names)


# (name, filter, expected ids or (error type, exact message))
CASES = [
    ("column_eq", F.eq("id", "r1"), ids("r1")),
    ("column_ne", F.ne("id", "r1"), ids("r2", "r3", "r4")),
    ("column_in", F.in_("id", ["r1", "r3", "zz"]), ids("r1", "r3")),
    ("column_nin", F.nin("id", ["r1", "r3"]), ids("r2", "r4")),
    ("column_range", F.gte("id", "r3"), ids("r3", "r4")),
    ("int_gt_is_numeric", F.gt("metadata.n", 9), ids("r1")),
    ("int_lte", F.lte("metadata.n", 9), ids("r2", "r3")),
    ("text_gt_is_textual", F.lt("metadata.s", "9"), ids("r1")),
    ("text_gte", F.gte("metadata.s", "9"), ids("r2")),
    ("float_gte", F.gte("metadata.f", 2.0), ids("r2")),
    ("bool_true", F.eq("metadata.b", True), ids("r1")),
    ("bool_false", F.eq("metadata.b", False), ids("r2")),
    ("bool_ne", F.ne("metadata.b", True), ids("r2")),
    ("text_in", F.in_("metadata.tag", ["x", "y"]), ids("r1", "r2")),
    ("text_nin_skips_missing", F.nin("metadata.tag", ["x"]), ids("r2")),
    ("exists_null_is_absent", F.exists("metadata.tag"), ids("r1", "r2")),
    ("not_exists", F.not_(F.exists("metadata.tag")), ids("r3", "r4")),
    ("exists_column", F.exists("content"), ids("r1", "r2", "r3", "r4")),
    ("nested_path", F.eq("metadata.nested.k", "v"), ids("r1")),
    ("array_index", F.eq("metadata.items[0]", "c"), ids("r2")),
    ("missing_key", F.eq("metadata.nothing", "x"), ids()),
    ("like_is_literal", F.text_contains("content", "50%_off"), ids("r1")),
    ("like_plain", F.text_contains("content", "50x"), ids("r2")),
    ("like_on_path", F.text_contains("metadata.tag", "x"), ids("r1")),
    ("not_skips_missing", F.not_(F.eq("metadata.n", 10)), ids("r2", "r3")),
    ("and", F.and_(F.gt("metadata.n", 1), F.eq("metadata.tag", "y")), ids("r2")),
    ("or", F.or_(F.eq("id", "r4"), F.eq("metadata.b", True)), ids("r1", "r4")),
    ("dropped_clause_leaves_others", F.or_(F.eq("id", "r2"), F.array_contains("metadata.items", "a")), ids("r2")),
    ("unknown_column", F.eq("nosuch", 1), (ValueError, "Column 'nosuch' does not exist in table 'chunks'")),
    ("unknown_json_column", F.eq("nosuch.a", 1), (ValueError, "Column 'nosuch' does not exist in table 'chunks'")),
    ("path_on_text_column", F.eq("content.x", 1), (ValueError, NOT_JSON)),
    ("invalid_path_first", F.eq("nosuch.a b", 1), (ValueError, INVALID)),
    ("not_of_two", QueryFilter(filters=[F.eq("id", "r1"), F.eq("id", "r2")], condition="not"),
     (ValueError, "NOT condition must have exactly one filter, got 2")),
    ("fuzzy", F.fuzzy("content", "alpha"), (NotImplementedError, "Operator 'fuzzy' is not supported by SQL datastores")),
]


def query_filter(f):
    return f.to_query_filter() if isinstance(f, FilterClause) else f


@pytest.fixture
async def table(db):
    """The chunk table on the test database, holding ROWS."""
    async with db.engine.begin() as conn:
        await conn.run_sync(Base.metadata.create_all)
        await conn.execute(ChunkModel.__table__.insert(), [{"id": i, "content": c, "metadata": m} for i, c, m in ROWS])
    yield ChunkModel.__table__
    async with db.engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


async def select_ids(db, statement):
    async with db.engine.connect() as conn:
        return [row.id for row in (await conn.execute(statement)).all()]


async def test_operator_table(db, table):
    translator = SQLQueryTranslator(table)
    failures = []
    for name, f, expected in CASES:
        try:
            got = set(await select_ids(db, translator.apply_filters(sa.select(table), query_filter(f))))
        except Exception as exc:  # noqa: BLE001 - the table says which refusals are expected
            got = (type(exc), str(exc))
        if isinstance(expected, tuple):
            ok = isinstance(got, tuple) and issubclass(got[0], expected[0]) and got[1].startswith(expected[1])
        else:
            ok = got == expected
        if not ok:
            failures.append(f"{name}: expected {expected}, got {got}")
    assert not failures, f"{db.kind}:\n" + "\n".join(failures)


@pytest.mark.parametrize(("order", "expected"), [
    ([OrderSpec(field="metadata.priority", direction="asc")], ["r4", "r1", "r3", "r2"]),  # text: "10" < "2" < "9"
    ([OrderSpec(field="metadata.count", direction="asc", nulls="last")], ["r3", "r2", "r1", "r4"]),  # integer
    ([OrderSpec(field="metadata.count", direction="desc", nulls="first")], ["r4", "r1", "r2", "r3"]),
    ([OrderSpec(field="metadata.score", direction="asc", nulls="last"), OrderSpec(field="id", direction="desc")],
     ["r1", "r3", "r4", "r2"]),  # float, then id among the NULLs
    ([OrderSpec(field="metadata.score", direction="desc", nulls="first"), OrderSpec(field="id", direction="asc")],
     ["r2", "r4", "r3", "r1"]),
])
async def test_ordering_by_leaf_key(db, table, order, expected):
    translator = SQLQueryTranslator(table)
    statement = translator.apply_options(sa.select(table), QueryOptions(order=order))
    got = await select_ids(db, statement)
    if order[0].nulls is None:  # the database's own NULL placement: compare the rows that have the key
        got = [i for i in got if i != "r4"]
        expected = [i for i in expected if i != "r4"]
    assert got == expected


@pytest.mark.parametrize(("options", "expected"), [
    (QueryOptions(order_by="id", limit=0), []),
    (QueryOptions(order_by="id", limit=2), ["r1", "r2"]),
    (QueryOptions(order_by="id", limit=2, offset=1), ["r2", "r3"]),
    (QueryOptions(order_by="id", order_desc=True, limit=10, offset=0), ["r4", "r3", "r2", "r1"]),
    # "n" is no numeric leaf key: it sorts as text, and "9" comes after "10"
    (QueryOptions(order=[OrderSpec(field="metadata.n", direction="desc", nulls="last")], limit=1), ["r2"]),
])
async def test_limit_and_offset(db, table, options, expected):
    translator = SQLQueryTranslator(table)
    assert await select_ids(db, translator.apply_options(sa.select(table), options)) == expected


@pytest.mark.parametrize(("field", "error"), [
    ("nosuch", "Column 'nosuch' does not exist in table 'chunks'"),
    ("nosuch.a b", "Column 'nosuch' does not exist in table 'chunks'"),
    ("content.x", "Column 'content' is not JSON-capable for nested path ordering."),
    ("metadata.", "Invalid JSON path ''. JSON paths must contain only alphanumeric characters"),
])
def test_sort_field_errors(field, error):
    translator = SQLQueryTranslator(ChunkModel.__table__)
    with pytest.raises(ValueError, match=re.escape(error)):
        translator.apply_options(sa.select(ChunkModel.__table__), QueryOptions(order=[OrderSpec(field=field, direction="asc")]))


def test_empty_and_dropped_filters_add_no_where():
    translator = SQLQueryTranslator(ChunkModel.__table__)
    statement = sa.select(ChunkModel.__table__)
    assert translator.translate(None) is None
    assert translator.translate(QueryFilter(filters=[], condition="not")) is None
    assert translator.apply_filters(statement, QueryFilter(filters=[F.array_contains("metadata.t", "a")])) is statement
    assert SQLQueryTranslator._escape_like_pattern("50%_off\\x") == "%50\\%\\_off\\\\x%"


class _Row:
    def __init__(self, **mapping):
        self._mapping = mapping


@pytest.mark.parametrize(("mapping", "expected"), [
    ({"id": "a", "content": "t", "metadata": None}, ("a", "t", {})),
    ({"id": "a", "content": "t", "metadata": "not json"}, ("a", "t", {})),
    ({"id": "a", "content": "t", "metadata": '{"k": 1}'}, ("a", "t", {"k": 1})),
    ({"id": "a", "content": "t", "metadata": {"k": 2}, "distance": 0.5}, ("a", "t", {"k": 2})),
    ({"metadata": {}}, ("", "", {})),
])
def test_row_to_chunk(mapping, expected):
    chunk = row_to_chunk(_Row(**mapping))
    assert (chunk.id, chunk.content, chunk.metadata) == expected
    assert chunk.score is None


async def test_writes_never_reach_every_row(db, table):
    """A filter that yields no condition updates and deletes nothing; the
    row-based helpers find rows again by key."""
    dropped = QueryFilter(filters=[F.array_contains("metadata.items", "a")])
    async with db.engine.connect() as conn:
        from sqlalchemy.ext.asyncio import AsyncSession
        async with AsyncSession(bind=conn) as session:
            await execute_update_with_filters(session, table, {"content": "changed"}, dropped)
            await execute_delete_with_filters(session, table, dropped)
            await execute_delete_with_filters(session, table, None)
            rows = await execute_select(session, table, None)
            assert sorted(r.content for r in rows) == sorted(c for _, c, _ in ROWS)
            chosen = await execute_select(session, table, F.in_("id", ["r1", "r2"]).to_query_filter())
            await execute_update(session, table, {"content": "one"}, chosen[:1])
            await execute_delete(session, table, chosen[1:])
            await execute_delete(session, table, [])
            await execute_update_with_filters(session, table, {"content": "three"}, F.eq("id", "r3").to_query_filter())
            rows = {r.id: r.content for r in await execute_select(session, table, None)}
            assert rows == {"r1": "one", "r3": "three", "r4": "delta"}
            await session.rollback()


def test_table_without_primary_key_is_refused():
    table = sa.Table("nokey", sa.MetaData(), sa.Column("a", sa.Integer))

    async def run():
        await execute_delete(None, table, [_Row(a=1)])

    import asyncio
    with pytest.raises(ValueError, match=re.escape("Table 'nokey' has no primary key.")):
        asyncio.run(run())
