# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The SQL full-text capability."""

from collections.abc import Mapping
from typing import Any, ClassVar

from sqlalchemy import Table
from sqlalchemy.engine import Row
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker
from sqlalchemy.orm import DeclarativeBase

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseFulltextCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.sql.query_translator import SQLQueryTranslator

class SQLFulltextCapability(BaseFulltextCapability):
    """Full-text capability over one table of a relational database.

    Chunks are rows ("id", "content", JSON "metadata") of the table named
    ``table_name``; retrieval filters with the translator of
    ``query_translator_class`` and orders, limits and pages by the options. There is
    no fuzzy search. An update or delete whose filter yields no condition changes
    nothing; an update of "metadata" sets the given top-level keys and keeps the
    others.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    query_translator_class: ClassVar[type[SQLQueryTranslator]] = ...
    engine: AsyncEngine
    table_name: str
    session_factory: async_sessionmaker[AsyncSession]

    def __init__(
        self,
        engine: AsyncEngine,
        table_name: str,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ):
        """Bind to ``table_name`` on ``engine``; no database work."""
    async def create(
        self, data: Chunk | DeclarativeBase | list[Any], batch_size: int | None = None, **kwargs: Any
    ) -> None:
        """Store chunks (batched, encrypted when configured) and then rows of mapped models of
        this table in one commit; a model of another table is refused before anything is
        written. Chunk-model rows are encrypted like chunks."""
    async def _create(self, chunks: list[Chunk], **kwargs: Any) -> None:
        """Insert one batch of chunks in one statement and one commit."""
    async def _retrieve(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """The rows the filter selects, ordered and paged by the options, as stored."""
    async def _retrieve_fuzzy(
        self,
        query: str,
        max_distance: int,
        filters: FilterClause | QueryFilter | None,
        options: QueryOptions | None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Always NotImplementedError."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """One UPDATE of the rows the filter selects and one commit."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete the rows the filter selects, or (with limit, offset or ordering) the rows a
        select with those options chooses, by key; one commit."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every row of the table."""
    async def _execute_select_query(
        self, session: AsyncSession, filters: QueryFilter | None, options: QueryOptions | None = None
    ) -> list[Row[Any]]:
        """Every column of the selected rows, on the given session."""
    @staticmethod
    def _process_filters(filters: FilterClause | QueryFilter | None) -> QueryFilter | None:
        """A clause as a one-clause filter; anything else unchanged."""
    async def _get_translator(self) -> SQLQueryTranslator:
        """The translator on the reflected table, built once."""
    async def _get_table(self) -> Table:
        """The table, reflected once; RuntimeError "Failed to reflect table ..." otherwise."""

__all__ = [
    "SQLFulltextCapability",
]
