# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The SQL data store."""

from typing import Any, ClassVar

from pandas import DataFrame
from sqlalchemy import Table
from sqlalchemy.engine import Dialect, URL
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession

from vorn_datastore.core import FilterClause, QueryFilter
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.sql.fulltext import SQLFulltextCapability
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator
from vorn_datastore.encryptor.encryptor import BaseEncryptor

_ASYNC_DRIVER_MAP: dict[str, str]
_POOL_KWARGS: set[str]

class SQLDataStore(BaseDataStore):
    """Data store on one table of a relational database (SQLite, PostgreSQL or a
    MySQL-dialect server) reached through an asynchronous SQLAlchemy engine.

    Built from a URL, the store owns its engine (the asynchronous driver is added when
    the URL names none) and disposes it on ``close``; an engine handed in stays the
    caller's. ``initialize`` creates the chunk table under ``table_name``. Raw reads
    (``query``) pass a read-only screen and run in a read-only transaction that is
    rolled back.
    """

    query_translator_class: ClassVar[type[SQLQueryTranslator]] = ...
    engine: AsyncEngine
    table_name: str

    def __init__(
        self,
        engine_or_url: AsyncEngine | str | URL,
        pool_size: int = 10,
        max_overflow: int = 10,
        table_name: str = 'chunks',
        **engine_kwargs: Any,
    ):
        """Adopt ``engine_or_url`` when it is an engine, else build and own one on the URL."""
    async def initialize(self) -> None:
        """Create the chunk table (under ``table_name``) when it does not exist."""
    async def close(self) -> None:
        """Dispose the engine when the store built it."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text only (a new list on each read)."""
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of rows of the table, or of those the filter selects."""
    async def query(self, query: str, params: dict[str, Any] | None = None, max_rows: int | None = 10000) -> DataFrame:
        """A read-only raw SQL query's rows as a DataFrame (see ``execute_raw_query``)."""
    @property
    def session(self) -> AsyncSession | None:
        """The injected session of ``get_size`` and ``query``, or None."""
    @session.setter
    def session(self, value: AsyncSession | None) -> None: ...
    @property
    def fulltext(self) -> SQLFulltextCapability:
        """The registered full-text capability."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> SQLDataStore:
        """Encrypt ``fields`` in every registered capability."""
    def with_fulltext(self) -> SQLDataStore:
        """Register the full-text capability on this store's engine and table."""
    @classmethod
    def translate_query_filter(
        cls,
        query_filter: FilterClause | QueryFilter | None = None,
        table_name: str = 'chunks',
        engine_or_url: AsyncEngine | str | URL | None = None,
    ) -> str | None:
        """The filter's WHERE text for the database of ``engine_or_url`` (values inlined),
        from a reflection of ``table_name``; None when the filter yields no condition."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> SQLFulltextCapability:
        """A full-text capability on ``engine`` and ``table_name``."""
    @staticmethod
    def _normalize_async_url(url: str | URL) -> str | URL:
        """The URL with its dialect's asynchronous driver when it names none (text for text)."""
    async def _ensure_table_exists(self) -> None:
        """Create the chunk table under ``table_name`` when missing."""
    @classmethod
    def _convert_to_sync_url(cls, engine_or_url: AsyncEngine | str | URL) -> str:
        """The URL text without its asynchronous driver."""
    @classmethod
    def _reflect_table_from_engine(
        cls, engine_or_url: AsyncEngine | str | URL, table_name: str
    ) -> tuple[Table, Dialect]:
        """The table and dialect read through a short-lived synchronous engine."""

__all__ = [
    "SQLDataStore",
]
