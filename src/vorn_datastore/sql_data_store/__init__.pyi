# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A relational data store on SQLAlchemy with chosen columns encrypted at rest."""

from vorn_datastore.sql_data_store.sqlalchemy_sql_data_store import SQLAlchemySQLDataStore as SQLAlchemySQLDataStore
from vorn_datastore.sql_data_store.types import QueryFilter as QueryFilter, QueryOptions as QueryOptions

__all__ = [
    "SQLAlchemySQLDataStore",
    "QueryFilter",
    "QueryOptions",
]
