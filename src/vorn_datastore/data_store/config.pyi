# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Configuration records of declarative data-store construction."""

from typing import Any, Final

from pydantic import BaseModel

from vorn_datastore.core.capabilities import SearchConfig
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.schema import ModelId

CREDENTIAL_CONNECTION_KEYS: Final[set[str]]
"""Lower-case key names refused in ``DataStoreConfig.connection`` (credentials travel apart)."""

class FulltextConfig(BaseModel):
    """Options of the full-text capability: every key is kept and handed to the
    back end when the capability is registered."""

class EMInvokerConfig(BaseModel):
    """Serialisable reference to an embedding invoker: what is needed to build one later."""

    model_id: str | ModelId
    """Identifier of the embedding model."""
    credentials: str | dict[str, Any] | None = None
    """Credentials of the embedding provider."""
    config: dict[str, Any] | None = None
    """Settings of the embedding invoker."""

class VectorConfig(BaseModel):
    """Options of the vector capability: one invoker source (a live invoker or its
    serialisable config); further keys are kept and handed to the back end."""

    em_invoker: BaseEMInvoker | None = None
    """Embedding model invoker used by vector capability for Python-first callers."""
    em_invoker_config: EMInvokerConfig | None = None
    """Serializable embedding invoker config used when no Python invoker instance is supplied."""

    def validate_em_invoker_source(self) -> VectorConfig:
        """The record unchanged; ValueError when both invoker sources are given."""

class HybridConfig(BaseModel):
    """Options of the hybrid capability: its search components, each a
    SearchConfig or a mapping; further keys are kept."""

    config: list[SearchConfig | dict[str, Any]]
    """Hybrid search configuration entries."""

class EncryptionConfig(BaseModel):
    """The encryptor and the field paths ("content", "metadata.<path>")
    a store encrypts; undeclared keys are dropped."""

    encryptor: BaseEncryptor
    """Encryptor registered on the store."""
    fields: set[str] | list[str]
    """Field paths the store encrypts."""

class FileConfig(BaseModel):
    """Options of the file capability: every key is kept and handed to the
    back end when the capability is registered."""

class DataStoreConfig(BaseModel):
    """Configuration of one data store: non-secret connection settings, the capabilities
    to register and their options. Credentials travel apart, never in ``connection``;
    undeclared keys are refused."""

    connection: dict[str, Any] = ...
    """Non-secret constructor settings of the back end."""
    capabilities: list[str | CapabilityType] | None = None
    """Capabilities to register; None names none."""
    fulltext: FulltextConfig = ...
    """Full-text registration settings."""
    vector: VectorConfig | None = None
    """Vector registration settings."""
    hybrid: HybridConfig | None = None
    """Hybrid registration settings."""
    encryption: EncryptionConfig | None = None
    """Encryption registration settings."""
    file: FileConfig | None = None
    """File registration settings."""

    def reject_credentials_in_connection(self) -> DataStoreConfig:
        """The record unchanged; ValueError when ``connection`` names a credential key."""
