# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Utils module for Graph Data Store."""

from vorn_datastore.graph_data_store.utils.constants import GraphitiRerankerType as GraphitiRerankerType
from vorn_datastore.graph_data_store.utils.light_rag_lm_invoker_adapter import (
    LightRAGLMInvokerAdapter as LightRAGLMInvokerAdapter,
)

__all__ = [
    "GraphitiRerankerType",
    "LightRAGLMInvokerAdapter",
]
