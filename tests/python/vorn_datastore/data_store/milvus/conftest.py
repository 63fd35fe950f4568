"""Milvus back-end fixtures: stores on the project's Milvus engine (through
its token-checking launcher), each on collections named for the test alone;
only those collections are dropped afterwards."""

import secrets

import pytest

from engines.support import client_library


@pytest.fixture
def collection_name():
    return f"vorn_mv_{secrets.token_hex(6)}"


@pytest.fixture
async def make_store(milvus_info):
    """make_store(collection_name=None, **store_options) -> a MilvusDataStore on a new collection."""
    client_library("milvus", "pymilvus", "pymilvus==3.0.4")
    from vorn_datastore.data_store.milvus import MilvusDataStore

    made = []

    def make(collection_name=None, **options):
        name = collection_name or f"vorn_mv_{secrets.token_hex(6)}"
        options.setdefault("token", milvus_info["token"])
        store = MilvusDataStore(uri=milvus_info["uri"], collection_name=name, **options)
        made.append(store)
        return store

    yield make
    for store in made:
        names = {store.collection_name}
        for handler in store._capability_handlers.values():
            names.add(handler.collection_name)
        try:
            for name in names:
                if await store.client.has_collection(name):
                    await store.client.drop_collection(name)
        except Exception:  # a store made with a refused token cannot drop anything
            pass
