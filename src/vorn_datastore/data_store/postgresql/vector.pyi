# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The pgvector capability of the PostgreSQL back end."""

from collections.abc import Mapping
from typing import Any, ClassVar

from sqlalchemy import Table
from sqlalchemy.engine import Row
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

from vorn_core.schema import Chunk
from vorn_datastore.core import BaseVectorCapability, FilterClause, QueryFilter, QueryOptions
from vorn_datastore.core.capabilities import EncryptionCapability
from vorn_datastore.core.filters import QueryFeatureSupport
from vorn_datastore.data_store.postgresql.query_translator import PostgreSQLQueryTranslator
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

PG_DUPLICATE_COLUMN_CODE: str
DEFAULT_VECTOR_TOP_K: int

class PostgreSQLVectorCapability(BaseVectorCapability):
    """Vector capability on a PostgreSQL table: a pgvector column ``embedding_column`` of
    ``embedding_dimension`` components, added to the table on first use (with the
    extension), holds each chunk's embedding; a search ranks the rows that have one by
    cosine distance, filtered, limited and offset in one statement, and scores each
    as (2 - distance) / 2."""

    _query_features: ClassVar[QueryFeatureSupport] = ...
    engine: AsyncEngine
    table_name: str
    embedding_column: str
    embedding_dimension: int
    session_factory: async_sessionmaker[AsyncSession]

    def __init__(
        self,
        engine: AsyncEngine,
        table_name: str,
        embedding_column: str,
        embedding_dimension: int,
        em_invoker: BaseEMInvoker,
        encryption: EncryptionCapability | None = None,
        default_batch_size: int | None = None,
    ):
        """Check that pgvector is installed and keep the settings; no database work."""
    async def ensure_index(self, **kwargs: Any) -> None:
        """Create the pgvector extension and the embedding column when missing: once per object,
        under its lock; a column added meanwhile by another process counts as added."""
    async def _ensure_vector_extension(self) -> None:
        """CREATE EXTENSION IF NOT EXISTS vector."""
    async def _ensure_embedding_column(self) -> None:
        """Add the embedding column (names checked and quoted) when the table lacks it."""
    async def _create_from_vector(self, chunk_vectors: list[tuple[Chunk, Vector]], **kwargs: Any) -> None:
        """Store one batch of chunks with their vectors (content must not be blank)."""
    async def _retrieve_by_vector(
        self,
        vector: Vector,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """The nearest rows that have an embedding, by cosine distance, each scored; the filter,
        the limit (10 by default; 0 gives none) and the offset in one statement."""
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """One UPDATE of the rows the filter selects; "vector" writes the embedding column and
        "metadata" sets the given top-level keys."""
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> None:
        """Delete the rows the filter selects, or the ids a select with the options chooses."""
    async def _clear(self, **kwargs: Any) -> None:
        """Delete every row of the table (no schema set-up)."""
    async def _insert_chunk_vectors(self, chunk_vectors: list[tuple[Chunk, Vector]]) -> None:
        """One multi-row insert and one commit."""
    async def _get_table(self) -> Table:
        """The table, reflected once."""
    async def _get_translator(self) -> PostgreSQLQueryTranslator:
        """The PostgreSQL translator on the table, built once."""
    async def _execute_select_query(
        self,
        session: AsyncSession,
        filters: QueryFilter | None,
        options: QueryOptions | None = None,
        select_cols: list[Any] | None = None,
    ) -> list[Row[Any]]:
        """The selected columns (or all) of the rows the filter and options choose."""
