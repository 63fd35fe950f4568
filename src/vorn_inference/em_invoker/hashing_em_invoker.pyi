# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A deterministic local embedder."""

from typing import overload

from vorn_inference.em_invoker.em_invoker import BaseEMInvoker
from vorn_inference.schema import Vector

class HashingEMInvoker(BaseEMInvoker):
    """Deterministic local embedder: no model, no download.

    Each lower-cased word of a text (and each pair of neighbouring words, at half
    weight) adds +1 or -1 to one of ``dimension`` buckets chosen by its hash; the
    vector is scaled to unit length (all zeros for a text without words). Texts
    that share words are close in cosine similarity.
    """

    dimension: int

    def __init__(self, dimension: int = 384) -> None:
        """Embed into ``dimension`` buckets (ModelId "local/hashing-<dimension>"), an int
        from 1 to 65536: ValueError outside that range (and for a bool), TypeError for
        anything but an int."""
    @overload
    async def invoke(self, text_or_texts: str) -> Vector:
        """One vector for one text, or one vector per text (in order) for a list of texts."""
    @overload
    async def invoke(self, text_or_texts: list[str]) -> list[Vector]: ...

__all__ = [
    "HashingEMInvoker",
]
