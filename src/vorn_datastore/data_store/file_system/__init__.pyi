# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""File-system data store."""

from vorn_datastore.data_store.file_system.data_store import FileSystemDataStore as FileSystemDataStore

__all__ = [
    "FileSystemDataStore",
]
