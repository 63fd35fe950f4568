# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Record types: chunks and graph records."""

from vorn_core.schema.chunk import Chunk as Chunk
from vorn_core.schema.graph import Edge as Edge, Node as Node

__all__ = [
    "Chunk",
    "Edge",
    "Node",
]
