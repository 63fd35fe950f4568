"""The pgvector capability against PostgreSQL: schema set-up, writes, search,
update, delete and clear; and the pgvector text of vectors."""

import asyncio
import logging
import math

import pytest
import sqlalchemy as sa

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.postgresql import PostgreSQLDataStore, PostgreSQLVectorCapability
from vorn_datastore.data_store.postgresql.utils import validate_sql_identifier, vector_to_pg_text
from vorn_datastore.encryptor import AESGCMEncryptor

pytestmark = pytest.mark.engine("postgres")

DIM = 3


@pytest.mark.parametrize(("vector", "text"), [
    ([], "[]"),
    ([1, 2.5, -3], "[1.0,2.5,-3.0]"),
    ([0.1, 0.1 + 0.2], "[0.1,0.30000000000000004]"),
    ([1e-5, 1e15, 1e16, -0.0], "[1e-05,1000000000000000.0,1e+16,-0.0]"),
    ([1.7976931348623157e308, 5e-324, 123456789.125], "[1.7976931348623157e+308,5e-324,123456789.125]"),
    (["1.5", math.inf, -math.inf], "[1.5,inf,-inf]"),
    ((0.5, 0.25), "[0.5,0.25]"),
])
def test_vector_text(vector, text):
    assert vector_to_pg_text(vector) == text


def test_vector_text_refusals_and_identifiers():
    with pytest.raises(TypeError):
        vector_to_pg_text([1.0, None])
    with pytest.raises(ValueError):
        vector_to_pg_text(["abc"])
    for good in ("chunks", "_t1", "Embedding_2"):
        validate_sql_identifier(good, "table_name")
    for bad in ("", "1abc", "my-table", "public.chunks", "a b", "x;", "x\n"):
        with pytest.raises(ValueError, match="^Invalid table_name: must be a non-empty alphanumeric identifier"):
            validate_sql_identifier(bad, "table_name")


@pytest.fixture(params=["jsonb", "json"], ids=["new table", "old json table"])
async def store(request, postgres_engine):
    if request.param == "json":  # a table an earlier release made: metadata as json
        async with postgres_engine.begin() as conn:
            await conn.execute(sa.text("CREATE TABLE chunks (id VARCHAR NOT NULL PRIMARY KEY, content TEXT, metadata JSON)"))
    s = PostgreSQLDataStore(postgres_engine, embedding_dimension=DIM)
    await s.initialize()
    async with postgres_engine.connect() as conn:
        assert (await conn.execute(sa.text("SELECT data_type FROM information_schema.columns "
                                           "WHERE table_name = 'chunks' AND column_name = 'metadata'"))).scalar() == request.param
    s.with_fulltext().with_vector(FakeEMInvoker(DIM))
    yield s
    await s.close()


def chunk(i, **metadata):
    return Chunk(id=f"v{i}", content=f"vector chunk {i}", metadata={"rank": i, **metadata})


async def statements(engine, into):
    """Records the SQL text of every statement sent through `engine`."""
    sa.event.listen(engine.sync_engine, "before_cursor_execute",
                    lambda conn, cursor, statement, *args: into.append(statement))


def test_with_vector_fills_the_settings(postgres_engine):
    store = PostgreSQLDataStore(postgres_engine, table_name="docs", embedding_column="emb", embedding_dimension=7)
    em = FakeEMInvoker(7)
    vector = store.with_vector(em, default_batch_size=50, unknown="ignored").vector
    assert isinstance(vector, PostgreSQLVectorCapability)
    assert (vector.engine, vector.table_name, vector.embedding_column, vector.embedding_dimension) == (
        postgres_engine, "docs", "emb", 7)
    assert vector.em_invoker is em and vector._default_batch_size == 50
    with pytest.raises(TypeError, match="multiple values for keyword argument 'embedding_dimension'"):
        store.with_vector(em, embedding_dimension=3)
    assert store.vector is vector
    with pytest.raises(ValueError, match="Default batch size must be a positive integer."):
        store.with_vector(em, default_batch_size=0)


async def test_concurrent_first_use_adds_the_column_once(store, postgres_engine, caplog):
    sent = []
    await statements(postgres_engine, sent)
    vector = store.vector
    await asyncio.gather(*[vector.ensure_index() for _ in range(10)])
    assert sum("ALTER TABLE" in s for s in sent) == 1
    assert sum("CREATE EXTENSION" in s for s in sent) == 1
    # a second object finds the column gone from its stale view: the duplicate-column path
    other = PostgreSQLVectorCapability(postgres_engine, "chunks", "embedding", DIM, FakeEMInvoker(DIM))
    other._table = sa.Table("chunks", sa.MetaData(), sa.Column("id", sa.String, primary_key=True))
    with caplog.at_level(logging.INFO):
        await other.ensure_index()
    assert "Embedding column 'embedding' was already created concurrently." in caplog.text
    assert other._index_ensured and other._table is None


@pytest.mark.filterwarnings("ignore:Did not recognize type 'vector'")
async def test_mixed_case_column(postgres_engine):
    store = PostgreSQLDataStore(postgres_engine, embedding_column="Embedding", embedding_dimension=DIM)
    await store.initialize()
    vector = store.with_vector(FakeEMInvoker(DIM)).vector
    await vector.create_from_vector([(chunk(1), [1, 0, 0])])
    got = await vector.retrieve_by_vector([1, 0, 0])
    assert [(c.id, c.score) for c in got] == [("v1", 1.0)]
    async with postgres_engine.connect() as conn:
        names = await conn.run_sync(lambda c: [col["name"] for col in sa.inspect(c).get_columns("chunks")])
    assert "Embedding" in names


async def test_writes_and_search(store, postgres_engine):
    vector = store.vector
    with pytest.raises(RuntimeError, match="^Failed to create records: "):
        await vector.create_from_vector([(chunk(1), [1, 0, 0]), (chunk(1), [0, 1, 0])])
    assert await store.get_size() == 0  # the batch with a duplicate id stored nothing
    with pytest.raises(ValueError, match="Chunk content cannot be empty."):
        await vector.create_from_vector([(Chunk(id="e", content="  "), [1, 0, 0])])
    await vector.create_from_vector([(chunk(1, tag="a"), [1, 0, 0]), (chunk(2, tag="a"), [0, 1, 0]),
                                     (chunk(3, tag="b"), [1, 1, 0]), (chunk(4, tag="a"), [0.9, 0.1, 0])])
    await store.fulltext.create(Chunk(id="plain", content="no embedding", metadata={"tag": "a"}))
    got = await vector.retrieve_by_vector([1, 0, 0])
    assert [c.id for c in got] == ["v1", "v4", "v3", "v2"]  # "plain" has no embedding
    assert got[0].score == pytest.approx(1.0) and got[-1].score == pytest.approx(0.5)
    got = await vector.retrieve_by_vector([1, 0, 0], filters=F.eq("metadata.tag", "a"),
                                          options=QueryOptions(limit=1, offset=1))
    assert [c.id for c in got] == ["v4"]
    sent = []
    await statements(postgres_engine, sent)
    assert await vector.retrieve_by_vector([1, 0, 0], options=QueryOptions(limit=0)) == []
    assert sent == []
    by_text = await vector.retrieve("vector chunk 2", options=QueryOptions(limit=10))
    assert {c.id for c in by_text} == {"v1", "v2", "v3", "v4"}


async def test_update_delete_and_clear(store, postgres_engine, caplog):
    vector = store.vector
    await vector.create_from_vector([(chunk(i), [1, i, 0]) for i in range(1, 6)])
    values = {"vector": [0, 0, 1], "metadata": {"moved": True}}
    await vector.update(values, F.eq("id", "v1"))
    assert "vector" in values
    got = await vector.retrieve_by_vector([0, 0, 1], options=QueryOptions(limit=1))
    assert got[0].id == "v1" and got[0].score == pytest.approx(1.0) and got[0].metadata == {"rank": 1, "moved": True}
    await vector.delete(F.gte("metadata.rank", 2), QueryOptions(order_by="id", limit=2))
    assert sorted(c.id for c in await store.fulltext.retrieve()) == ["v1", "v4", "v5"]
    dropped = QueryFilter(filters=[F.array_contains("metadata.tags", "x")])
    with caplog.at_level(logging.INFO):
        await vector._delete(dropped, QueryOptions(limit=2))
        await vector._delete(QueryFilter(filters=[]), QueryOptions(limit=2))
        await vector._update({"content": "all"}, QueryFilter(filters=[QueryFilter(filters=[])]))
    assert sorted(c.id for c in await store.fulltext.retrieve()) == ["v1", "v4", "v5"]
    assert caplog.text.count("No filters provided for delete operation.") == 2
    await vector.delete(F.eq("id", "v5"))
    fresh = PostgreSQLVectorCapability(postgres_engine, "chunks", "embedding", DIM, FakeEMInvoker(DIM))
    await fresh.clear()  # no set-up needed
    assert not fresh._index_ensured and await store.get_size() == 0


@pytest.mark.parametrize("order", ["before", "after"])
async def test_encryption(postgres_engine, order):
    store = PostgreSQLDataStore(postgres_engine, embedding_dimension=DIM)
    await store.initialize()
    encryptor = AESGCMEncryptor(b"v" * 32)
    em = FakeEMInvoker(DIM)
    if order == "before":
        store.with_encryption(encryptor, ["content"]).with_vector(em)
    else:
        store.with_vector(em).with_encryption(encryptor, ["content"])
    await store.vector.create([Chunk(id="s", content="secret words")])
    async with postgres_engine.connect() as conn:
        assert (await conn.execute(sa.text("SELECT content FROM chunks"))).scalar() != "secret words"
    got = await store.vector.retrieve("secret words")
    assert got[0].content == "secret words" and got[0].score == pytest.approx(1.0)
