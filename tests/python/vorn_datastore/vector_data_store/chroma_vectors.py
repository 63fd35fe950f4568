"""Helpers of the vector-store tests: Chroma vector stores on each client
type, on collections of their own, with a deterministic fake embedding (no model download): texts embed to fixed
vectors where a test places them, else to a hash-derived unit vector."""

import math
import uuid

from fake_invokers import FakeEMInvoker

CLIENT_TYPES = ["memory", "persistent", "http"]
SETTINGS = {"anonymized_telemetry": False}
DIMENSION = 4


def unit(*values):
    """A vector of DIMENSION values (missing ones 0)."""
    values = list(values) + [0.0] * (DIMENSION - len(values))
    return values


def at_squared_distance(distance):
    """A vector whose squared L2 distance to unit(1) is `distance` (Chroma's l2 space)."""
    return unit(1.0, math.sqrt(distance))


class VectorStoreMaker:
    """Makes ChromaVectorDataStore instances of one client type; removes their collections."""

    def __init__(self, client_type, tmp_path, chroma_info=None):
        self.client_type = client_type
        self.tmp_path = tmp_path
        self.chroma_info = chroma_info
        self.made = []

    def options(self):
        if self.client_type == "persistent":
            return {"client_type": "persistent", "persist_directory": str(self.tmp_path / "chroma")}
        if self.client_type == "http":
            info = self.chroma_info
            return {"client_type": "http", "host": info["host"], "port": info["port"],
                    "headers": {info["header"]: info["token"]}}
        return {"client_type": "memory"}

    def __call__(self, vectors=None, embedding=None, **options):
        from vorn_datastore.vector_data_store import ChromaVectorDataStore

        name = f"vorn-vector-{uuid.uuid4().hex[:12]}"
        embedding = embedding or FakeEMInvoker(DIMENSION, vectors=vectors)
        store = ChromaVectorDataStore(name, embedding=embedding, client_settings=dict(SETTINGS),
                                      **{**self.options(), **options})
        self.made.append(store)
        return store

    def cleanup(self):
        for store in self.made:
            try:
                store.vector_store._client.delete_collection(store.collection_name)
            except Exception:  # already gone
                pass

