# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The relational data store contract."""

from abc import ABC, abstractmethod
from typing import Any

from pandas import DataFrame

from vorn_datastore.sql_data_store.types import QueryFilter as QueryFilter, QueryOptions as QueryOptions

class BaseSQLDataStore(ABC):
    """A store of an application's relational tables.

    Raw SQL is run by the coroutine ``query``; records are created, read,
    updated and deleted by the synchronous operations, which block the
    calling thread. Implementations may take further leading parameters
    (the record class, the records to create).
    """
    @abstractmethod
    async def query(self, query: str, params: dict[str, Any] | None = None) -> DataFrame:
        """Run one raw SQL statement with ``params`` bound by name and return its rows."""
    @abstractmethod
    def create(self, **kwargs: Any) -> None:
        """Store new data described by the arguments."""
    @abstractmethod
    def read(self, filters: QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any) -> DataFrame:
        """Return the rows that match ``filters``, shaped by ``options``."""
    @abstractmethod
    def update(self, update_values: dict[str, Any], filters: QueryFilter | None = None, **kwargs: Any) -> None:
        """Write ``update_values`` into the rows that match ``filters``."""
    @abstractmethod
    def delete(self, filters: QueryFilter | None = None, allow_delete_all: bool = False, **kwargs: Any) -> None:
        """Remove the rows that match ``filters``; without filters only when
        ``allow_delete_all`` is true."""
