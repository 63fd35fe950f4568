"""Searches after updates: whatever was changed in place in the stored
chunks before or between updates (values, keys, embeddings, content, the
chunk replaced, code run by the update itself), and whatever the update sets,
the store then answers every filter, ordering, exact-content fuzzy lookup,
vector ranking and index lookup exactly as it does once every chunk is read
again (`rebuild_indexes`); in stores of 5, 8, 301 and 600 rows."""

import math

import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from filled_stores import INDEXED, unit
from vorn_datastore.core.filters.filter import eq, gte
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore


FIELDS = ["category", "flag", "rank", "extra", "nested.x"]


async def answers(store):
    """What the store answers: filters on every field and value seen, orderings,
    exact-content lookups, vector rankings and the index's candidates."""
    chunks = list(store.store.values())
    out = {}
    values = {}
    for c in chunks:
        metadata = c.metadata or {}
        for field in FIELDS:
            value = metadata
            for part in field.split("."):
                value = value.get(part) if isinstance(value, dict) else None
            if value is not None:
                values.setdefault(field, set()).add(value)
    for field, seen in sorted(values.items()):
        for value in sorted(seen, key=repr):
            found = await store.fulltext.retrieve(filters=eq(f"metadata.{field}", value))
            out[("eq", field, value)] = [c.id for c in found]
    out["rank >= 2"] = [c.id for c in await store.fulltext.retrieve(filters=gte("metadata.rank", 2))]
    for key in ("metadata.rank", "metadata.flag", "score", "content"):
        out[("order", key)] = [c.id for c in await store.fulltext.retrieve(options=QueryOptions(order_by=key))]
    for c in chunks:
        if isinstance(c.content, str):
            out[("content", c.content)] = [x.id for x in await store.fulltext.retrieve_fuzzy(c.content, max_distance=0)]
    for angle in [k / 4 for k in range(-4, 13)]:
        for limit in (1, 2):
            found = await store.vector.retrieve_by_vector(unit(angle), options=QueryOptions(limit=limit))
            out[("vector", angle, limit)] = [(c.id, round(c.score, 6)) for c in found]
    for value in ("a", "b", "changed"):
        out[("index", value)] = sorted(store.index.get_candidate_ids_for_eq("metadata.category", value))
    for value in (1, 2, 3):
        out[("index flag", value)] = sorted(store.index.get_candidate_ids_for_eq("metadata.flag", value))
    return out


def change_in_place(chunk, change):
    if change == "metadata value":
        chunk.metadata["category"] = "changed"
    elif change == "metadata key added":
        chunk.metadata["extra"] = "x"
    elif change == "metadata key removed":
        del chunk.metadata["rank"]
    elif change == "nested value":
        chunk.metadata["nested"]["x"] = 9
    elif change == "vector element":
        chunk.metadata["vector"][0] = 0.0
        chunk.metadata["vector"][1] = 1.0
    elif change == "vector element to an int":
        chunk.metadata["vector"][:] = [0, 1, 0]
    elif change == "vector list replaced":
        chunk.metadata["vector"] = unit(2.5)
    elif change == "vector removed":
        del chunk.metadata["vector"]
    elif change == "metadata replaced":
        chunk.metadata = {"category": "b", "rank": 7, "vector": unit(1.5)}
    elif change == "content":
        chunk.content = "changed text"
    elif change == "score":
        chunk.score = 0.75
    elif change == "stored chunk replaced":
        return Chunk(id=chunk.id, content="another", metadata={"category": "b", "rank": 5, "vector": unit(1.0)})
    elif change != "nothing":
        raise AssertionError(change)
    return None


CHANGES = ["nothing", "metadata value", "metadata key added", "metadata key removed", "nested value", "vector element",
           "vector element to an int", "vector list replaced", "vector removed", "metadata replaced", "content", "score",
           "stored chunk replaced"]


PAYLOADS = {
    "one key": {"metadata": {"flag": 2}},
    "a new key": {"metadata": {"extra": "y"}},
    "an indexed key": {"metadata": {"category": "b"}},
    "a key over a nested value": {"metadata": {"nested": 3}},
    "the embedding": {"metadata": {"vector": [0.0, 0.0, 1.0]}},
    "content": {"content": "new text", "metadata": {"flag": 3}},
}


@pytest.fixture
async def store():
    store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=3))
    chunks = [Chunk(id=f"c{i}", content=f"text {i}",
                    metadata={"category": "a" if i < 3 else "b", "rank": i, "vector": unit(i / 2)})
              for i in range(5)]
    for c in chunks[::2]:  # a value that can change in place, on some chunks only
        c.metadata["nested"] = {"x": int(c.id[1:])}
    await store.fulltext.create(chunks)
    # c0..c2 updated once already.
    await store.fulltext.update({"metadata": {"flag": 1}}, filters=eq("metadata.category", "a"))
    return store


async def check_against_reread(store):
    seen = await answers(store)
    store.rebuild_indexes()
    assert seen == await answers(store)


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
@pytest.mark.parametrize("payload", list(PAYLOADS))
@pytest.mark.parametrize("change", CHANGES)
async def test_an_update_after_a_change_in_place_answers_as_a_reread_store(store, change, payload, capability):
    values = PAYLOADS[payload]
    target = "c2" if change == "nested value" else "c1"
    replacement = change_in_place(store.store[target], change)
    if replacement is not None:
        store.store[target] = replacement
    await getattr(store, capability).update(values, filters=eq("id", target))
    after = store.store[target]
    for key, value in values.get("metadata", {}).items():
        if key != "vector" or capability == "fulltext":  # the vector capability keeps the chunk's own
            assert after.metadata[key] == value
    await check_against_reread(store)
    # and once more, each chunk now updated before
    await getattr(store, capability).update({"metadata": {"flag": 3}}, filters=gte("metadata.rank", 0))
    await check_against_reread(store)


async def test_repeated_updates_of_many_rows_answer_as_a_reread_store():
    # 600 rows of 128 dimensions, half of them updated three times.
    n = 600
    store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=128))
    vectors = [[math.sin(i * 0.37 + j) for j in range(128)] for i in range(n)]
    await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
        "category": "ab"[i % 2], "rank": i % 7, "vector": vectors[i]}) for i in range(n)])
    for turn in range(3):
        await store.fulltext.update({"metadata": {"flag": turn}}, filters=eq("metadata.category", "a"))
        if turn == 1:  # a few rows changed in place between two updates
            store.store["c10"].metadata["vector"][100] = 5.0
            store.store["c20"].metadata["rank"] = 99
            store.store["c30"].content = "changed"
    assert [c.id for c in await store.fulltext.retrieve(filters=eq("metadata.rank", 99))] == ["c20"]
    assert [c.id for c in await store.fulltext.retrieve_fuzzy("changed", max_distance=0)] == ["c30"]
    changed = store.store["c10"].metadata["vector"]
    [top] = await store.vector.retrieve_by_vector(changed, options=QueryOptions(limit=1))
    assert top.id == "c10" and top.score == pytest.approx(1.0)
    seen = [(c.id, c.metadata.get("flag")) for c in await store.fulltext.retrieve(filters=eq("metadata.flag", 2))]
    assert seen == [(f"c{i}", 2) for i in range(0, n, 2)]
    before = {i: [c.id for c in await store.vector.retrieve_by_vector(vectors[i], options=QueryOptions(limit=3))]
              for i in (0, 10, 11, 598)}
    store.rebuild_indexes()
    assert before == {i: [c.id for c in await store.vector.retrieve_by_vector(vectors[i], options=QueryOptions(limit=3))]
                      for i in (0, 10, 11, 598)}


async def random_vector_store(n, dim, seed, category):
    """An indexed store of `n` chunks "c0".. with random embeddings (each a
    copy of its entry in the returned list) and the given categories."""
    import random

    rng = random.Random(seed)
    vectors = [[rng.uniform(-1, 1) for _ in range(dim)] for _ in range(n)]
    store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=dim))
    await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
        "category": category(i), "vector": list(vectors[i])}) for i in range(n)])
    return store, vectors


@pytest.mark.parametrize("change", ["values replaced", "one value", "one value to an int", "nothing"])
async def test_an_embedding_changed_in_place_between_two_updates_of_300_rows_ranks_as_reread(change):
    # 300 of 600 rows updated twice; one embedding changed in place between
    # the two updates: the searches after the second rank it as it stands.
    n, dim = 600, 8
    store, vectors = await random_vector_store(n, dim, seed=7, category=lambda i: "ab"[i % 2])
    await store.fulltext.update({"metadata": {"flag": 1}}, filters=eq("metadata.category", "a"))
    listed = store.store["c10"].metadata["vector"]
    if change == "values replaced":
        listed[:] = vectors[11]
    elif change == "one value":
        listed[3] = 9.0
    elif change == "one value to an int":
        listed[3] = 9
    await store.fulltext.update({"metadata": {"flag": 2}}, filters=eq("metadata.category", "a"))
    assert len(await store.fulltext.retrieve(filters=eq("metadata.flag", 2))) == n // 2

    async def ranked():
        out = {}
        for q in (vectors[10], vectors[11], [float(x) for x in listed]):
            found = await store.vector.retrieve_by_vector(q, options=QueryOptions(limit=3))
            out[tuple(q)] = [(c.id, round(c.score, 6)) for c in found]
        return out

    seen = await ranked()
    store.rebuild_indexes()
    assert seen == await ranked()


async def test_long_embeddings_changed_in_place_between_two_updates_rank_as_reread():
    # 301 rows of 4,000 dimensions updated twice; embeddings changed in place
    # between the two updates, in the first, the middle and the last two
    # rows: the searches after the second rank each as it stands.
    n, dim = 301, 4000
    store, vectors = await random_vector_store(n, dim, seed=11, category=lambda i: "a")
    await store.fulltext.update({"metadata": {"flag": 1}}, filters=eq("metadata.category", "a"))
    changed = (0, 150, 299, 300)
    for i in changed:
        store.store[f"c{i}"].metadata["vector"][dim - 1] = 5.0
    await store.fulltext.update({"metadata": {"flag": 2}}, filters=eq("metadata.category", "a"))

    async def ranked():
        out = {}
        for i in changed + (1, 298):
            found = await store.vector.retrieve_by_vector(store.store[f"c{i}"].metadata["vector"],
                                                          options=QueryOptions(limit=2))
            out[i] = [(c.id, round(c.score, 6)) for c in found]
        return out

    seen = await ranked()
    assert all(seen[i][0] == (f"c{i}", 1.0) for i in seen)
    store.rebuild_indexes()
    assert seen == await ranked()


class MutatingKey(str):
    """A metadata key whose comparison changes another chunk's embedding in
    place (once armed): Python code the update runs while it makes its records."""

    target = None

    def __hash__(self):
        return hash("flag")

    def __eq__(self, other):
        if MutatingKey.target is not None:
            MutatingKey.target[2] = 7.0
            MutatingKey.target = None
        return str.__eq__(self, other)


async def test_an_embedding_changed_by_code_an_update_runs_ranks_as_it_stands():
    # 300 of 600 rows updated; a late chunk's metadata key runs code as its
    # record is made, changing an earlier chunk's embedding in place: the
    # searches after the update rank that embedding as it stands.
    n, dim = 600, 8
    vectors = [[math.cos(i + j) for j in range(dim)] for i in range(n)]
    store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
    store.with_fulltext().with_vector(FakeEMInvoker(dimension=dim))
    chunks = [Chunk(id=f"c{i}", content=f"text {i}", metadata={"category": "ab"[i % 2], "vector": list(vectors[i])})
              for i in range(n)]
    await store.fulltext.create(chunks)
    await store.fulltext.update({"metadata": {"flag": 1}}, filters=eq("metadata.category", "a"))
    store.store["c590"].metadata[MutatingKey("odd")] = 1  # (validation would make it a plain text)
    changed = store.store["c10"].metadata["vector"]
    MutatingKey.target = changed
    await store.fulltext.update({"metadata": {"flag": 2}}, filters=eq("metadata.category", "a"))
    assert MutatingKey.target is None and changed[2] == 7.0

    async def ranked():
        found = await store.vector.retrieve_by_vector(list(changed), options=QueryOptions(limit=2))
        return [(c.id, round(c.score, 6)) for c in found]

    seen = await ranked()
    assert seen[0] == ("c10", 1.0)
    store.rebuild_indexes()
    assert seen == await ranked()


async def test_a_chunk_stored_under_another_id_is_updated_alike_in_8_and_600_rows():
    # A chunk put in the dict under a key other than its id, sharing its id
    # with a stored chunk: an update lists both and writes both records under
    # that id (the later one stays), in a store of 8 rows as of 600.
    async def outcome(n):
        store = InMemoryDataStore(indexed=True, indexed_fields=INDEXED)
        store.with_fulltext().with_vector(FakeEMInvoker(dimension=3))
        await store.fulltext.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={
            "category": "a", "vector": unit(i)}) for i in range(n)])
        await store.fulltext.update({"metadata": {"flag": 1}}, filters=eq("metadata.category", "a"))
        store.store["other"] = Chunk(id="c1", content="other", metadata={"category": "a", "vector": unit(0.5)})
        await store.fulltext.update({"metadata": {"flag": 2}}, filters=eq("metadata.category", "a"))
        kept = {k: (c.id, c.content, c.metadata.get("flag")) for k, c in store.store.items() if k in ("c0", "c1", "other")}
        flagged = {c.content for c in await store.fulltext.retrieve(filters=eq("metadata.flag", 2))}
        [top] = await store.vector.retrieve_by_vector(unit(0.5), options=QueryOptions(limit=1))
        store.rebuild_indexes()
        assert flagged == {c.content for c in await store.fulltext.retrieve(filters=eq("metadata.flag", 2))}
        return kept, flagged >= {"text 0", "other"} and "text 1" not in flagged, (top.id, top.content)

    few, many = await outcome(8), await outcome(600)
    assert few == many
    assert few[0] == {"c0": ("c0", "text 0", 2), "c1": ("c1", "other", 2), "other": ("c1", "other", None)}
    assert few[1] and few[2] == ("c1", "other")
