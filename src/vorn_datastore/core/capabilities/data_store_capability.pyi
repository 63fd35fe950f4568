# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The common base of the data-store search capabilities and the no-op rules of updates and deletes."""

from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable, Mapping
from typing import Any, ClassVar, TypeVar

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.encryption_capability import EncryptionCapability
from vorn_datastore.core.filters import FilterClause, QueryFeatureSupport, QueryFilter, QueryOptions
from vorn_datastore.observability import SpanCapability, SpanOperation

T = TypeVar("T")

class DataStoreCapability(ABC):
    """Common base of the full-text, vector and hybrid capabilities.

    Every public operation runs inside one tracing span that records only safe
    facts (names, counts, flags); filters are checked against the declared
    query features, batch sizes follow one precedence rule, and chunks pass
    through the field-encryption hooks. Back ends implement ``_retrieve``,
    ``_update``, ``_delete`` and ``_clear``.
    """

    _query_features: ClassVar[QueryFeatureSupport] = ...
    _observability_capability: ClassVar[SpanCapability] = SpanCapability.DATASTORE
    _encryption: EncryptionCapability | None
    _default_batch_size: int | None

    def __init__(self, encryption: EncryptionCapability | None = None, default_batch_size: int | None = None) -> None:
        """Hold an optional field-encryption capability (shared, not copied) and an optional
        default batch size, which must be above 0."""
    @property
    def query_features(self) -> QueryFeatureSupport:
        """The filter operators and query options this capability accepts."""
    @abstractmethod
    async def _retrieve(self, *args: Any, **kwargs: Any) -> list[Chunk]:
        """Back-end retrieval: return the chunks as stored (still encrypted)."""
    @abstractmethod
    async def _update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Back-end update of the records the filters match, with values already encrypted and prepared."""
    @abstractmethod
    async def _delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Back-end delete; returns the back end's delete metadata or None."""
    @abstractmethod
    async def _clear(self, **kwargs: Any) -> None:
        """Back-end removal of every record."""
    async def retrieve(self, *args: Any, **kwargs: Any) -> list[Chunk]:
        """Await ``_retrieve`` with the arguments given and decrypt the chunks it returns."""
    async def _prepare_update_values(self, update_values: Mapping[str, Any]) -> Mapping[str, Any]:
        """Last change to update values (already encrypted) before ``_update``; the base returns them as they are."""
    async def _run_observed_operation(
        self,
        span_operation: SpanOperation,
        operation_fn: Callable[[], Awaitable[T]],
        *,
        filters: FilterClause | QueryFilter | None = None,
        options: QueryOptions | None = None,
        input_count: int | None = None,
        batch_size: int | Callable[[], int | None] | None = None,
        extra: Mapping[str, bool | int | str] | None = None,
    ) -> T:
        """Run ``operation_fn()`` inside one span named after the capability and operation.

        The span gets safe attributes up front, the batch size at the end when
        ``batch_size`` is a getter, and success (with the result count of a list) or
        the error's type name. The operation's exception reaches the caller unchanged.
        """
    async def update(
        self,
        update_values: Mapping[str, Any],
        filters: FilterClause | QueryFilter | None = None,
        batch_size: int | None = None,
        **kwargs: Any,
    ) -> None:
        """Validate the filters, encrypt and prepare the values, resolve the batch size
        (default 100) and hand them to ``_update``, inside one span."""
    async def delete(
        self, filters: FilterClause | QueryFilter | None = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> Any:
        """Validate the filters and hand filters and options to ``_delete``, inside one span;
        returns what ``_delete`` returned."""
    async def clear(self, **kwargs: Any) -> None:
        """Hand over to ``_clear``, inside one span."""
    def update_encryption(self, encryption: EncryptionCapability) -> None:
        """Replace the field-encryption capability (an EncryptionCapability)."""
    def _decrypt_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Decrypt chunks when encryption is on; otherwise return the list given."""
    def _encrypt_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Encrypt chunks when encryption is on; otherwise return the list given."""
    def _encrypt_update_values(self, update_values: Mapping[str, Any]) -> Mapping[str, Any]:
        """Encrypt update values when encryption is on; otherwise return the mapping given."""
    async def _run_batched(
        self, items: list[T], batch_size: int | None, per_batch_fn: Callable[[list[T]], Awaitable[None]]
    ) -> None:
        """Await ``per_batch_fn`` on consecutive slices of ``items`` (all at once when
        ``batch_size`` is None), one after another; the first failure is raised unchanged."""
    def _resolve_batch_size(
        self, request_batch_size: int | None, operation_default_batch_size: int | None = None
    ) -> int | None:
        """The request's batch size, else the capability's default, else the operation's
        default; None turns batching off."""
    @staticmethod
    def _normalize_filters(filters: FilterClause | QueryFilter | None) -> QueryFilter | None:
        """Turn a lone FilterClause into a one-clause AND QueryFilter; anything else is returned as it is."""
    @staticmethod
    def _requires_options_based_delete(options: QueryOptions | None) -> bool:
        """Whether the delete must select its records with the options first."""
    @staticmethod
    def _should_skip_update(filters: QueryFilter | None) -> bool:
        """Whether an update with these normalized filters is a no-op."""

def has_empty_filters(filters: QueryFilter | None) -> bool:
    """Whether normalized filters leave a mutation unconstrained (None, or no clause at any depth)."""

def requires_options_based_delete(options: QueryOptions | None) -> bool:
    """Whether a delete is scoped by limit, offset or ordering."""

def is_empty_delete_request(filters: QueryFilter | None, options: QueryOptions | None) -> bool:
    """Whether a delete has neither filters nor scoping options (a safety no-op)."""

def create_updated_chunk(
    existing_chunk: Chunk, update_values: Mapping[str, Any], *, include_direct_metadata_updates: bool = False
) -> Chunk:
    """A new Chunk with the existing id, the updated content and the merged metadata."""
