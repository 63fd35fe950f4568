# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Contains constants used throughout the vorn_datastore package."""

from enum import IntEnum, StrEnum
from typing import ClassVar, Final

DEFAULT_TOP_K: Final = 10
DEFAULT_FETCH_K: Final = 50
DEFAULT_REQUEST_TIMEOUT: Final = 60
SIMILARITY_SCORE: Final = 'score'
DEFAULT_FUZZY_MATCH_MAX_DISTANCE: Final = 2
DEFAULT_REDIS_QUERY_BATCH_SIZE: Final = 1000
DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS: Final = 10000
REDIS_DEFAULT_HOST: Final = 'localhost'
REDIS_DEFAULT_PORT: Final = 6379
REDIS_DEFAULT_DB: Final = 0
FIELD_CONFIG_NAME: Final = 'name'
FIELD_CONFIG_TYPE: Final = 'type'
BOOL_TRUE_STR: Final = '1'
BOOL_FALSE_STR: Final = '0'
METADATA_PREFIX: Final = 'metadata_'
METADATA_SEPARATOR: Final = '.'
LIST_SEPARATOR: Final = ','
WORD_EXTRACTION_PATTERN: Final = '\\w+'
"""Regular expression of one word: a maximal run of word characters."""

class FieldType(StrEnum):
    """Redis Search field types for filterable fields."""

    NUMERIC = 'numeric'
    """Numeric field type for range queries."""
    TAG = 'tag'
    """Tag field type for exact matching and filtering."""
    TEXT = 'text'
    """Text field type for full-text search."""

class CHUNK_KEYS:
    """Dictionary-like keys used internally for in-memory chunk representation."""
    ID: ClassVar[str] = 'id'
    TEXT: ClassVar[str] = 'text'
    CONTENT: ClassVar[str] = 'content'
    METADATA: ClassVar[str] = 'metadata'
    VECTOR: ClassVar[str] = 'vector'
    SCORE: ClassVar[str] = 'score'

class METADATA_KEYS:
    """Metadata keys used in the cache compatible vector data store."""
    EMBEDDINGS: ClassVar[str] = 'embeddings'
    """Key for the embeddings in the cache."""
    DOCUMENTS: ClassVar[str] = 'documents'
    """Key for the documents in the cache."""
    METADATAS: ClassVar[str] = 'metadatas'
    """Key for the list of metadata dictionaries asked of and returned by a vector store."""
    METADATA: ClassVar[str] = 'metadata'
    """Key for the metadata in the cache."""
    ORIGINAL_KEY: ClassVar[str] = 'original_key'
    """Key to store the original key value."""
    CACHE_VALUE: ClassVar[str] = 'cache_value'
    """Key for the cached value."""
    CACHE_CREATED: ClassVar[str] = 'cache_created'
    """Key for the timestamp when the cache was created."""
    TTL: ClassVar[str] = 'ttl'
    """Key for the time-to-live of the cache."""
    EXPIRE_AT: ClassVar[str] = 'expire_at'
    """Key for the expiration time of the cache."""
    LAST_USED_AT: ClassVar[str] = 'last_used_at'
    """Key for the last used time of the cache."""
    ACCESS_COUNT: ClassVar[str] = 'access_count'
    """Key for the access count of the cache."""

class DefaultBatchSize(IntEnum):
    """Default batch sizes for datastore operations."""

    DELETE = 100
    """Default batch size for delete operations."""
    UPDATE = DELETE
    """Default batch size for update operations (another name of DELETE)."""
