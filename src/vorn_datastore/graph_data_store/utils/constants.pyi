# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Defines constants for Graph Data Store."""

from enum import Enum
from typing import ClassVar

class GraphitiRerankerType(str, Enum):
    """Enum for Graphiti reranker types."""

    NONE = 'none'
    LM_BASED = 'lm_based'

class LightRAGKeys:
    """Keys used in LightRAG indexer."""

    ENTITY_TYPE: ClassVar[str] = 'entity_type'
    ENTITY_ID: ClassVar[str] = 'entity_id'
    SOURCE_ID: ClassVar[str] = 'source_id'
    ROLE: ClassVar[str] = 'role'
    CONTENT: ClassVar[str] = 'content'

class LightRAGConstants:
    """Constants used in LightRAG indexer."""

    CHUNK_TYPE: ClassVar[str] = '__CHUNK__'
    DEVELOPER_ROLE: ClassVar[str] = 'developer'
    EMBEDDING_PAYLOAD_TEST: ClassVar[str] = 'Hello, world!'
    FILE_TYPE: ClassVar[str] = '__FILE__'

class LightRAGPostgresStorageConstants:
    """Constants used in LightRAG indexer with PostgreSQL storage."""

    DOC_STATUS_STORAGE: ClassVar[str] = 'PGDocStatusStorage'
    GRAPH_STORAGE: ClassVar[str] = 'PGGraphStorage'
    KV_STORAGE: ClassVar[str] = 'PGKVStorage'
    VECTOR_STORAGE: ClassVar[str] = 'PGVectorStorage'
