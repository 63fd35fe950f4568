# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""FalkorDB graph data store."""

from vorn_datastore.data_store.falkordb.data_store import FalkorDBDataStore as FalkorDBDataStore
from vorn_datastore.data_store.falkordb.graph import FalkorDBGraphCapability as FalkorDBGraphCapability
from vorn_datastore.data_store.falkordb.query_translator import (
    FalkorDBQueryComponents as FalkorDBQueryComponents,
    FalkorDBQueryTranslator as FalkorDBQueryTranslator,
)

__all__ = [
    "FalkorDBDataStore",
    "FalkorDBGraphCapability",
    "FalkorDBQueryComponents",
    "FalkorDBQueryTranslator",
]
