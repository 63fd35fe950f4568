"""The SQL data store and its full-text capability on each database."""

import logging
import re

import pytest
import sqlalchemy as sa
from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import AsyncSession

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.sql import SQLDataStore, SQLFulltextCapability
from vorn_datastore.data_store.sql.query import row_to_chunk
from vorn_datastore.data_store.sql.schema import ChunkModel
from vorn_datastore.encryptor import AESGCMEncryptor


def chunks(n=6):
    return [Chunk(id=f"c{i}", content=f"text {i}", metadata={"rank": i, "tag": "odd" if i % 2 else "even",
                                                             "keep": f"k{i}"}) for i in range(n)]


@pytest.fixture
async def store(db):
    s = SQLDataStore(db.engine)
    await s.initialize()
    s.with_fulltext()
    yield s
    await s.close()


async def all_ids(store):
    return sorted(c.id for c in await store.fulltext.retrieve())


async def raw_rows(db, table="chunks"):
    async with db.engine.connect() as conn:
        rows = (await conn.execute(sa.text(f"SELECT id, content, metadata FROM {table} ORDER BY id"))).all()
    return rows


# --- engines and URLs -----------------------------------------------------------------------

@pytest.mark.parametrize(("given", "expected"), [
    ("postgresql://u:p@h:1/d", "postgresql+asyncpg://u:p@h:1/d"),
    ("mysql://u:p@h/d?charset=utf8mb4", "mysql+aiomysql://u:p@h/d?charset=utf8mb4"),
    ("sqlite:///x.db", "sqlite+aiosqlite:///x.db"),
    ("postgresql+psycopg://u:p@h/d", "postgresql+psycopg://u:p@h/d"),
    ("oracle://u:p@h/d", "oracle://u:p@h/d"),
])
def test_url_normaliser(given, expected):
    assert SQLDataStore._normalize_async_url(given) == expected
    record = SQLDataStore._normalize_async_url(make_url(given))
    assert record.render_as_string(hide_password=False) == expected


def test_url_normaliser_keeps_a_driver_and_refuses_pool_kwargs():
    text = "postgresql+psycopg2://u:p@h/d"
    assert SQLDataStore._normalize_async_url(text) is text
    with pytest.raises(ValueError, match="conflict with pool_size/max_overflow: {'pool_recycle'}"):
        SQLDataStore("sqlite:///x.db", pool_recycle=10)
    assert SQLDataStore._convert_to_sync_url("postgresql+asyncpg://u:p@h/d") == "postgresql://u:p@h/d"


async def test_owned_engine_is_disposed_and_shared_one_is_not(db, url_of):
    owned = SQLDataStore(url_of(db))
    assert owned._owns_engine and owned.engine.url.drivername.count("+") == 1
    await owned.initialize()
    await owned.initialize()  # harmless
    await owned.close()
    assert owned.engine.sync_engine.pool.checkedin() == 0
    shared = SQLDataStore(db.engine)
    await shared.initialize()
    await shared.close()
    async with db.engine.connect() as conn:  # still usable
        assert (await conn.execute(sa.text("SELECT COUNT(*) FROM chunks"))).scalar() == 0


def test_capabilities_and_session_property(db):
    store = SQLDataStore(db.engine)
    assert store.supported_capabilities == [CapabilityType.FULLTEXT]
    with pytest.raises(NotRegisteredException):
        store.fulltext
    with pytest.raises(NotSupportedException):
        store.vector
    with pytest.raises(TypeError, match="^session must be an AsyncSession instance or None, got str$"):
        store.session = "x"
    session = AsyncSession(db.engine)
    store.session = session
    assert store.session is session
    store.session = None
    assert store.session is None


# --- full-text ------------------------------------------------------------------------------

async def test_create_retrieve_and_size(db, store):
    ft = store.fulltext
    await ft.create([])
    await ft.create(chunks())
    assert await store.get_size() == 6
    assert await store.get_size(F.eq("metadata.tag", "odd")) == 3
    assert await store.get_size(F.eq("metadata.tag", "odd").to_query_filter()) == 3
    got = await ft.retrieve(F.gte("metadata.rank", 2), QueryOptions(order_by="metadata.rank", order_desc=True,
                                                                     limit=2, offset=1))
    assert [c.id for c in got] == ["c4", "c3"]  # "rank" sorts as text: one digit each here
    assert got[0].metadata == {"rank": 4, "tag": "even", "keep": "k4"} and got[0].score is None
    with pytest.raises(RuntimeError, match="^Failed to create records: "):
        await ft.create(Chunk(id="c1", content="again"))
    with pytest.raises(NotImplementedError, match="Fuzzy search is not supported in SQL fulltext capability."):
        await ft.retrieve_fuzzy("text")


async def test_model_rows(db, store):
    ft = store.fulltext
    await ft.create([Chunk(id="a", content="chunk"), ChunkModel(id="m", content="model", metadata_column={"x": 1})])
    assert await all_ids(store) == ["a", "m"]

    class Other(sa.orm.declarative_base()):
        __tablename__ = "other"
        id = sa.Column(sa.String(20), primary_key=True)

    with pytest.raises(ValueError, match=re.escape(
            "DeclarativeBase model has __tablename__='other' but this capability operates on table 'chunks'.")):
        await ft.create([Chunk(id="b", content="first"), Other(id="o")])
    assert await all_ids(store) == ["a", "m"]  # nothing of the refused call


async def test_update_merges_metadata(db, store):
    ft = store.fulltext
    await ft.create(chunks(3))
    await ft.update({"metadata": {"tag": "new", "extra": [1, {"a": None}]}}, F.eq("id", "c1"))
    await ft.update({"content": "changed"}, F.lte("metadata.rank", 1))
    got = {c.id: c for c in await ft.retrieve()}
    assert got["c1"].metadata == {"rank": 1, "tag": "new", "keep": "k1", "extra": [1, {"a": None}]}
    assert got["c0"].metadata == {"rank": 0, "tag": "even", "keep": "k0"}
    assert [got[i].content for i in ("c0", "c1", "c2")] == ["changed", "changed", "text 2"]


async def test_deletes_and_clear(db, store, caplog):
    ft = store.fulltext
    await ft.create(chunks())
    await ft.delete(F.eq("metadata.tag", "odd"), QueryOptions(order_by="id", order_desc=True, limit=2))
    assert await all_ids(store) == ["c0", "c1", "c2", "c4"]
    await ft.delete(F.eq("metadata.tag", "even"))
    assert await all_ids(store) == ["c1"]
    with caplog.at_level(logging.INFO):
        await ft.delete(None, QueryOptions(limit=5))
        await ft.update({"content": "x"}, None)
    assert "No filters provided for delete operation. No records will be deleted." in caplog.text
    assert "No filters provided for update operation. Skipping update." in caplog.text
    await ft.delete(QueryFilter(filters=[]), QueryOptions(limit=5))  # options alone choose rows of the table
    assert await all_ids(store) == []
    await ft.create(chunks(2))
    await ft.clear()
    await ft.clear()
    assert await store.get_size() == 0


@pytest.mark.parametrize("filters", [
    F.gt("metadata.rank", None), F.gte("metadata.rank", None), F.lt("id", None), F.lte("metadata.rank", None),
    # NULL is neither true nor false: its negation selects no row either
    F.not_(F.gte("metadata.rank", None)),
], ids=["gt", "gte", "lt_column", "lte", "not_gte"])
async def test_an_order_against_none_matches_no_row(db, store, filters):
    ft = store.fulltext
    await ft.create(chunks())
    assert await ft.retrieve(filters) == []
    assert await store.get_size(filters) == 0
    await ft.delete(filters)
    assert await all_ids(store) == ["c0", "c1", "c2", "c3", "c4", "c5"]
    # beside a clause that selects, the AND still selects nothing and the OR what that clause selects
    assert await ft.retrieve(F.and_(filters, F.eq("metadata.tag", "odd"))) == []
    found = await ft.retrieve(F.or_(filters, F.eq("metadata.tag", "odd")), QueryOptions(order_by="id"))
    assert [c.id for c in found] == ["c1", "c3", "c5"]


async def test_a_filter_without_condition_changes_nothing(db, store, caplog):
    """A filter whose clauses all drop out (reached past the feature check)
    neither updates nor deletes every row."""
    ft = store.fulltext
    await ft.create(chunks(3))
    dropped = QueryFilter(filters=[F.array_contains("metadata.tag", "odd")])
    with caplog.at_level(logging.INFO):
        await ft._update({"content": "all"}, dropped)
        await ft._delete(dropped)
        await ft._delete(dropped, QueryOptions(limit=2))
    assert await all_ids(store) == ["c0", "c1", "c2"]
    assert {c.content for c in await ft.retrieve()} == {"text 0", "text 1", "text 2"}
    assert caplog.text.count("No filters provided for delete operation.") == 2
    assert "No filters provided for update operation. Skipping update." in caplog.text


async def test_other_table_name_round_trips(db):
    store = SQLDataStore(db.engine, table_name="docs")
    await store.initialize()
    store.with_fulltext()
    await store.fulltext.create(chunks(2))
    await store.fulltext.update({"metadata": {"tag": "t"}}, F.eq("id", "c0"))
    assert [c.metadata["tag"] for c in await store.fulltext.retrieve(F.eq("id", "c0"))] == ["t"]
    assert await store.get_size() == 2
    async with db.engine.connect() as conn:
        tables = await conn.run_sync(lambda c: sa.inspect(c).get_table_names())
    assert "docs" in tables and "chunks" not in tables
    await store.fulltext.clear()


async def test_missing_table(db):
    store = SQLDataStore(db.engine, table_name="absent").with_fulltext()
    with pytest.raises(RuntimeError, match="^Failed to reflect table 'absent': "):
        await store.fulltext.retrieve()
    with pytest.raises(RuntimeError, match="^Failed to get size: "):
        await store.get_size()


async def test_retrieval_reads_any_column_layout(db):
    """Retrieved rows become chunks as row_to_chunk reads them, whatever the
    table's column order: metadata kept as text (JSON, not JSON, NULL), no
    content column, a column besides."""
    async with db.engine.begin() as conn:
        await conn.execute(sa.text("CREATE TABLE plain (metadata TEXT, note TEXT, id VARCHAR(20) PRIMARY KEY)"))
        await conn.execute(sa.text("INSERT INTO plain (id, metadata, note) VALUES ('a', NULL, 'x'), "
                                   "('b', 'not json', 'y'), ('c', '{\"k\": [1, 2]}', 'z')"))
    got = await SQLFulltextCapability(db.engine, "plain").retrieve(options=QueryOptions(order_by="id"))
    assert [(c.id, c.content, c.metadata) for c in got] == [("a", "", {}), ("b", "", {}), ("c", "", {"k": [1, 2]})]
    async with db.engine.connect() as conn:
        rows = (await conn.execute(sa.text("SELECT * FROM plain ORDER BY id"))).all()
    assert [row_to_chunk(row) for row in rows] == got


@pytest.mark.parametrize("order", ["before", "after"])
async def test_encryption_stores_ciphertext(db, order):
    encryptor = AESGCMEncryptor(b"k" * 32)
    store = SQLDataStore(db.engine)
    await store.initialize()
    if order == "before":
        store.with_encryption(encryptor, ["content", "metadata.secret"]).with_fulltext()
    else:
        store.with_fulltext().with_encryption(encryptor, ["content", "metadata.secret"])
    await store.fulltext.create([Chunk(id="a", content="plain a", metadata={"secret": "s1", "open": "o"}),
                                 ChunkModel(id="m", content="plain m", metadata_column={"secret": "s2"})])
    import json
    stored = {r.id: (r.content, r.metadata if isinstance(r.metadata, dict) else json.loads(r.metadata))
              for r in await raw_rows(db)}
    assert stored["a"][0] != "plain a" and stored["m"][0] != "plain m"
    assert stored["a"][1]["secret"] != "s1" and stored["a"][1]["open"] == "o" and stored["m"][1]["secret"] != "s2"
    got = {c.id: c for c in await store.fulltext.retrieve()}
    assert (got["a"].content, got["a"].metadata["secret"]) == ("plain a", "s1")
    assert (got["m"].content, got["m"].metadata["secret"]) == ("plain m", "s2")


async def test_raw_query_and_filter_text(db, store, url_of):
    await store.fulltext.create(chunks(3))
    with pytest.raises(ValueError, match="Raw SQL query only supports read-only statements."):
        await store.query("DELETE FROM chunks")
    frame = await store.query("SELECT id FROM chunks WHERE id <> :skip ORDER BY id", {"skip": "c1"})
    assert list(frame["id"]) == ["c0", "c2"]
    async with AsyncSession(db.engine) as session:
        store.session = session
        assert await store.get_size() == 3 and len(await store.query("SELECT id FROM chunks")) == 3
        store.session = None
    assert SQLDataStore.translate_query_filter(F.eq("id", "test"), engine_or_url=url_of(db)) == "chunks.id = 'test'"
    assert SQLDataStore.translate_query_filter(None, engine_or_url=db.engine) is None
    text = SQLDataStore.translate_query_filter(F.eq("metadata.tag", "odd"), engine_or_url=db.engine)
    assert "'odd'" in text and "metadata" in text
    with pytest.raises(ValueError, match="engine_or_url is required for table reflection"):
        SQLDataStore.translate_query_filter(None)
    with pytest.raises(RuntimeError, match="^Failed to reflect table 'nope': "):
        SQLDataStore.translate_query_filter(None, table_name="nope", engine_or_url=db.engine)


async def test_errors_and_logs_of_a_store_made_from_a_url_carry_no_row_data_or_password(db, url_of, caplog):
    """A failed insert names the statement, not its values; a refused login
    names no password."""
    store = SQLDataStore(url_of(db)).with_fulltext()  # no table made: the insert fails
    try:
        with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError, match="^Failed to create records: ") as caught:
            await store.fulltext.create(Chunk(id="row-secret-id", content="row-secret-content",
                                              metadata={"topic": "row-secret-topic"}))
    finally:
        await store.close()
    assert "INSERT" in str(caught.value)
    assert "row-secret" not in str(caught.value)
    assert caplog.records and all("row-secret" not in r.getMessage() for r in caplog.records)
    if db.kind == "sqlite":
        return
    bad = make_url(url_of(db)).set(password="wrong-password-secret").render_as_string(hide_password=False)
    store = SQLDataStore(bad)
    try:
        with pytest.raises(Exception) as refused:
            await store.initialize()
    finally:
        await store.close()
    assert "wrong-password-secret" not in str(refused.value) and "wrong-password-secret" not in caplog.text
