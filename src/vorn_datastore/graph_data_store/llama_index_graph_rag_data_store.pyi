# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""The graph-RAG store over a LlamaIndex property graph."""

from abc import ABC
from typing import Any

from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.graph_stores.types import PropertyGraphStore
from llama_index.core.llms import LLM

from vorn_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore
from vorn_inference.em_invoker import BaseEMInvoker
from vorn_inference.lm_invoker import BaseLMInvoker

class LlamaIndexGraphRAGDataStore(PropertyGraphStore, BaseGraphRAGDataStore, ABC):
    """A LlamaIndex property-graph store that is also a graph-RAG store: the
    language-model and embedding-model invokers become the framework's models
    (``llm``, ``embed_model``), and ``query`` is the framework's structured query.
    A subclass names the framework's store class after this one in its bases and
    implements the deletions."""

    lm_invoker: BaseLMInvoker | None
    """The language-model invoker given (referred to, not owned)."""
    em_invoker: BaseEMInvoker | None
    """The embedding-model invoker given (referred to, not owned)."""
    llm: LLM | None
    """The framework's chat model over ``lm_invoker``, or None without one."""
    embed_model: BaseEmbedding | None
    """The framework's embedding model over ``em_invoker``, or None without one."""

    def __init__(
        self, lm_invoker: BaseLMInvoker | None = None, em_invoker: BaseEMInvoker | None = None, **kwargs: Any
    ) -> None:
        """Wrap the invokers given in the framework's model adapters, then initialise the
        framework's store with the further keyword arguments."""
    async def query(self, query: str, **kwargs: Any) -> Any:
        """The framework store's answer to a structured query, unchanged; the keyword
        arguments (``param_map`` among them) reach it as given."""

__all__ = [
    "LlamaIndexGraphRAGDataStore",
]
