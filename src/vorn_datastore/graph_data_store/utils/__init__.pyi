# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Utils module for Graph Data Store."""

from vorn_datastore.graph_data_store.utils.constants import GraphitiRerankerType as GraphitiRerankerType

__all__ = [
    "GraphitiRerankerType",
]
