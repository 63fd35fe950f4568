# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Eviction managers of the caches."""

from vorn_datastore.cache.vector_cache.eviction_manager.asyncio_eviction_manager import (
    AsyncIOEvictionManager as AsyncIOEvictionManager,
)
from vorn_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager import (
    CeleryEvictionManager as CeleryEvictionManager,
)

__all__ = [
    "AsyncIOEvictionManager",
    "CeleryEvictionManager",
]
