# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The PostgreSQL back end: the SQL store with JSONB filters and pgvector search."""

from vorn_datastore.data_store.postgresql.data_store import PostgreSQLDataStore as PostgreSQLDataStore
from vorn_datastore.data_store.postgresql.fulltext import PostgreSQLFulltextCapability as PostgreSQLFulltextCapability
from vorn_datastore.data_store.postgresql.vector import PostgreSQLVectorCapability as PostgreSQLVectorCapability

__all__ = [
    "PostgreSQLDataStore",
    "PostgreSQLFulltextCapability",
    "PostgreSQLVectorCapability",
]
