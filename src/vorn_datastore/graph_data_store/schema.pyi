# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Types of graph exploration: RelationshipDirection, SearchPosition and Triplet."""

from vorn_datastore.core.capabilities.agentic_graph_capability import (
    RelationshipDirection as RelationshipDirection,
    SearchPosition as SearchPosition,
    Triplet as Triplet,
)
