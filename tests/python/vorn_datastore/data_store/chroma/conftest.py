"""Chroma stores on each client type, on collections of their own: the
in-memory client (shared by the process), a persistent client on the test's
folder and the HTTP client of the started server with its token. Only the
collections a test names are deleted afterwards."""

import uuid

import pytest

from engines.support import client_library, engine_info

CLIENT_TYPES = ["memory", "persistent", "http"]
SETTINGS = {"anonymized_telemetry": False}


def unique_name(label="t"):
    return f"vorn-{label}-{uuid.uuid4().hex[:12]}"


class StoreMaker:
    """Makes ChromaDataStore instances of one client type and removes the
    collections they name."""

    def __init__(self, client_type, tmp_path):
        client_library("chroma", "chromadb", "chromadb==1.5.9")
        self.client_type = client_type
        self.tmp_path = tmp_path
        self.made = []

    def options(self):
        if self.client_type == "persistent":
            return {"client_type": "persistent", "persist_directory": str(self.tmp_path / "chroma")}
        if self.client_type == "http":
            info = engine_info("chroma")
            return {"client_type": "http", "host": info["host"], "port": info["port"],
                    "headers": {info["header"]: info["token"]}}
        return {"client_type": "memory"}

    def __call__(self, collection_name=None, prepared=False):
        """A store on a new collection; `prepared` creates the collection first with
        the deterministic embedding function (full-text writes carry no vectors)."""
        from vorn_datastore.data_store.chroma import ChromaDataStore

        name = collection_name or unique_name(self.client_type[:4])
        store = ChromaDataStore(name, client_settings=dict(SETTINGS), **self.options())
        self.made.append((store.client, name))
        if prepared:
            from engines.chroma_support import prepare_collection

            prepare_collection(store.client, name)
        return store

    def collection(self, store, name=None):
        """Prepares another collection on the store's client (removed afterwards)."""
        from engines.chroma_support import prepare_collection

        name = name or unique_name("other")
        self.made.append((store.client, name))
        return prepare_collection(store.client, name), name

    def track(self, client, name):
        self.made.append((client, name))

    def cleanup(self):
        for client, name in self.made:
            try:
                client.delete_collection(name)
            except Exception:  # never created, or already deleted by the test
                pass


@pytest.fixture(params=CLIENT_TYPES)
def make_store(request, tmp_path):
    maker = StoreMaker(request.param, tmp_path)
    yield maker
    maker.cleanup()


@pytest.fixture
def memory_store_maker(tmp_path):
    maker = StoreMaker("memory", tmp_path)
    yield maker
    maker.cleanup()
