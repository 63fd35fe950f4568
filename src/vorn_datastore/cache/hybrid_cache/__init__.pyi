# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Modules containing hybrid cache implementations to be used in Gen AI applications."""

from vorn_datastore.cache.hybrid_cache.file_system_hybrid_cache import FileSystemHybridCache as FileSystemHybridCache
from vorn_datastore.cache.hybrid_cache.in_memory_hybrid_cache import InMemoryHybridCache as InMemoryHybridCache
from vorn_datastore.cache.hybrid_cache.object_storage_hybrid_cache import (
    ObjectStorageHybridCache as ObjectStorageHybridCache,
)
from vorn_datastore.cache.hybrid_cache.redis_hybrid_cache import RedisHybridCache as RedisHybridCache

__all__ = [
    "FileSystemHybridCache",
    "InMemoryHybridCache",
    "ObjectStorageHybridCache",
    "RedisHybridCache",
]
