"""Configuration records of declarative data-store construction."""

from typing import Any, Final

from pydantic import BaseModel

from vorn_datastore.core.capabilities.hybrid_capability import SearchConfig
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.encryptor.encryptor import BaseEncryptor
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema.model_id import ModelId

CREDENTIAL_CONNECTION_KEYS: Final[set[str]]
"""Lower-case key names refused in ``DataStoreConfig.connection`` (credentials travel apart)."""

class FulltextConfig(BaseModel):
    """Options of the full-text capability: every key is kept and handed to the
    back end when the capability is registered."""

class EMInvokerConfig(BaseModel):
    """Serialisable reference to an embedding invoker: what is needed to build one later."""

    model_id: str | ModelId
    credentials: str | dict[str, Any] | None = None
    config: dict[str, Any] | None = None

class VectorConfig(BaseModel):
    """Options of the vector capability: one invoker source (a live invoker or its
    serialisable config); further keys are kept and handed to the back end."""

    em_invoker: BaseEMInvoker | None = None
    em_invoker_config: EMInvokerConfig | None = None

    def validate_em_invoker_source(self) -> "VectorConfig": ...

class HybridConfig(BaseModel):
    """Options of the hybrid capability: its search components, each a
    SearchConfig or a mapping; further keys are kept."""

    config: list[SearchConfig | dict[str, Any]]

class EncryptionConfig(BaseModel):
    """The encryptor and the field paths ("content", "metadata.<path>")
    a store encrypts; undeclared keys are dropped."""

    encryptor: BaseEncryptor
    fields: set[str] | list[str]

class FileConfig(BaseModel):
    """Options of the file capability: every key is kept and handed to the
    back end when the capability is registered."""

class DataStoreConfig(BaseModel):
    """Configuration of one data store: non-secret connection settings, the capabilities
    to register and their options. Credentials travel apart, never in ``connection``;
    undeclared keys are refused."""

    connection: dict[str, Any]
    capabilities: list[str | CapabilityType] | None = None
    fulltext: FulltextConfig
    vector: VectorConfig | None = None
    hybrid: HybridConfig | None = None
    encryption: EncryptionConfig | None = None
    file: FileConfig | None = None

    def reject_credentials_in_connection(self) -> "DataStoreConfig": ...
