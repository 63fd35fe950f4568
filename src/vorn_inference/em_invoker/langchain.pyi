# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Embedding invokers presented as LangChain embeddings."""

from langchain_core.embeddings import Embeddings

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker

class EMInvokerEmbeddings(Embeddings):
    """LangChain embeddings over an embedding-model invoker.

    Documents are embedded with one ``invoke`` of the whole list, a query with one
    ``invoke`` of the text; vectors come back as lists of floats. The synchronous
    methods run the coroutines to completion (also from inside a running loop).
    """

    em_invoker: BaseEMInvoker
    """The invoker that embeds the texts."""

    def __init__(self, *, em_invoker: BaseEMInvoker) -> None:
        """Embed through ``em_invoker`` (a BaseEMInvoker)."""
    async def aembed_documents(self, texts: list[str]) -> list[list[float]]:
        """One vector per text, in order (no call for an empty list).

        Raises:
            ValueError: the invoker answered with another number of vectors.
        """
    async def aembed_query(self, text: str) -> list[float]:
        """The vector of one text."""
    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        """Synchronous ``aembed_documents``."""
    def embed_query(self, text: str) -> list[float]:
        """Synchronous ``aembed_query``."""

__all__ = [
    "EMInvokerEmbeddings",
]
