# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Object-storage data store."""

from vorn_datastore.data_store.object_storage.data_store import ObjectStorageDataStore as ObjectStorageDataStore

__all__ = [
    "ObjectStorageDataStore",
]
