# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The PostgreSQL full-text capability."""

from typing import ClassVar

from vorn_datastore.data_store.postgresql.query_translator import PostgreSQLQueryTranslator
from vorn_datastore.data_store.sql import SQLFulltextCapability

class PostgreSQLFulltextCapability(SQLFulltextCapability):
    """The SQL full-text capability on a PostgreSQL table: filters on metadata paths
    read JSONB and compare by the value's kind; TEXT_CONTAINS ignores letter case."""

    query_translator_class: ClassVar[type[PostgreSQLQueryTranslator]] = ...

__all__ = [
    "PostgreSQLFulltextCapability",
]
