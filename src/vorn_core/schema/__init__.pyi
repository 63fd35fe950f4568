"""Record types: chunks and graph records."""

from vorn_core.schema.chunk import Chunk as Chunk
from vorn_core.schema.graph import Edge as Edge
from vorn_core.schema.graph import Node as Node

__all__ = ["Chunk", "Edge", "Node"]
