# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The base of the capability-based data stores and the capability types they register."""

from abc import ABC, abstractmethod
from enum import StrEnum
from logging import Logger
from typing import Any

from vorn_datastore.cache.base import MatchingStrategy
from vorn_datastore.cache.cache import Cache
from vorn_datastore.core import (
    BaseFulltextCapability,
    BaseGraphCapability,
    BaseVectorCapability,
    FilterClause,
    QueryFilter,
)
from vorn_datastore.core.capabilities import BaseHybridCapability, EncryptionCapability, SearchConfig
from vorn_datastore.core.capabilities.file_capability import BaseFileCapability
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker

class CapabilityType(StrEnum):
    """Capabilities a data store can register."""

    FULLTEXT = 'fulltext'
    GRAPH = 'graph'
    HYBRID = 'hybrid'
    VECTOR = 'vector'
    FILE = 'file'

class BaseDataStore(ABC):
    """Base of every capability-based data store.

    A back end lists the capabilities it can offer in ``supported_capabilities``,
    builds each handler in an ``_initialize_*_capabilities`` hook and counts its
    records in ``get_size``. The ``with_*`` builders register one handler per
    capability type (a new one replaces the old in place) and return the store;
    the ``fulltext``, ``vector``, ``graph``, ``hybrid`` and ``file`` properties hand
    them out, raising NotSupportedException or NotRegisteredException.
    """

    _logger: Logger
    _capability_handlers: dict[CapabilityType, Any]
    _encryptor: BaseEncryptor | None
    _encrypted_fields: set[str]
    _encryption_capability: EncryptionCapability | None

    def __init__(self) -> None:
        """An empty registry and no encryption."""
    @property
    @abstractmethod
    def supported_capabilities(self) -> list[CapabilityType]:
        """The capability types this back end can offer (list of CapabilityType)."""
    @abstractmethod
    async def get_size(self, filters: FilterClause | QueryFilter | None = None) -> int:
        """The number of stored records that match ``filters`` (all records for None)."""
    @property
    def registered_capabilities(self) -> list[CapabilityType]:
        """A new list of the registered capability types, in registration order."""
    @property
    def fulltext(self) -> BaseFulltextCapability:
        """The registered full-text capability."""
    @property
    def vector(self) -> BaseVectorCapability:
        """The registered vector capability."""
    @property
    def graph(self) -> BaseGraphCapability:
        """The registered graph capability."""
    @property
    def hybrid(self) -> BaseHybridCapability:
        """The registered hybrid capability."""
    @property
    def file(self) -> BaseFileCapability:
        """The registered file capability."""
    def with_fulltext(self, **kwargs: Any) -> BaseDataStore:
        """Register the full-text capability built by ``_initialize_fulltext_capabilities``
        with the options given; returns the store."""
    def with_vector(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> BaseDataStore:
        """Register the vector capability built by ``_initialize_vector_capabilities`` with
        the invoker and options given; returns the store."""
    def with_graph(self, **kwargs: Any) -> BaseDataStore:
        """Register the graph capability built by ``_initialize_graph_capabilities``; returns the store."""
    def with_encryption(self, encryptor: BaseEncryptor, fields: set[str] | list[str]) -> BaseDataStore:
        """Encrypt ``fields`` ("content", "metadata.<path>") with ``encryptor`` in every
        full-text, vector and hybrid capability, those registered now and later; returns
        the store. A call that fails leaves the store as it was."""
    def with_hybrid(self, config: list[SearchConfig], **kwargs: Any) -> BaseDataStore:
        """Register the hybrid capability built by ``_initialize_hybrid_capabilities`` with
        the search configuration and options given; returns the store."""
    def with_file(self, **kwargs: Any) -> BaseDataStore:
        """Register the file capability built by ``_initialize_file_capabilities``; returns the store."""
    def as_cache(self, eviction_manager: Any = None, matching_strategy: MatchingStrategy | None = None) -> Cache:
        """A new Cache over this store (exact matching by default); needs the full-text
        capability registered, and the vector capability for semantic matching."""
    @classmethod
    def translate_query_filter(cls, query_filter: FilterClause | QueryFilter, **kwargs: Any) -> Any:
        """The back end's native form of a FilterClause or QueryFilter."""
    def _initialize_fulltext_capabilities(self, **kwargs: Any) -> BaseFulltextCapability:
        """Build the back end's full-text capability."""
    def _initialize_vector_capabilities(self, em_invoker: BaseEMInvoker, **kwargs: Any) -> BaseVectorCapability:
        """Build the back end's vector capability."""
    def _initialize_graph_capabilities(self, **kwargs: Any) -> BaseGraphCapability:
        """Build the back end's graph capability."""
    def _build_encryption_capability(self) -> EncryptionCapability | None:
        """A new EncryptionCapability from the configured encryptor and fields, or None when
        encryption is not configured."""
    def _initialize_encryption_capability(self, **kwargs: Any) -> EncryptionCapability | None:
        """The encryption for a capability being built (None when not configured);
        NotImplementedError for a store without full-text, vector or hybrid support."""
    def _initialize_hybrid_capabilities(self, config: list[SearchConfig], **kwargs: Any) -> BaseHybridCapability:
        """Build the back end's hybrid capability."""
    def _initialize_file_capabilities(self, **kwargs: Any) -> BaseFileCapability:
        """Build the back end's file capability."""
    def _get_capability_property(self, capability: CapabilityType) -> Any:
        """The registered handler; NotSupportedException when the back end does not offer the
        capability, NotRegisteredException when it is not registered."""
    def _get_capability_handler(self, capability: CapabilityType) -> Any:
        """The registered handler; NotSupportedException when there is none."""
    def _handle_get_size_error(self, e: Exception, context: str = '') -> None:
        """Log a failed size count (credentials in URLs and connection strings removed) and
        raise RuntimeError("Failed to get size: ...") from it."""
