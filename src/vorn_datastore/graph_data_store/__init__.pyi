# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Graph data stores, one object per connection to a graph engine."""

from vorn_datastore.graph_data_store.light_rag_postgres_data_store import (
    LightRAGPostgresDataStore as LightRAGPostgresDataStore,
)

__all__ = [
    "LightRAGPostgresDataStore",
]
