# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The relational data store on SQLAlchemy, with encrypted columns."""

from concurrent.futures import Future
from logging import Logger
from typing import Any

from pandas import DataFrame
from sqlalchemy.engine import Engine
from sqlalchemy.orm import scoped_session

from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vorn_datastore.sql_data_store.types import QueryFilter as QueryFilter, QueryOptions as QueryOptions

DEFAULT_POOL_SIZE: int
"""Default connections kept by the pool."""
DEFAULT_MAX_OVERFLOW: int
"""Default connections the pool may open beyond its size."""
DEFAULT_MAX_WORKERS: int
"""Most worker threads that encrypt new records."""
DEFAULT_BATCH_SIZE: int
"""Fewest values per worker task when the encryptor is not the native AES-GCM one."""

class SQLAlchemySQLDataStore(BaseSQLDataStore):
    """A relational store on SQLAlchemy sessions.

    Records of mapped classes are created, read, updated and deleted with the
    configured "table_name.column_name" columns encrypted at rest; raw SQL is
    answered as a data frame in a read-only transaction. Each store has its own
    engine (disposed by ``close`` when the store made it) and thread-scoped
    session.
    """

    db: scoped_session[Any]
    """The store's thread-scoped session."""
    engine: Engine
    """The store's engine."""
    logger: Logger
    """The logger named after the store's class."""
    encryptor: BaseEncryptor | None
    """The encryptor of the configured columns."""
    encrypted_table_fields: list[str]
    """The encrypted columns, as "table_name.column_name"."""

    def __init__(
        self,
        engine_or_url: Engine | str,
        pool_size: int = 10,
        max_overflow: int = 10,
        autoflush: bool = True,
        encryptor: BaseEncryptor | None = None,
        encrypted_table_fields: list[str] | None = None,
        **kwargs: Any,
    ) -> None:
        """Build the store.

        The encrypted-column settings are checked first; then the adapter makes
        this store's engine and session (a URL's engine hides statement
        parameters in its errors). Further keyword arguments reach the adapter's
        ``initialize``.

        Raises:
            ValueError: An entry has no full stop, or the adapter made no session.
        """
    def close(self) -> None:
        """Remove the store's sessions and dispose of its engine when the store made it."""
    async def query(self, query: str, params: dict[str, Any] | None = None) -> DataFrame:
        """Run one SELECT or WITH statement with ``params`` bound by name and return its
        rows as a data frame. The statement runs in a read-only transaction that is
        always rolled back; encrypted values come back as stored.

        Raises:
            ValueError: Not one reading statement, or a SELECT ... INTO.
            RuntimeError: The statement failed.
        """
    def create(self, model: Any) -> None:
        """Insert one mapped record or a list of them, encrypting the configured
        columns first. On failure the records hold their plain values again and
        nothing is stored.

        Raises:
            RuntimeError: The insert or the encryption failed.
        """
    def read(
        self, model_class: type[Any], filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> DataFrame:
        """Select rows of ``model_class`` matching the equality conditions, shaped by
        ``options``, with the configured columns decrypted.

        Raises:
            ValueError: A condition names an encrypted column.
            RuntimeError: The read failed.
        """
    def update(
        self,
        model_class: type[Any],
        update_values: dict[str, Any],
        filters: QueryFilter | None = None,
        allow_update_all: bool = False,
        **kwargs: Any,
    ) -> None:
        """Write ``update_values`` (encrypted where configured) into the matching rows
        in one statement; without conditions only when ``allow_update_all`` is true.

        Raises:
            ValueError: No conditions and not allowed, or a condition names an
                encrypted column.
            RuntimeError: The update failed.
        """
    def delete(
        self, model_class: type[Any], filters: QueryFilter | None = None, allow_delete_all: bool = False, **kwargs: Any
    ) -> None:
        """Delete the matching rows in one statement; without conditions only when
        ``allow_delete_all`` is true.

        Raises:
            ValueError: No conditions and not allowed, or a condition names an
                encrypted column.
            RuntimeError: The deletion failed.
        """
    def _validate_encrypted_table_fields(self, encrypted_table_fields: list[str]) -> None:
        """Raise ValueError at the first entry without a full stop."""
    def _should_encrypt(self) -> bool:
        """Whether an encryptor is set and columns are configured."""
    def _get_encrypted_fields_for_table(self, table_name: str) -> list[str]:
        """The configured column names of the table, in configured order."""
    def _is_field_encrypted_for_table(self, table_name: str, field_name: str) -> bool:
        """Whether "table_name.field_name" is configured."""
    def _encrypt_model_fields(self, rows: list[Any]) -> list[Any]:
        """Encrypt the configured columns of the records in place, in slices on at
        most four threads (the AES-GCM encryptor's without the GIL); the values
        are written once all are encrypted, and the same list is returned.
        On failure no record keeps a ciphertext."""
    def _process_encryption_futures(self, futures: list[tuple[Future[dict[str, str]], int]], rows: list[Any]) -> None:
        """Write each task's ciphertexts into its record, in order."""
    def _encrypt_update_values(self, update_values: dict[str, Any], table_name: str) -> dict[str, Any]:
        """A new mapping with the configured columns' values encrypted."""
    def _decrypt_dataframe(self, df: DataFrame, table_name: str) -> DataFrame:
        """Decrypt the configured columns of the frame in place; missing cells stay."""
