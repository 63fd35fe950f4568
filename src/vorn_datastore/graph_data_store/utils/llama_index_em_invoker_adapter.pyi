# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""An embedding-model invoker presented to LlamaIndex as its embedding model."""

from typing import Any

from llama_index.core.base.embeddings.base import BaseEmbedding, Embedding

from vorn_inference.em_invoker import BaseEMInvoker

class LlamaIndexEMInvokerAdapter(BaseEmbedding):
    """The framework's embedding model over an embedding-model invoker: every
    embedding is one ``invoke`` of the invoker, whose answer comes back unconverted.
    The synchronous hooks run the asynchronous ones to completion, on the running
    loop (made re-entrant) or, with none in the thread, through ``asyncio.run``."""

    em_invoker: BaseEMInvoker
    """The underlying EM invoker instance"""

    def __init__(self, em_invoker: BaseEMInvoker, embed_batch_size: int = 10, **kwargs: Any) -> None:
        """Embed through ``em_invoker``, whose ``model_name`` becomes the model's; further
        keyword arguments reach the framework's base.

        Raises:
            TypeError: ``model_name`` among the keyword arguments.
        """
    @classmethod
    def class_name(cls) -> str:
        """The name the framework knows this model by."""
    def _get_query_embedding(self, query: str) -> Embedding:
        """The query's vector, through the synchronous text hook."""
    async def _aget_query_embedding(self, query: str) -> Embedding:
        """The invoker's vector of ``query``, as it answered."""
    def _get_text_embedding(self, text: str) -> Embedding:
        """The text's vector, the asynchronous hook run to completion."""
    async def _aget_text_embedding(self, text: str) -> Embedding:
        """The invoker's vector of ``text``, as it answered."""
    def _get_text_embeddings(self, texts: list[str]) -> list[Embedding]:
        """The texts' vectors, the asynchronous hook run to completion."""
    async def _aget_text_embeddings(self, texts: list[str]) -> list[Embedding]:
        """The invoker's vectors of all ``texts``, from one call, as it answered."""

__all__ = [
    "LlamaIndexEMInvokerAdapter",
]
