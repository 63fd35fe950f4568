# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Vector similarity."""

from array import array
from collections.abc import Sequence
from typing import Any, TypeAlias

Buffer: TypeAlias = bytes | bytearray | memoryview | array[Any]
"""Any object with the buffer protocol (an ndarray too) is accepted."""

def cosine(
    a: Sequence[Sequence[float] | Buffer] | Buffer, b: Sequence[Sequence[float] | Buffer] | Buffer
) -> list[float]:
    """Cosine similarity between vectors.

    ``a`` holds one vector, compared with every vector of ``b``, or as many vectors as ``b``,
    compared pairwise. Returns one score per vector of ``b``, in order, from -1 to 1 (larger
    is closer). A zero vector scores 0. All vectors must have the same length (ValueError).

    Each argument is a sequence of vectors (lists, tuples, ``array.array``, 1-D ndarrays) or a
    2-D buffer such as an ndarray; float32 and float64 buffers are read in place, without a
    copy. A large computation runs with the GIL released.
    """

__all__ = [
    "cosine",
]
