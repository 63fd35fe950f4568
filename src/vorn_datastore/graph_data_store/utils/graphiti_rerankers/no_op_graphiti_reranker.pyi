# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""A reranker that keeps the order of the passages."""

from graphiti_core.cross_encoder.client import CrossEncoderClient

class NoOpGraphitiReranker(CrossEncoderClient):
    """A cross-encoder that ranks nothing: every passage comes back in the order
    received, with the score 0.0."""
    async def rank(self, query: str, passages: list[str]) -> list[tuple[str, float]]:
        """Each passage with the score 0.0, in input order (``query`` is not used)."""

__all__ = [
    "NoOpGraphitiReranker",
]
