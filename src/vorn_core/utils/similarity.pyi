"""Vector similarity."""

from collections.abc import Sequence

__all__ = ["cosine"]

def cosine(a: Sequence[Sequence[float]], b: Sequence[Sequence[float]]) -> list[float]:
    """Cosine similarity between vectors.

    ``a`` holds one vector, compared with every vector of ``b``, or as many vectors as ``b``,
    compared pairwise. Returns one score per vector of ``b``, in order, from -1 to 1 (larger
    is closer). A zero vector scores 0. All vectors must have the same length (ValueError).
    """
