"""RedisDataStore with its vector capability: registration (index name,
replacement, encryption before or after), and both capabilities on the store's
one index in every order of first use."""

import os

import pytest

from fake_invokers import FakeEMInvoker
from redis_support import drop_redis_index, own_index_name, recording_client
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.encryptor import AESGCMEncryptor

redis = pytest.importorskip("redis.asyncio")

from vorn_datastore.data_store.redis import RedisDataStore, RedisVectorCapability  # noqa: E402

STACK = pytest.mark.engine("redis-stack")
DIM = 8


def local_client():
    return redis.Redis(host="127.0.0.1", port=1)


@pytest.mark.parametrize("given, used", [(None, "docs"), ("", "docs"), ("other", "other")])
def test_with_vector_registers_on_the_index_named(given, used):
    store = RedisDataStore("docs", client=local_client())
    with pytest.raises(NotRegisteredException):
        store.vector
    invoker = FakeEMInvoker(DIM)
    assert store.with_vector(invoker, index_name=given) is store
    vector = store.vector
    assert isinstance(vector, RedisVectorCapability)
    assert (vector.index_name, vector.client, vector.em_invoker) == (used, store.client, invoker)
    assert store.index_name == "docs" and vector._default_batch_size is None
    store.with_vector(invoker)
    assert store.vector is not vector and not store.vector._index_ensured


@pytest.mark.parametrize("encrypt_first", [True, False])
def test_encryption_reaches_the_vector_capability_either_way(encrypt_first):
    store = RedisDataStore("docs", client=local_client())
    encryptor = AESGCMEncryptor(os.urandom(32))
    if encrypt_first:
        store.with_encryption(encryptor, ["content"])
    store.with_vector(FakeEMInvoker(DIM))
    if not encrypt_first:
        store.with_encryption(encryptor, ["content"])
    encryption = store.vector._encryption
    assert encryption is not None and encryption.is_enabled


# --- both capabilities on the store's index ---------------------------------------------------


def chunks(prefix, n=6):
    return [Chunk(id=f"{prefix}{i}", content=f"{prefix} text number {i}",
                  metadata={"score": i, "lang": "en" if i % 2 == 0 else "de"}) for i in range(n)]


async def first_use(store, order):
    """Brings the store's index into being in the given order of first use."""
    if order == "fulltext create":
        await store.fulltext.create(chunks("f"))
        await store.vector.create(chunks("v"))
    elif order == "vector create":
        await store.vector.create(chunks("v"))
        await store.fulltext.create(chunks("f"))
    elif order == "fulltext read":
        assert await store.fulltext.retrieve() == []
        assert await store.vector.retrieve("anything") == []
        await store.fulltext.create(chunks("f"))
        await store.vector.create(chunks("v"))
    else:  # a vector read, then the vector write
        assert await store.vector.retrieve("anything") == []
        await store.vector.create(chunks("v"))
        await store.fulltext.create(chunks("f"))


@STACK
@pytest.mark.parametrize("order", ["fulltext create", "vector create", "fulltext read", "vector read"])
async def test_both_capabilities_work_on_one_index_in_any_order(redis_stack_own, order):
    name = own_index_name("pair")
    client = recording_client()
    invoker = FakeEMInvoker(DIM)
    store = RedisDataStore(name, client=client).with_fulltext().with_vector(invoker)
    try:
        await first_use(store, order)
        found = await store.fulltext.retrieve(
            filters=F.eq("metadata.lang", "de"),
            options=QueryOptions(order=[OrderSpec(field="metadata.score", direction="asc")]))
        assert sorted(c.id for c in found) == ["f1", "f3", "f5", "v1", "v3", "v5"]
        assert [c.metadata["score"] for c in found] == [1, 1, 3, 3, 5, 5]
        near = await store.vector.retrieve("v text number 3", filters=F.gte("metadata.score", 2))
        assert near[0].id == "v3" and near[0].score == pytest.approx(1.0)
        assert {c.id for c in near} == {"v2", "v3", "v4", "v5"}
        assert await store.get_size(F.eq("metadata.lang", "en")) == 6
    finally:
        await drop_redis_index(client, name)
        await client.aclose()
