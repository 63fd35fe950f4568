"""Helpers of the Elasticsearch vector-store tests: stores on indices of
their own (deleted afterwards), a deterministic fake embedding placing texts
at chosen angles, and index mappings the tests make themselves."""

import contextlib

from fake_invokers import FakeEMInvoker
from elastic_vector_support import angle, hnsw_vector
from engines.search_support import own_index_name

DIMENSION = 2


def placed(**degrees):
    """A fake embedding placing each named text at an angle (degrees) in the plane."""
    return FakeEMInvoker(DIMENSION, vectors={text.replace("_", " "): angle(d) for text, d in degrees.items()})


def exact_vectors_mapping(**extra_properties):
    """Text, an exact (unquantised) cosine vector and metadata, plus `extra_properties`."""
    return {"properties": {"text": {"type": "text"}, "vector": hnsw_vector(DIMENSION),
                           "metadata": {"type": "object"}, **extra_properties}}


@contextlib.asynccontextmanager
async def es_stores(client):
    """Yields make(embedding=None, mapping=None, settings=None, **options) -> an
    ElasticsearchVectorDataStore on a fresh index through `client` (the index
    made with `mapping` and `settings` when given, else left to the wrapper); deletes the
    indices on leaving."""
    from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore

    made = []

    async def make(embedding=None, mapping=None, settings=None, cls=ElasticsearchVectorDataStore, **options):
        name = own_index_name("vectors")
        made.append(name)
        if mapping is not None:
            await client.indices.create(index=name, mappings=mapping, settings=settings)
        return cls(name, embedding=embedding or FakeEMInvoker(DIMENSION), connection=client, **options)

    try:
        yield make
    finally:
        for name in made:
            await client.indices.delete(index=name, ignore_unavailable=True)


async def refreshed(store):
    await store.vector_store.client.indices.refresh(index=store.index_name)
