# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Declarative construction of data stores from an id, credentials and a configuration."""

from collections.abc import Callable
from typing import Any, Final, TypeAlias

from pydantic import BaseModel

from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
from vorn_datastore.data_store.base import BaseDataStore, CapabilityType
from vorn_datastore.data_store.config import DataStoreConfig, HybridConfig, VectorConfig
from vorn_datastore.data_store.constants import DataStoreType as DataStoreType
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.em_invoker.build_em_invoker import build_em_invoker as build_inference_em_invoker

DEFAULT_CAPABILITIES_BY_TYPE: dict[DataStoreType, list[CapabilityType]]
ELASTIC_CREDENTIAL_KEYS: set[str]
RESERVED_CONSTRUCTOR_KEYS: set[str]
_DEFAULT_IN_MEMORY_DATA_STORE_NAME: Final[str]
"""Name of an in-memory store whose id names none."""
CredentialNormalizer: TypeAlias = Callable[[str | dict[str, Any] | None], dict[str, Any]]
"""Turns a type's credentials (text, a dictionary or None) into constructor keyword arguments."""
CapabilityRegistrar: TypeAlias = Callable[[BaseDataStore, DataStoreConfig, BaseEMInvoker | None], None]
"""Registers one capability on a store from its configuration and the resolved embedding invoker."""

def _parse_data_store_id(data_store_id: str) -> tuple[DataStoreType, str]:
    """The (DataStoreType, name) pair of an id "<data_store_type>/<name>"; "in-memory" alone,
    or with an empty name, is named "default"."""

def _normalize_config(config: DataStoreConfig | dict[str, Any] | None) -> DataStoreConfig:
    """A DataStoreConfig: a new default one for None, a record unchanged, a mapping validated."""

def _build_constructor_kwargs(
    data_store_type: DataStoreType,
    data_store_name: str,
    credentials: str | dict[str, Any] | None,
    config: DataStoreConfig,
) -> dict[str, Any]:
    """The constructor keywords: the connection options, then the normalised credentials,
    then the name under the provider's name field (a later layer wins)."""

def _construct_data_store(data_store_type: DataStoreType, kwargs: dict[str, Any]) -> BaseDataStore:
    """The type's store class called with ``kwargs``."""

def _normalize_in_memory_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_file_system_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_chroma_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_elastic_credentials(
    data_store_type: DataStoreType, credentials: str | dict[str, Any] | None
) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_milvus_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_redis_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _normalize_object_storage_credentials(credentials: str | dict[str, Any] | None) -> dict[str, Any]:
    """Constructor keywords from the credentials; ValueError for a shape the type refuses."""

def _register_configured_capabilities(
    datastore: BaseDataStore, data_store_type: DataStoreType, config: DataStoreConfig
) -> None:
    """Checks every requested capability, then registers encryption and the capabilities
    in list order."""

def _normalize_capabilities(
    capabilities: list[str | CapabilityType] | None, data_store_type: DataStoreType
) -> list[CapabilityType]:
    """A new list of CapabilityType: the type's defaults (a copy) for None, else each value
    converted in order, duplicates kept."""

def _validate_capabilities_supported(
    datastore: BaseDataStore, data_store_type: DataStoreType, capabilities: list[CapabilityType]
) -> None:
    """ValueError for a capability the store does not support, RuntimeError for one without
    a registrar; the whole list is checked before any configuration."""

def _resolve_vector_em_invoker(vector_config: VectorConfig | None) -> BaseEMInvoker | None:
    """The configured invoker, one built from ``em_invoker_config``, or None."""

def _validate_capability_config(
    capabilities: list[CapabilityType], config: DataStoreConfig, resolved_em_invoker: BaseEMInvoker | None
) -> None:
    """ValueError when vector search has no invoker or hybrid search no valid configuration."""

def _normalize_hybrid_config(
    hybrid_config: HybridConfig, default_em_invoker: BaseEMInvoker | None
) -> list[SearchConfig]:
    """A new list of SearchConfig, one per entry; a vector entry without an invoker gets the
    default (in a copy)."""

def _normalize_hybrid_config_dict(item: dict[str, Any], default_em_invoker: BaseEMInvoker | None) -> SearchConfig:
    """A SearchConfig from a mapping entry (the mapping is not changed); per-entry
    ``em_invoker_config`` is refused on vector entries and dropped on others."""

def _extra_fields(model: Any) -> dict[str, Any]:
    """A new dictionary of the record's undeclared keys (empty for None)."""

def _vector_kwargs(vector_config: VectorConfig | None) -> dict[str, Any]:
    """The extra keyword arguments of the vector builder."""

def _hybrid_kwargs(hybrid_config: HybridConfig | None) -> dict[str, Any]:
    """The extra keyword arguments of the hybrid builder."""

def _register_fulltext(
    datastore: BaseDataStore, config: DataStoreConfig, resolved_em_invoker: BaseEMInvoker | None
) -> None:
    """``with_fulltext`` with the extra keys of ``config.fulltext``."""

def _register_vector(
    datastore: BaseDataStore, config: DataStoreConfig, resolved_em_invoker: BaseEMInvoker | None
) -> None:
    """``with_vector`` with the resolved invoker and the extra keys of ``config.vector``."""

def _register_hybrid(
    datastore: BaseDataStore, config: DataStoreConfig, resolved_em_invoker: BaseEMInvoker | None
) -> None:
    """``with_hybrid`` with the normalised entries and the extra keys of ``config.hybrid``."""

def _register_file(
    datastore: BaseDataStore, config: DataStoreConfig, resolved_em_invoker: BaseEMInvoker | None
) -> None:
    """``with_file`` with the extra keys of ``config.file``."""

def build_data_store(
    data_store_id: str,
    credentials: str | dict[str, Any] | None = None,
    config: DataStoreConfig | dict[str, Any] | None = None,
) -> BaseDataStore:
    """A ready data store from an id "<data_store_type>/<name>", credentials kept apart from
    the configuration, and a DataStoreConfig (or its dictionary form).

    Every check on the input runs before the store is constructed: the id, the
    configuration, the credential shape, the requested capabilities (support, the
    embedding invoker, vector and hybrid settings, encryption) and each capability
    section's extra keys against the builder that receives them. The store is then
    constructed, encryption is registered (when configured) and the capabilities after
    it, in the requested order (by default full text, or file for the file stores).
    """

class DataStoreProvider(BaseModel):
    """Provider-specific datastore construction metadata."""

    datastore_class: type[BaseDataStore]
    """The store class to construct."""
    credential_normalizer: CredentialNormalizer
    """Turns the credentials into constructor keyword arguments."""
    name_field: str | None
    """Constructor keyword receiving the id's name; None: the name is not passed."""

    def __hash__(self: Any) -> int: ...

DATA_STORE_PROVIDERS: dict[DataStoreType, DataStoreProvider]
"""Per store type: its class, credential normaliser and name keyword."""
_CAPABILITY_REGISTRARS: dict[CapabilityType, CapabilityRegistrar]
"""Per capability, the function that registers it (graph has none)."""

__all__ = [
    "DEFAULT_CAPABILITIES_BY_TYPE",
    "DataStoreType",
    "build_data_store",
]
