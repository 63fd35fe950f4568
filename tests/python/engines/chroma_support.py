"""What tests of the Chroma back ends share: a deterministic embedding
function registered with chromadb, so that collections embed records that
carry no vectors (full-text writes) without Chroma's default function, which
downloads a model at first use; collections are created with it before a
capability opens them, and Chroma embeds with the function its persisted
configuration names."""

import hashlib
import math
import uuid

import chromadb
from chromadb.api.types import Documents, EmbeddingFunction, Embeddings
from chromadb.utils.embedding_functions import register_embedding_function

DIMENSION = 8


@register_embedding_function
class VornTestHashEmbedding(EmbeddingFunction[Documents]):
    """A unit vector per text from its SHA-256 digest (no model, no network)."""

    def __init__(self, dimension: int = DIMENSION):
        self.dimension = dimension

    def __call__(self, input: Documents) -> Embeddings:  # noqa: A002 - chromadb's parameter name
        out = []
        for text in input:
            digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
            values = [b / 127.5 - 1.0 for b in digest[: self.dimension]]
            norm = math.sqrt(sum(v * v for v in values)) or 1.0
            out.append([v / norm for v in values])
        return out

    @staticmethod
    def name() -> str:
        return "vorn-test-hash"

    def get_config(self) -> dict:
        return {"dimension": self.dimension}

    @staticmethod
    def build_from_config(config: dict) -> "VornTestHashEmbedding":
        return VornTestHashEmbedding(config.get("dimension", DIMENSION))


def unique_name(label: str = "t") -> str:
    return f"vorn-{label}-{uuid.uuid4().hex[:12]}"


def prepare_collection(client, name: str):
    """Creates `name` with the deterministic embedding function."""
    return client.get_or_create_collection(name=name, embedding_function=VornTestHashEmbedding())


SETTINGS = {"anonymized_telemetry": False}
