# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""An embedding-model invoker presented to LightRAG as its embedding function."""

from collections.abc import Callable
from dataclasses import InitVar, dataclass
from typing import Any

from lightrag.utils import EmbeddingFunc
from numpy import ndarray

from vorn_inference.em_invoker import BaseEMInvoker

@dataclass
class LightRAGEMInvokerAdapter(EmbeddingFunc):
    """LightRAG's embedding-function record over an embedding-model invoker: every
    call is one ``invoke`` with all its texts, answered as a numpy array. The
    vector length is given, or found once by embedding a probe text."""

    _em_invoker: InitVar[BaseEMInvoker | None] = None
    """The wrapped invoker (referred to, not owned, never copied)."""

    def __init__(
        self,
        em_invoker: BaseEMInvoker | None = None,
        embedding_dim: int = 0,
        func: Callable[..., Any] | None = None,
        max_token_size: int | None = None,
        send_dimensions: bool = False,
        model_name: str | None = None,
        _em_invoker: BaseEMInvoker | None = None,
        **kwargs: Any,
    ) -> None:
        """Embed through ``em_invoker`` (``_em_invoker``, when given, takes its place).

        A zero ``embedding_dim`` is found by a probe on first use; ``model_name``
        defaults to the invoker's model id. Further keyword arguments are ignored.
        """
    async def ensure_initialized(self) -> None:
        """Settle the vector length, probing the invoker once when it is unknown.

        Raises:
            RuntimeError: the probe failed or gave no vector.
        """
    async def _initialize_embedding_dimension(self) -> None:
        """Embed the probe text and take the length of its vector.

        Raises:
            RuntimeError: the probe failed.
        """
    def __deepcopy__(self, memo: dict[int, Any]) -> LightRAGEMInvokerAdapter:
        """A new adapter that shares this adapter's invoker and dimension."""
    async def __call__(self, input: str | list[str], **kwargs: Any) -> ndarray:
        """The vectors of ``input`` (one text or a list), one row per vector.

        Further keyword arguments are accepted and not passed on.
        """

__all__ = [
    "LightRAGEMInvokerAdapter",
]
