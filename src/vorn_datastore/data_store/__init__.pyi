"""Data store implementations organized by storage type."""

from vorn_datastore.data_store.constants import DataStoreType as DataStoreType
from vorn_datastore.data_store.exceptions import (
    NotRegisteredException as NotRegisteredException,
    NotSupportedException as NotSupportedException,
)

__all__ = ["DataStoreType", "NotRegisteredException", "NotSupportedException"]
