"""Contains constants used throughout the vorn_datastore package."""

from enum import IntEnum, StrEnum
from typing import Final

DEFAULT_TOP_K: Final = 10
DEFAULT_FETCH_K: Final = 50
DEFAULT_REQUEST_TIMEOUT: Final = 60
SIMILARITY_SCORE: Final = "score"
DEFAULT_FUZZY_MATCH_MAX_DISTANCE: Final = 2
DEFAULT_REDIS_QUERY_BATCH_SIZE: Final = 1000
DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS: Final = 10000
REDIS_DEFAULT_HOST: Final = "localhost"
REDIS_DEFAULT_PORT: Final = 6379
REDIS_DEFAULT_DB: Final = 0
FIELD_CONFIG_NAME: Final = "name"
FIELD_CONFIG_TYPE: Final = "type"
BOOL_TRUE_STR: Final = "1"
BOOL_FALSE_STR: Final = "0"
METADATA_PREFIX: Final = "metadata_"
METADATA_SEPARATOR: Final = "."
LIST_SEPARATOR: Final = ","
WORD_EXTRACTION_PATTERN: Final = r"\w+"
"""Regular expression of one word: a maximal run of word characters."""

class FieldType(StrEnum):
    """Redis Search field types for filterable fields."""

    NUMERIC = "numeric"
    """Numeric field type for range queries."""
    TAG = "tag"
    """Tag field type for exact matching and filtering."""
    TEXT = "text"
    """Text field type for full-text search."""

class CHUNK_KEYS:
    """Dictionary-like keys used internally for in-memory chunk representation."""

    ID: Final = "id"
    TEXT: Final = "text"
    CONTENT: Final = "content"
    METADATA: Final = "metadata"
    VECTOR: Final = "vector"
    SCORE: Final = "score"

class METADATA_KEYS:
    """Metadata keys used in the cache compatible vector data store."""

    EMBEDDINGS: Final = "embeddings"
    """Key for the embeddings in the cache."""
    DOCUMENTS: Final = "documents"
    """Key for the documents in the cache."""
    METADATAS: Final = "metadatas"
    """Key for the list of metadata dictionaries asked of and returned by a vector store."""
    METADATA: Final = "metadata"
    """Key for the metadata in the cache."""
    ORIGINAL_KEY: Final = "original_key"
    """Key to store the original key value."""
    CACHE_VALUE: Final = "cache_value"
    """Key for the cached value."""
    CACHE_CREATED: Final = "cache_created"
    """Key for the timestamp when the cache was created."""
    TTL: Final = "ttl"
    """Key for the time-to-live of the cache."""
    EXPIRE_AT: Final = "expire_at"
    """Key for the expiration time of the cache."""
    LAST_USED_AT: Final = "last_used_at"
    """Key for the last used time of the cache."""
    ACCESS_COUNT: Final = "access_count"
    """Key for the access count of the cache."""

class DefaultBatchSize(IntEnum):
    """Default batch sizes for datastore operations."""

    DELETE = 100
    """Default batch size for delete operations."""
    UPDATE = 100
    """Default batch size for update operations (another name of DELETE)."""
