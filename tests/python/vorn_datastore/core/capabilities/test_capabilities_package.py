"""The capabilities package: its export list, the classes it gathers and what it
leaves to the defining modules; vorn_datastore.core re-exports the full-text, graph and vector bases."""

import importlib

import vorn_datastore.core
import vorn_datastore.core.capabilities as capabilities

SOURCES = {
    "BaseAgenticGraphCapability": "vorn_datastore.core.capabilities.agentic_graph_capability",
    "BaseFulltextCapability": "vorn_datastore.core.capabilities.fulltext_capability",
    "BaseHybridCapability": "vorn_datastore.core.capabilities.hybrid_capability",
    "BaseVectorCapability": "vorn_datastore.core.capabilities.vector_capability",
    "BaseGraphCapability": "vorn_datastore.core.capabilities.graph_capability",
    "DataStoreCapability": "vorn_datastore.core.capabilities.data_store_capability",
    "EncryptionCapability": "vorn_datastore.core.capabilities.encryption_capability",
    "HybridSearchType": "vorn_datastore.core.capabilities.hybrid_capability",
    "QueryFeatureSupport": "vorn_datastore.core.filters.schema",
    "QueryOptionFeature": "vorn_datastore.core.filters.schema",
    "SearchConfig": "vorn_datastore.core.capabilities.hybrid_capability",
}


def test_export_list_and_sources():
    assert capabilities.__all__ == list(SOURCES)
    assert hasattr(capabilities, "__path__")
    for name, module in SOURCES.items():
        assert getattr(capabilities, name) is getattr(importlib.import_module(module), name)


def test_names_left_to_their_modules():
    for hidden in (
        "BaseFileCapability", "FileMetadata", "RelationshipDirection", "SearchPosition", "Triplet",
        "encrypt_chunks_if_enabled", "decrypt_chunks_if_enabled", "encrypt_update_values_if_enabled",
        "has_empty_filters", "requires_options_based_delete", "is_empty_delete_request", "create_updated_chunk",
    ):
        assert not hasattr(capabilities, hidden), hidden


def test_core_exports_the_capability_bases_after_the_options():
    names = vorn_datastore.core.__all__
    start = names.index("QueryOptions") + 1
    assert names[start : start + 3] == ["BaseFulltextCapability", "BaseGraphCapability", "BaseVectorCapability"]
    for name in ("BaseFulltextCapability", "BaseGraphCapability", "BaseVectorCapability"):
        assert getattr(vorn_datastore.core, name) is getattr(capabilities, name)
