# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The Chroma back end: chunks in a Chroma collection."""

from vorn_datastore.data_store.chroma.data_store import ChromaDataStore as ChromaDataStore
from vorn_datastore.data_store.chroma.fulltext import ChromaFulltextCapability as ChromaFulltextCapability

__all__ = [
    "ChromaDataStore",
    "ChromaFulltextCapability",
]
