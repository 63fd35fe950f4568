# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Redis data store package."""

from vorn_datastore.data_store.redis.data_store import RedisDataStore as RedisDataStore
from vorn_datastore.data_store.redis.fulltext import RedisFulltextCapability as RedisFulltextCapability
from vorn_datastore.data_store.redis.vector import RedisVectorCapability as RedisVectorCapability

__all__ = [
    "RedisDataStore",
    "RedisFulltextCapability",
    "RedisVectorCapability",
]
