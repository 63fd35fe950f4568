# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""An embedding-model invoker presented to the Graphiti engine as its embedder."""

from collections.abc import Iterable, Sequence
from typing import Any

from graphiti_core.embedder import EmbedderClient

from vorn_inference.em_invoker import BaseEMInvoker

class GraphitiEMInvokerAdapter(EmbedderClient):
    """The engine's embedder over an embedding-model invoker: every request is one
    ``invoke`` of the invoker, whose vectors come back unconverted."""

    _em_invoker: BaseEMInvoker
    """The wrapped invoker (referred to, not owned)."""

    def __init__(self, em_invoker: BaseEMInvoker) -> None:
        """Embed through ``em_invoker``."""
    def set_tracer(self, tracer: Any) -> None:
        """Accepted and ignored: no spans are opened."""
    def _normalize_input(self, input_data: str | list[str]) -> str:
        """One text: a list of texts is joined with single blanks.

        Raises:
            ValueError: neither a text nor a list of texts.
        """
    async def create(self, input_data: str | list[str] | Iterable[int] | Iterable[Iterable[int]]) -> list[float]:
        """The vector of one input (a list of texts is embedded as one text).

        Raises:
            ValueError: neither a text nor a list of texts.
            RuntimeError: the invoker returned no vector.
        """
    async def create_batch(self, input_data_list: Sequence[str | list[str]]) -> list[list[float]]:
        """One vector per input, in one ``invoke`` call.

        Raises:
            ValueError: an input is neither a text nor a list of texts.
        """
    async def create_embeddings(self, texts: list[str]) -> list[list[float]]:
        """The invoker's vectors of ``texts``, passed on untouched."""

__all__ = [
    "GraphitiEMInvokerAdapter",
]
