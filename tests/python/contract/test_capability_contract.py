"""The behaviour every store shows for each capability it registers: what is
created comes back, empty and unconstrained requests change nothing, batches
store everything, mutations reach exactly the records their filters match,
and encryption round-trips content while keeping similarity scores.

Runs once per adapter in contract_adapters.py (see there for how a back end joins)."""

import pytest

from vorn_datastore.data_store.base import CapabilityType
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryOptions

FULLTEXT, VECTOR = CapabilityType.FULLTEXT, CapabilityType.VECTOR


def chunks(n):
    return [Chunk(id=f"c{i}", content=f"note number {i}", metadata={"category": "ab"[i % 2], "rank": i})
            for i in range(n)]


def in_category(value):
    return FilterClause(key="metadata.category", value=value, operator=FilterOperator.EQ)


def capability(store, kind):
    # the store's property of the same name: fulltext, vector or hybrid
    return getattr(store, kind.value)


async def everything(store, kind, filters=None):
    """Every stored chunk the capability finds (matching `filters`), by id."""
    cap = capability(store, kind)
    if kind == FULLTEXT:
        found = await cap.retrieve(filters=filters)
    else:
        found = await cap.retrieve("note", filters=filters, options=QueryOptions(limit=100))
    return {c.id: c for c in found}


async def test_created_chunks_come_back_whole(adapter, make_store, kind):
    store = await make_store()
    await capability(store, kind).create(chunks(5))
    found = await everything(store, kind)
    assert sorted(found) == [f"c{i}" for i in range(5)]
    for i in range(5):
        assert found[f"c{i}"].content == f"note number {i}"
        assert {k: found[f"c{i}"].metadata[k] for k in ("category", "rank")} == {"category": "ab"[i % 2], "rank": i}


@pytest.mark.parametrize("request_batch_size", [None, 1, 2, 100])
async def test_every_batch_size_stores_everything(adapter, make_store, kind, request_batch_size):
    store = await make_store()
    await capability(store, kind).create(chunks(5), batch_size=request_batch_size)
    assert len(await everything(store, kind)) == 5


async def test_refused_requests_and_empty_creates_store_nothing(adapter, make_store, kind):
    store = await make_store()
    cap = capability(store, kind)
    await cap.create([])
    with pytest.raises(ValueError):
        await cap.create(chunks(3), batch_size=0)
    with pytest.raises(TypeError):
        await cap.create(chunks(3), batch_size="2")
    assert await everything(store, kind) == {}


async def test_update_reaches_exactly_the_matching_records(adapter, make_store, kind):
    store = await make_store()
    cap = capability(store, kind)
    await cap.create(chunks(4))
    await cap.update({"metadata": {"tag": "seen"}}, filters=in_category("a"))
    found = await everything(store, kind)
    assert {k for k, c in found.items() if c.metadata.get("tag") == "seen"} == {"c0", "c2"}


async def test_unconstrained_update_and_delete_change_nothing(adapter, make_store, kind):
    store = await make_store()
    cap = capability(store, kind)
    await cap.create(chunks(4))
    await cap.update({"metadata": {"tag": "seen"}})
    await cap.delete()
    found = await everything(store, kind)
    assert len(found) == 4 and not any("tag" in c.metadata for c in found.values())


async def test_delete_removes_the_matching_records_and_clear_removes_all(adapter, make_store, kind):
    store = await make_store()
    cap = capability(store, kind)
    await cap.create(chunks(4))
    await cap.delete(filters=in_category("b"))
    assert sorted(await everything(store, kind)) == ["c0", "c2"]
    await cap.clear()
    assert await everything(store, kind) == {}


async def test_encrypted_content_round_trips(adapter, make_store, encryptor, kind):
    store = await make_store(encryptor)
    cap = capability(store, kind)
    await cap.create(chunks(3))
    found = await everything(store, kind)
    assert {k: c.content for k, c in found.items()} == {f"c{i}": f"note number {i}" for i in range(3)}
    stored = await adapter.stored_contents(store)
    if stored is not None:
        assert len(stored) == 3 and not any(s.startswith("note number") for s in stored)
    await cap.update({"content": "rewritten"}, filters=in_category("a"))
    found = await everything(store, kind)
    assert {k for k, c in found.items() if c.content == "rewritten"} == {"c0", "c2"}


@pytest.mark.capability(VECTOR)
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
async def test_vector_scores_survive_decryption(adapter, make_store, encryptor, encrypted):
    store = await make_store(encryptor if encrypted else None)
    await store.vector.create(chunks(3))
    found = await store.vector.retrieve("note number 1", options=QueryOptions(limit=3))
    assert found[0].id == "c1" and found[0].content == "note number 1"
    # an exact match scores 1, up to the 1e-5 that a distance-based score adds
    # (1 / (1 + distance + 1e-5))
    assert found[0].score == pytest.approx(1.0, abs=1e-4)
    assert all(c.score is not None for c in found)
    assert [c.score for c in found] == sorted((c.score for c in found), reverse=True)
