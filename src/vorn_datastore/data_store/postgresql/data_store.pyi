# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The PostgreSQL data store."""

from typing import Any, ClassVar

from sqlalchemy.engine import URL
from sqlalchemy.ext.asyncio import AsyncEngine

from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.data_store.postgresql.fulltext import PostgreSQLFulltextCapability
from vorn_datastore.data_store.postgresql.query_translator import PostgreSQLQueryTranslator
from vorn_datastore.data_store.postgresql.vector import PostgreSQLVectorCapability
from vorn_datastore.data_store.sql import SQLDataStore
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class PostgreSQLDataStore(SQLDataStore):
    """The SQL data store on one PostgreSQL table: full-text with JSONB-aware filters,
    and vector search on a pgvector column (``embedding_column``, of
    ``embedding_dimension`` components) that the vector capability adds to the table
    on first use. A URL gets the asyncpg driver."""

    query_translator_class: ClassVar[type[PostgreSQLQueryTranslator]] = ...
    embedding_column: str
    embedding_dimension: int

    def __init__(
        self,
        engine_or_url: AsyncEngine | str | URL,
        pool_size: int = 10,
        max_overflow: int = 10,
        table_name: str = 'chunks',
        embedding_column: str = 'embedding',
        embedding_dimension: int = 1536,
        **engine_kwargs: Any,
    ):
        """Check that pgvector is installed, keep the embedding settings, then build the SQL store."""
    @property
    def supported_capabilities(self) -> list[CapabilityType]:
        """Full-text, then vector (a new list on each read)."""
    @property
    def fulltext(self) -> PostgreSQLFulltextCapability:
        """The registered full-text capability."""
    @property
    def vector(self) -> PostgreSQLVectorCapability:
        """The registered vector capability."""
    def with_fulltext(self) -> PostgreSQLDataStore:
        """Register the full-text capability on this store's engine and table."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> PostgreSQLDataStore:
        """Encrypt ``fields`` in every registered capability."""
    def with_vector(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> PostgreSQLDataStore:
        """Register the vector capability with this store's engine, table and embedding settings
        (``default_batch_size`` is read from ``kwargs``; repeating one of those is a TypeError)."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> PostgreSQLFulltextCapability:
        """A full-text capability on ``engine`` and ``table_name``."""
    def _initialize_vector_capabilities(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> PostgreSQLVectorCapability:
        """A vector capability with the given settings."""

__all__ = [
    "PostgreSQLDataStore",
]
