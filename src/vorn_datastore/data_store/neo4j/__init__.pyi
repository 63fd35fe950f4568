# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Neo4j graph data store."""

from vorn_datastore.data_store.neo4j.agentic_graph import Neo4jAgenticGraphCapability as Neo4jAgenticGraphCapability
from vorn_datastore.data_store.neo4j.data_store import Neo4jDataStore as Neo4jDataStore
from vorn_datastore.data_store.neo4j.graph import Neo4jGraphCapability as Neo4jGraphCapability
from vorn_datastore.data_store.neo4j.query_translator import (
    Neo4jQueryComponents as Neo4jQueryComponents,
    Neo4jQueryTranslator as Neo4jQueryTranslator,
)

__all__ = [
    "Neo4jAgenticGraphCapability",
    "Neo4jDataStore",
    "Neo4jGraphCapability",
    "Neo4jQueryComponents",
    "Neo4jQueryTranslator",
]
