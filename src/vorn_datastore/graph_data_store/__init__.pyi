# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Graph data stores, one object per connection to a graph engine."""

from vorn_datastore.graph_data_store.falkordb_graph_data_store import FalkorDBGraphDataStore as FalkorDBGraphDataStore
from vorn_datastore.graph_data_store.graphiti_graph_rag_data_store import (
    GraphitiGraphRAGDataStore as GraphitiGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.graphiti_neo4j_graph_rag_data_store import (
    GraphitiNeo4jGraphRAGDataStore as GraphitiNeo4jGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.light_rag_postgres_data_store import (
    LightRAGPostgresDataStore as LightRAGPostgresDataStore,
)
from vorn_datastore.graph_data_store.llama_index_neo4j_graph_rag_data_store import (
    LlamaIndexNeo4jGraphRAGDataStore as LlamaIndexNeo4jGraphRAGDataStore,
)
from vorn_datastore.graph_data_store.nebula_graph_data_store import NebulaGraphDataStore as NebulaGraphDataStore
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore as Neo4jGraphDataStore

_LAZY_IMPORTS: dict[str, tuple[str, str]]

__all__ = [
    "FalkorDBGraphDataStore",
    "GraphitiGraphRAGDataStore",
    "GraphitiNeo4jGraphRAGDataStore",
    "LightRAGPostgresDataStore",
    "LlamaIndexNeo4jGraphRAGDataStore",
    "NebulaGraphDataStore",
    "Neo4jGraphDataStore",
]
