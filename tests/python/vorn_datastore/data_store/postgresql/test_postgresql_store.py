"""The PostgreSQL store: JSONB filters, the full-text capability and the
store's own members, against PostgreSQL."""

import json
import re

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import postgresql

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.exceptions import NotRegisteredException, NotSupportedException
from vorn_datastore.data_store.postgresql import PostgreSQLDataStore, PostgreSQLFulltextCapability
from vorn_datastore.data_store.postgresql.query_translator import _OPERATOR_MAP, PostgreSQLQueryTranslator
from vorn_datastore.data_store.sql import SQLDataStore, SQLFulltextCapability
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator
from vorn_datastore.data_store.sql.schema import ChunkModel
from vorn_datastore.encryptor import AESGCMEncryptor

pytestmark = pytest.mark.engine("postgres")

DOCS = [
    Chunk(id="d1", content="Alpha 50%_OFF today", metadata={"year": 2021, "n": 10, "flag": True, "src": "web",
                                                          "info": {"lang": "en", "tags": ["a", "b"]}, "code": "007"}),
    Chunk(id="d2", content="beta 50x off", metadata={"year": 2019, "n": 9, "flag": False, "src": "pdf",
                                                     "info": {"lang": "de", "tags": ["c"]}, "code": "42"}),
    Chunk(id="d3", content="gamma", metadata={"year": 2020.5, "src": None, "n": "11"}),
    Chunk(id="d4", content="delta", metadata={}),
]


# A table the store makes holds the metadata as jsonb; one made with json (by
# an earlier release) is read, filtered and written as it is.
OLD_JSON_TABLE = "CREATE TABLE chunks (id VARCHAR NOT NULL PRIMARY KEY, content TEXT, metadata JSON)"


async def metadata_column_type(engine):
    async with engine.connect() as conn:
        return (await conn.execute(sa.text(
            "SELECT data_type FROM information_schema.columns WHERE table_name = 'chunks' AND column_name = 'metadata'"
        ))).scalar()


@pytest.fixture(params=["jsonb", "json"], ids=["new table", "old json table"])
async def store(request, postgres_engine):
    if request.param == "json":
        async with postgres_engine.begin() as conn:
            await conn.execute(sa.text(OLD_JSON_TABLE))
    s = PostgreSQLDataStore(postgres_engine)
    await s.initialize()
    assert await metadata_column_type(postgres_engine) == request.param
    s.with_fulltext()
    await s.fulltext.create([c.model_copy(deep=True) for c in DOCS])
    yield s
    await s.close()


def ids(*names):
    return set(names)


CASES = [
    ("text_path", F.eq("metadata.src", "web"), ids("d1")),
    ("number_gt_is_numeric", F.gt("metadata.n", 9), ids("d1")),
    ("number_on_text_element_is_null", F.lt("metadata.n", 100), ids("d1", "d2")),
    ("year_gt", F.gt("metadata.year", 2020), ids("d1", "d3")),
    ("float_lte", F.lte("metadata.year", 2020.5), ids("d2", "d3")),
    ("text_compare_is_textual", F.gt("metadata.n", "9"), ids()),
    ("bool_true", F.eq("metadata.flag", True), ids("d1")),
    ("bool_ne", F.ne("metadata.flag", True), ids("d2")),
    ("nested", F.eq("metadata.info.lang", "de"), ids("d2")),
    ("array_index", F.eq("metadata.info.tags[1]", "b"), ids("d1")),
    ("leading_zeros_index", F.eq("metadata.info.tags[000]", "c"), ids("d2")),
    ("in_text", F.in_("metadata.src", ["web", "pdf"]), ids("d1", "d2")),
    ("in_numbers", F.in_("metadata.n", [9, 10]), ids("d1", "d2")),
    ("nin_text", F.nin("metadata.src", ["web"]), ids("d2")),
    ("in_empty", F.in_("metadata.src", []), ids()),
    ("exists_null_is_absent", F.exists("metadata.src"), ids("d1", "d2")),
    ("not_exists", F.not_(F.exists("metadata.src")), ids("d3", "d4")),
    ("ilike_literal_signs", F.text_contains("content", "50%_off"), ids("d1")),
    ("ilike_case", F.text_contains("content", "ALPHA"), ids("d1")),
    ("ilike_path", F.text_contains("metadata.src", "WE"), ids("d1")),
    ("numeric_text_stays_text", F.eq("metadata.code", "007"), ids("d1")),
    ("number_against_text_value", F.eq("metadata.code", 42), ids()),
    ("column", F.in_("id", ["d1", "d4"]), ids("d1", "d4")),
    ("not", F.not_(F.eq("metadata.src", "web")), ids("d2")),
    ("or", F.or_(F.eq("id", "d4"), F.gt("metadata.n", 9)), ids("d1", "d4")),
    ("unknown_column", F.eq("nosuch", 1), (ValueError, "Column 'nosuch' does not exist in table 'chunks'")),
    ("unknown_json_column", F.eq("nosuch.a", 1), (ValueError, "Column 'nosuch' does not exist in table 'chunks'")),
    ("empty_column_name", F.eq(".a", 1), (ValueError, "Column '' does not exist in table 'chunks'")),
    ("gt_none", F.gt("metadata.n", None), ids()),
    ("lte_none_column", F.lte("id", None), ids()),
    ("not_lt_none", F.not_(F.lt("metadata.year", None)), ids()),
    ("eq_none_is_null", F.eq("metadata.src", None), ids("d3", "d4")),
    ("fuzzy", F.fuzzy("content", "x"), (NotImplementedError, "Operator 'fuzzy' is not supported by PostgreSQL")),
]


async def test_jsonb_filter_table(store):
    cap = store.fulltext
    table = await cap._get_table()
    translator = PostgreSQLQueryTranslator(table)
    failures = []
    for name, f, expected in CASES:
        qf = f.to_query_filter() if isinstance(f, FilterClause) else f
        try:
            async with store.engine.connect() as conn:
                rows = (await conn.execute(translator.apply_filters(sa.select(table), qf))).all()
            got = {r.id for r in rows}
        except Exception as exc:  # noqa: BLE001 - the table says which refusals are expected
            got = (type(exc), str(exc))
        ok = (isinstance(got, tuple) and issubclass(got[0], expected[0]) and got[1].startswith(expected[1])
              if isinstance(expected, tuple) else got == expected)
        if not ok:
            failures.append(f"{name}: expected {expected}, got {got}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("filters", [F.gte("metadata.n", None), F.not_(F.lt("metadata.year", None))])
async def test_an_order_against_none_selects_no_row_by_any_operation(store, filters):
    assert await store.fulltext.retrieve(filters) == []
    assert await store.get_size(filters) == 0
    await store.fulltext.delete(filters)
    assert await store.get_size() == 4


async def test_unknown_column_deletes_nothing(store):
    with pytest.raises(ValueError, match="Column 'nosuch' does not exist"):
        await store.fulltext.delete(F.and_(F.eq("nosuch", 1), F.eq("metadata.src", "web")))
    assert await store.get_size() == 4


def test_translator_shapes():
    translator = PostgreSQLQueryTranslator(ChunkModel.__table__)
    condition = translator.translate(F.eq("metadata.source", "web").to_query_filter())
    text = str(condition.compile(dialect=postgresql.dialect()))
    assert text.startswith("jsonb_extract_path_text(CAST(chunks.metadata AS JSONB), ")
    params = condition.compile(dialect=postgresql.dialect()).params
    assert sorted(params.values()) == ["source", "web"]
    steps = translator._jsonb_path_expr(ChunkModel.__table__.c.metadata, "a[007]['x'][-1]..b[]")
    assert list(steps.compile(dialect=postgresql.dialect()).params.values()) == ["a", "7", "'x'", "-1", "b"]
    assert set(_OPERATOR_MAP) == {"==", "!=", ">", ">=", "<", "<=", "in", "nin", "exists"}
    assert PostgreSQLFulltextCapability.query_translator_class is PostgreSQLQueryTranslator
    assert SQLFulltextCapability.query_translator_class is SQLQueryTranslator
    with pytest.raises(TypeError):
        _OPERATOR_MAP["any"] = None


async def test_store_engine_and_members(postgres_database, postgres_engine):
    url = postgres_database.sqlalchemy_url().set(drivername="postgresql").render_as_string(hide_password=False)
    owned = PostgreSQLDataStore(url)
    assert owned.engine.url.drivername == "postgresql+asyncpg"
    assert (owned.table_name, owned.embedding_column, owned.embedding_dimension) == ("chunks", "embedding", 1536)
    await owned.initialize()
    await owned.close()
    assert owned.engine.sync_engine.pool.checkedin() == 0
    shared = PostgreSQLDataStore(postgres_engine)
    await shared.close()
    async with postgres_engine.connect() as conn:
        assert (await conn.execute(sa.text("SELECT 1"))).scalar() == 1
    assert shared.supported_capabilities == [CapabilityType.FULLTEXT, CapabilityType.VECTOR]
    assert shared.supported_capabilities is not shared.supported_capabilities
    with pytest.raises(NotRegisteredException):
        shared.fulltext
    with pytest.raises(NotSupportedException):
        shared.hybrid
    with pytest.raises(TypeError):
        shared.with_fulltext(default_batch_size=10)
    first = shared.with_fulltext().fulltext
    assert isinstance(first, PostgreSQLFulltextCapability) and shared.with_fulltext().fulltext is not first
    with pytest.raises(TypeError, match="multiple values for keyword argument 'table_name'"):
        shared.with_vector(None, table_name="other")
    with pytest.raises(ValueError, match="engine_or_url is required for table reflection"):
        PostgreSQLDataStore.translate_query_filter(None)


async def test_filter_text_and_size(store, postgres_engine):
    text = PostgreSQLDataStore.translate_query_filter(F.eq("metadata.src", "web"), engine_or_url=postgres_engine)
    assert text == "jsonb_extract_path_text(CAST(chunks.metadata AS JSONB), 'src') = 'web'"
    plain = SQLDataStore.translate_query_filter(F.eq("metadata.src", "web"), engine_or_url=postgres_engine)
    assert "jsonb_extract_path_text" not in plain
    assert await store.get_size() == 4
    assert await store.get_size(F.gt("metadata.year", 2020)) == 2


async def test_fulltext_operations(store):
    kind = await metadata_column_type(store.engine)
    ft = store.fulltext
    got = await ft.retrieve(F.exists("id"), QueryOptions(order_by="id", order_desc=True, limit=2, offset=1))
    assert [c.id for c in got] == ["d3", "d2"]
    await ft.update({"metadata": {"src": "new"}, "content": "changed"}, F.eq("metadata.flag", True))
    d1 = (await ft.retrieve(F.eq("id", "d1")))[0]
    assert d1.content == "changed" and d1.metadata["src"] == "new" and d1.metadata["year"] == 2021
    await ft.delete(F.exists("id"), QueryOptions(order_by="id", limit=2))
    assert sorted(c.id for c in await ft.retrieve()) == ["d3", "d4"]
    await ft.delete(F.eq("id", "d3"))
    await ft.delete(None, QueryOptions(limit=5))
    assert [c.id for c in await ft.retrieve()] == ["d4"]
    await ft.clear()
    assert await store.get_size() == 0
    assert await metadata_column_type(store.engine) == kind  # writes keep the table's own type
    with pytest.raises(NotImplementedError, match="Fuzzy search is not supported in SQL fulltext capability."):
        await ft.retrieve_fuzzy("abc")
    with pytest.raises(ValueError, match="Unsupported filter operator"):
        await ft.retrieve(F.array_contains("metadata.tags", "a"))


@pytest.mark.parametrize("order", ["before", "after"])
async def test_encryption(postgres_engine, order):
    store = PostgreSQLDataStore(postgres_engine)
    await store.initialize()
    encryptor = AESGCMEncryptor(b"p" * 32)
    if order == "before":
        store.with_encryption(encryptor, ["content"]).with_fulltext()
    else:
        store.with_fulltext().with_encryption(encryptor, ["content"])
    await store.fulltext.create(Chunk(id="s", content="secret text"))
    async with postgres_engine.connect() as conn:
        stored = (await conn.execute(sa.text("SELECT content FROM chunks"))).scalar()
    assert stored != "secret text"
    assert (await store.fulltext.retrieve())[0].content == "secret text"
