# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The SQL back end: chunks in one relational table behind an asynchronous SQLAlchemy engine."""

from vorn_datastore.data_store.sql.data_store import SQLDataStore as SQLDataStore
from vorn_datastore.data_store.sql.fulltext import SQLFulltextCapability as SQLFulltextCapability

__all__ = [
    "SQLDataStore",
    "SQLFulltextCapability",
]
