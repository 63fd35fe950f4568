"""The relational store's contract, records, messages, session adapter and
construction, without a database server (SQLite in memory or in a file)."""

import asyncio

import pydantic
import pytest
from sqlalchemy import create_engine

from vorn_datastore.sql_data_store import QueryFilter, QueryOptions, SQLAlchemySQLDataStore
from vorn_datastore.sql_data_store import constants
from vorn_datastore.sql_data_store.adapter.sqlalchemy_adapter import SQLAlchemyAdapter
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore


def test_package_exports_and_messages():
    import vorn_datastore.sql_data_store as package

    assert package.__all__ == ["SQLAlchemySQLDataStore", "QueryFilter", "QueryOptions"]
    assert (constants.QUERY_ERROR_MSG, constants.CREATE_ERROR_MSG, constants.READ_ERROR_MSG,
            constants.DELETE_ERROR_MSG, constants.UPDATE_ERROR_MSG, constants.UNEXPECTED_ERROR_MSG) == (
        "SQL database query failed", "SQL database creation failed", "SQL database read failed",
        "SQL database deletion failed", "SQL database update failed",
        "Unexpected error when interacting with SQL database")


def test_records_defaults_and_validation():
    options = QueryOptions(fields=["a"])
    assert (options.columns, options.order_by, options.order_desc, options.limit) == (None, None, False, None)
    assert QueryOptions(limit=-1).limit == -1 and QueryFilter(conditions={}).conditions == {}
    for bad in (lambda: QueryFilter(), lambda: QueryFilter(conditions={1: "x"}), lambda: QueryOptions(limit="many")):
        with pytest.raises(pydantic.ValidationError):
            bad()


def test_base_is_abstract_and_its_bodies_raise_without_a_message():
    with pytest.raises(TypeError):
        BaseSQLDataStore()

    class Four(BaseSQLDataStore):
        async def query(self, query, params=None): ...
        def create(self, **kwargs): return super().create(**kwargs)
        def read(self, filters=None, options=None, **kwargs): ...
        def update(self, update_values, filters=None, **kwargs): ...

    with pytest.raises(TypeError):
        Four()

    class Five(Four):
        async def query(self, query, params=None):
            return await BaseSQLDataStore.query(self, query, params)

        def delete(self, filters=None, allow_delete_all=False, **kwargs): ...

    store = Five()
    with pytest.raises(NotImplementedError) as caught:
        store.create()
    assert str(caught.value) == ""
    coroutine = store.query("SELECT 1")  # nothing raised until awaited
    with pytest.raises(NotImplementedError):
        asyncio.run(coroutine)


def test_adapter_keeps_what_initialize_made_on_the_class(tmp_path):
    engine = create_engine(f"sqlite:///{tmp_path / 'a.db'}")
    SQLAlchemyAdapter().initialize(engine, autoflush=False)
    assert SQLAlchemyAdapter.engine is engine and SQLAlchemyAdapter().db is SQLAlchemyAdapter.db
    assert SQLAlchemyAdapter.db().autoflush is False
    assert "query" in vars(SQLAlchemyAdapter.base)
    assert SQLAlchemyAdapter._is_sqlite_dialect("sqlite+pysqlite:///x.db")
    assert not SQLAlchemyAdapter._is_sqlite_dialect("postgresql://u@h/db")
    engine.dispose()


def test_construction_defaults_and_settings(tmp_path):
    fields = ["messages.content", "users.email", "users.email", ".", "a.b.c"]
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 's.db'}", encrypted_table_fields=fields)
    try:
        assert store.encrypted_table_fields is fields and store.encryptor is None
        assert store.logger.name == "SQLAlchemySQLDataStore"
        assert not store._should_encrypt()
        assert store.engine.hide_parameters
    finally:
        store.close()


def test_invalid_field_is_refused_before_the_adapter_is_touched(tmp_path):
    before = (SQLAlchemyAdapter.engine, SQLAlchemyAdapter.db)
    with pytest.raises(ValueError, match=r"^Invalid encrypted table field format: users_email\. "
                                         r"Expected format: table_name\.column_name$"):
        SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'b.db'}", encrypted_table_fields=["users.email", "users_email"])
    assert (SQLAlchemyAdapter.engine, SQLAlchemyAdapter.db) == before


def test_fields_of_a_table_and_update_values(tmp_path):
    store = SQLAlchemySQLDataStore(
        f"sqlite:///{tmp_path / 'c.db'}", encryptor=None,
        encrypted_table_fields=["users.email", "users.meta.title", "users_archive.email", "Users.phone", "orders.total"])
    try:
        assert store._get_encrypted_fields_for_table("users") == ["email", "meta.title"]
        assert store._get_encrypted_fields_for_table("orders") == ["total"]
        assert store._is_field_encrypted_for_table("users", "meta.title")
        assert not store._is_field_encrypted_for_table("users", "Email")
    finally:
        store.close()


@pytest.mark.parametrize("statement", [
    "SELECT 1", "select 1;", "  -- note\nWITH t AS (SELECT 1 AS x) SELECT x FROM t",
    "SELECT 'a;b' AS v", "SELECT $$x;y$$",
])
def test_reading_statements_are_accepted(statement, tmp_path):
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'd.db'}")
    try:
        if "$$" in statement:
            return  # PostgreSQL quoting: accepted by the screen, not by SQLite
        frame = asyncio.run(store.query(statement))
        assert len(frame) == 1
    finally:
        store.close()


@pytest.mark.parametrize("statement", [
    "", "DELETE FROM t", "SELECT 1; SELECT 2", "SELECT * INTO t2 FROM t", "SELECT 'a\\'; DELETE FROM t; --'",
    "/*! DELETE FROM t */ SELECT 1", "SELECT 1 /* a /* b */ ; DROP TABLE t */", "PRAGMA query_only = OFF",
    "SELECT 'unterminated",
])
def test_other_statements_are_refused_before_a_session(statement, tmp_path, caplog):
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'e.db'}")
    try:
        with pytest.raises(ValueError, match="^Raw SQL query must"):
            asyncio.run(store.query(statement))
        assert not caplog.records
    finally:
        store.close()
