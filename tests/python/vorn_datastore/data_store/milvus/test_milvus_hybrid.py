"""The Milvus hybrid capability against the Milvus engine (through its
token-checking launcher): the collection it makes and the existing ones it
accepts or refuses, creates with their embedding calls, BM25, dense and fused
retrieval with weights, paging and filters, updates that re-embed, deletes,
clears and a text field of another name."""

import asyncio
import math

import pytest

from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.encryptor import AESGCMEncryptor

DIM = 4


def unit(angle):
    """Unit vectors on a circle in the first two axes: nearness follows the angle."""
    return [math.cos(angle), math.sin(angle), 0.0, 0.0]


def fulltext(field="content", **kw):
    return SearchConfig(search_type=HybridSearchType.FULLTEXT, field=field, **kw)


def vector(field, invoker, **kw):
    return SearchConfig(search_type=HybridSearchType.VECTOR, field=field, em_invoker=invoker, **kw)


def texts_at_angles(n):
    """n texts whose embedding lies at angle 0.1 * i from the direction of "query"."""
    return {f"point {i}": unit(0.1 * i) for i in range(n)} | {"query": unit(0.0)}


async def rows(store, name, expression, fields):
    return await store.client.query(collection_name=name, filter=expression, output_fields=fields)


async def test_ensure_index_makes_fields_functions_and_indexes(make_store):
    store = make_store().with_hybrid(
        [fulltext(), fulltext("title"), vector("dense", FakeEMInvoker(DIM)), vector("small", FakeEMInvoker(2))],
        index_type="HNSW", distance_metric="COSINE")
    cap = store.hybrid
    await cap.ensure_index()
    described = await store.client.describe_collection(store.collection_name)
    fields = {f["name"]: f for f in described["fields"]}
    assert list(fields) == ["id", "content", "metadata", "content_sparse_vector", "title", "title_sparse_vector",
                            "dense", "small"]
    assert fields["id"]["is_primary"] and fields["id"]["params"]["max_length"] == 100
    assert fields["title"]["params"]["max_length"] == 65535
    assert {f["name"]: str(f["params"].get("enable_analyzer")) for f in described["fields"]
            if f["name"] in ("content", "title")} == {"content": "true", "title": "true"}
    assert (fields["dense"]["params"]["dim"], fields["small"]["params"]["dim"]) == (DIM, 2)  # probed
    functions = {f["name"]: (f["input_field_names"], f["output_field_names"]) for f in described["functions"]}
    assert functions == {"content_bm25": (["content"], ["content_sparse_vector"]),
                         "title_bm25": (["title"], ["title_sparse_vector"])}
    assert sorted(await store.client.list_indexes(store.collection_name)) == [
        "content_sparse_vector", "dense", "small", "title_sparse_vector"]
    sparse = await store.client.describe_index(store.collection_name, "title_sparse_vector")
    dense = await store.client.describe_index(store.collection_name, "dense")
    assert (sparse["index_type"], sparse["metric_type"]) == ("SPARSE_INVERTED_INDEX", "BM25")
    assert (dense["index_type"], dense["metric_type"]) == ("HNSW", "COSINE"), dense
    # an existing, compatible collection is checked and loaded, nothing made again
    # concurrent calls on one instance: one collection made, the others check and load it
    fresh = make_store().with_hybrid([fulltext()]).hybrid
    await asyncio.gather(*(fresh.ensure_index() for _ in range(4)))
    assert await store.client.has_collection(fresh.collection_name)
    again = make_store(collection_name=store.collection_name).with_hybrid([fulltext("title")])
    await again.hybrid.ensure_index()
    await cap.create([Chunk(id="a", content="zebra crossing")])
    assert [c.id for c in await again.hybrid.retrieve("zebra")] == ["a"]


async def _raw_collection(client, name, *, analysed, dense_index):
    """A collection with the hybrid fields of [fulltext(), vector("dense")], built by hand."""
    from pymilvus import DataType, Function, FunctionType, MilvusClient

    schema = client.create_schema()
    schema.add_field(field_name="id", datatype=DataType.VARCHAR, is_primary=True, max_length=100)
    schema.add_field(field_name="content", datatype=DataType.VARCHAR, max_length=1000, enable_analyzer=analysed)
    schema.add_field(field_name="metadata", datatype=DataType.JSON)
    schema.add_field(field_name="content_sparse_vector", datatype=DataType.SPARSE_FLOAT_VECTOR)
    schema.add_field(field_name="dense", datatype=DataType.FLOAT_VECTOR, dim=DIM)
    if analysed:
        schema.add_function(Function(name="content_bm25", function_type=FunctionType.BM25,
                                     input_field_names="content", output_field_names="content_sparse_vector"))
    index = MilvusClient.prepare_index_params()
    index.add_index(field_name="content_sparse_vector", index_type="SPARSE_INVERTED_INDEX",
                    metric_type="BM25" if analysed else "IP")
    if dense_index:
        index.add_index(field_name="dense", index_type="FLAT", metric_type="IP")
    await client.create_collection(collection_name=name, schema=schema, index_params=index)
    await client.release_collection(name)


@pytest.mark.parametrize("case", ["missing field", "no analyser", "missing index"])
async def test_an_incompatible_existing_collection_is_refused_and_not_loaded(make_store, milvus_client,
                                                                             milvus_collection_name, case):
    invoker = FakeEMInvoker(DIM)
    config = [fulltext(), vector("dense", invoker)]
    if case == "missing field":
        config.append(vector("other", invoker))
        message = "Missing fields: ['other']"
    elif case == "no analyser":
        message = "Field 'content' must enable analyzer support for BM25."
    else:
        message = "Missing indexes for fields: ['dense']"
    await _raw_collection(milvus_client, milvus_collection_name, analysed=case != "no analyser",
                          dense_index=case != "missing index")
    cap = make_store(collection_name=milvus_collection_name).with_hybrid(config).hybrid
    with pytest.raises(RuntimeError, match=r"^Existing Milvus collection is not compatible with hybrid capability\. "):
        await cap.ensure_index()
    with pytest.raises(RuntimeError) as refused:
        await cap.ensure_index()
    assert str(refused.value).endswith(message)
    assert invoker.calls == []  # nothing probed on an existing collection
    state = await milvus_client.get_load_state(milvus_collection_name)
    assert "NotLoad" in str(state["state"])


async def test_create_embeds_once_per_branch_and_writes_batches(make_store):
    first, second = FakeEMInvoker(DIM), FakeEMInvoker(2)
    store = make_store().with_hybrid([fulltext(), fulltext("title"), vector("dense", first), vector("small", second)])
    chunks = [Chunk(id=f"c{i}", content=f"text {i}", metadata={"i": i} if i else None) for i in range(5)]
    await store.hybrid.create(chunks, batch_size=2)
    assert first.calls == [[f"text {i}" for i in range(5)]] and second.calls == first.calls  # no probe either
    stored = {r["id"]: r for r in await rows(store, store.collection_name, "", ["*"])}
    assert sorted(stored) == [f"c{i}" for i in range(5)]
    assert stored["c3"]["title"] == "text 3" and stored["c0"]["metadata"] == {}
    assert stored["c3"]["dense"] == pytest.approx(first.embed("text 3"), abs=1e-6)
    assert stored["c3"]["small"] == pytest.approx(second.embed("text 3"), abs=1e-6)
    # a later create whose embedder answers another length is refused before anything is written
    store.hybrid._config[2] = vector("dense", FakeEMInvoker(DIM + 1))
    with pytest.raises(ValueError, match="Embedding dimension mismatch for field 'dense'. Expected 4, got 5."):
        await store.hybrid.create([Chunk(id="late", content="x")])
    assert await store.get_size() == 5
    store.hybrid._config[2] = vector("dense", first)
    with pytest.raises(ValueError, match="Invalid batch_size=0"):
        await store.hybrid.create([Chunk(id="late", content="x")], batch_size=0)


async def test_create_from_vector_pairs_by_chunk_id_and_names_a_missing_vector(make_store):
    probe = FakeEMInvoker(2)
    store = make_store().with_hybrid([fulltext(), vector("dense", FakeEMInvoker(16)), vector("small", probe)])
    chunks = [Chunk(id="a", content="alpha"), Chunk(id="b", content="beta")]
    # the pairs in another order than the chunks; no vectors for the second field
    with pytest.raises(ValueError, match="Missing dense vector for chunk 'a' field 'small'."):
        await store.hybrid.create_from_vector(chunks, {"dense": [(chunks[1], unit(1.0)), (chunks[0], unit(0.0))]})
    assert probe.calls == ["test"]  # its length was unknown while the collection was made
    described = await store.client.describe_collection(store.collection_name)
    assert {f["name"]: f["params"].get("dim") for f in described["fields"] if f["name"] in ("dense", "small")} == {
        "dense": DIM, "small": 2}  # the given vectors' length, not the embedder's 16
    assert await store.get_size() == 0
    await store.hybrid.create_from_vector(chunks, {"dense": [(chunks[1], unit(1.0)), (chunks[0], unit(0.0))],
                                                   "small": [(chunks[0], [1.0, 0.0]), (chunks[1], [0.0, 1.0])]})
    stored = {r["id"]: r for r in await rows(store, store.collection_name, "", ["dense", "small"])}
    assert stored["a"]["dense"] == pytest.approx(unit(0.0), abs=1e-6)
    assert stored["b"]["dense"] == pytest.approx(unit(1.0), abs=1e-6)
    assert stored["b"]["small"] == pytest.approx([0.0, 1.0])


async def test_each_branch_alone_and_weights_that_swap_the_top_two(make_store):
    # one chunk strong on each branch: the keyword far from the query vector, the nearest without it
    invoker = FakeEMInvoker(DIM, vectors={"zebra": unit(0.0), "near the query": unit(0.05),
                                          "zebra zebra far away": unit(math.pi)})
    filler = {f"filler {i}": unit(2.0 + 0.05 * i) for i in range(8)}
    invoker.vectors.update(filler)
    store = make_store().with_hybrid([fulltext(), vector("dense", invoker)])
    cap = store.hybrid
    texts = ["zebra zebra far away", "near the query", *filler]
    await cap.create([Chunk(id=t.replace(" ", "_"), content=t) for t in texts])
    keyword = await cap.retrieve_by_vector("zebra")  # no vector: the BM25 branch alone
    assert [c.id for c in keyword] == ["zebra_zebra_far_away"]
    nearest = await cap.retrieve_by_vector(dense_vectors={"dense": unit(0.0)}, options=QueryOptions(limit=3))
    assert [c.id for c in nearest] == ["near_the_query", "filler_0", "filler_1"]
    assert nearest[0].score > nearest[1].score > nearest[2].score  # inner products
    order = {}
    for weights in ((1.0, 3.0), (3.0, 1.0)):
        cap._config[0] = fulltext(weight=weights[0])
        cap._config[1] = vector("dense", invoker, weight=weights[1])
        fused = [c.id for c in await cap.retrieve("zebra", options=QueryOptions(limit=10))]
        order[weights] = [i for i in fused if i in ("near_the_query", "zebra_zebra_far_away")]
        assert fused[0] == order[weights][0], fused
    assert order[(1.0, 3.0)] == ["near_the_query", "zebra_zebra_far_away"]
    assert order[(3.0, 1.0)] == ["zebra_zebra_far_away", "near_the_query"]
    cap._config[0] = fulltext(weight=0.0)
    cap._config[1] = vector("dense", invoker, weight=0.0)
    with pytest.raises(ValueError, match="Hybrid weights must sum to a positive value."):
        await cap.retrieve("zebra")


@pytest.mark.xfail(strict=True, reason="milvus-lite returns the negated BM25 score (docs/engines.md)")
async def test_a_bm25_only_search_scores_positive(make_store):
    store = make_store().with_hybrid([fulltext()])
    await store.hybrid.create([Chunk(id="a", content="zebra crossing"), Chunk(id="b", content="horse")])
    [hit] = await store.hybrid.retrieve("zebra")
    assert hit.score > 0


async def test_pages_and_filters_reach_every_branch(make_store):
    n = 14
    invoker = FakeEMInvoker(DIM, vectors=texts_at_angles(n))
    store = make_store().with_hybrid([fulltext(), vector("dense", invoker)])
    cap = store.hybrid
    await cap.create([Chunk(id=f"p{i:02d}", content=f"point {i}", metadata={"half": "ab"[i % 2]}) for i in range(n)])
    # dense alone: ranks 6 to 10 of a clear order
    page = await cap.retrieve_by_vector(dense_vectors={"dense": unit(0.0)}, options=QueryOptions(limit=5, offset=5))
    assert [c.id for c in page] == [f"p{i:02d}" for i in range(5, 10)]
    # fused: the page is the same slice of the fused order
    fused = [c.id for c in await cap.retrieve("point", options=QueryOptions(limit=10))]
    page = await cap.retrieve("point", options=QueryOptions(limit=5, offset=5))
    assert len(fused) == 10 and [c.id for c in page] == fused[5:10]
    assert await cap.retrieve("point", options=QueryOptions(limit=0)) == []
    # a filter narrows both branches: every hit of either would otherwise be in reach
    narrowed = await cap.retrieve("point", F.eq("metadata.half", "b"), QueryOptions(limit=n))
    assert sorted(c.id for c in narrowed) == [f"p{i:02d}" for i in range(1, n, 2)]
    narrowed = await cap.retrieve_by_vector("point", filters=F.eq("metadata.half", "a"))
    assert sorted(c.id for c in narrowed) == [f"p{i:02d}" for i in range(0, n, 2)][:10]
    with pytest.raises(ValueError, match="Unsupported query option"):
        await cap.retrieve("point", options=QueryOptions(order_by="id"))


async def test_updates_reembed_text_and_keep_metadata_free_of_fields(make_store):
    first, second = FakeEMInvoker(DIM), FakeEMInvoker(2)
    store = make_store().with_hybrid([fulltext(), fulltext("title"), vector("dense", first), vector("small", second)])
    cap = store.hybrid
    await cap.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={"i": i}) for i in range(3)])
    first.calls.clear()
    second.calls.clear()
    await cap.update({"content": "zebra crossing", "tag": "new"}, F.eq("metadata.i", 1))
    assert first.calls == ["zebra crossing"] and second.calls == ["zebra crossing"]
    [row] = await rows(store, store.collection_name, 'id == "c1"', ["*"])
    assert (row["content"], row["title"], row["metadata"]) == ("zebra crossing", "zebra crossing", {"i": 1, "tag": "new"})
    assert row["dense"] == pytest.approx(first.embed("zebra crossing"), abs=1e-6)
    assert row["small"] == pytest.approx(second.embed("zebra crossing"), abs=1e-6)
    assert [c.id for c in await cap.retrieve_by_vector("zebra")] == ["c1"]  # BM25 follows the new text
    # the text of a full-text field is the new content; given vectors are replaced by new ones
    await cap.update({"title": "horse", "dense": [9.0] * DIM}, F.eq("id", "c2"))
    [row] = await rows(store, store.collection_name, 'id == "c2"', ["*"])
    assert (row["content"], row["title"], row["metadata"]) == ("horse", "horse", {"i": 2})
    assert row["dense"] == pytest.approx(first.embed("horse"), abs=1e-6)
    # metadata alone: no embedder call, vectors and text kept
    first.calls.clear()
    await cap.update({"metadata": {"seen": True}}, F.eq("id", "c0"))
    assert first.calls == [] and second.calls == ["zebra crossing", "horse"]
    [row] = await rows(store, store.collection_name, 'id == "c0"', ["*"])
    assert (row["content"], row["metadata"]) == ("text 0", {"i": 0, "seen": True})
    assert row["dense"] == pytest.approx(first.embed("text 0"), abs=1e-6)
    # a vector without text is written as given
    await cap.update({"small": [0.0, 1.0]}, F.eq("id", "c0"))
    [row] = await rows(store, store.collection_name, 'id == "c0"', ["small", "metadata"])
    assert row["small"] == [0.0, 1.0] and row["metadata"] == {"i": 0, "seen": True}


async def test_deletes_by_filter_and_by_ordered_limit_and_a_large_clear(make_store):
    store = make_store().with_hybrid([fulltext()])
    cap = store.hybrid
    await cap.create([Chunk(id=f"c{i:05d}", content=f"w{i % 7}", metadata={"i": i}) for i in range(16_500)],
                     batch_size=5000)
    await cap.delete(F.gte("metadata.i", 16_490))
    await cap.delete(F.lt("metadata.i", 100), QueryOptions(order_by="metadata.i", order_desc=True, limit=3))
    await cap.delete()  # no filter: nothing
    assert await store.get_size() == 16_487
    assert [r["id"] for r in await rows(store, store.collection_name, "metadata['i'] >= 96 and metadata['i'] < 100",
                                        ["id"])] == ["c00096"]
    await cap.clear()
    assert await store.get_size() == 0


async def test_a_text_field_of_another_name_and_encrypted_content(make_store):
    invoker = FakeEMInvoker(DIM, vectors=texts_at_angles(3))
    store = make_store().with_encryption(AESGCMEncryptor(b"k" * 32), ["content"])
    store.with_hybrid([fulltext("body"), vector("dense", invoker)], query_field="body")
    cap = store.hybrid
    await cap.create([Chunk(id=f"p{i}", content=f"point {i}") for i in range(3)])
    described = await store.client.describe_collection(store.collection_name)
    assert [f["name"] for f in described["fields"]] == ["id", "body", "metadata", "body_sparse_vector", "dense"]
    [row] = await rows(store, store.collection_name, 'id == "p1"', ["body"])
    assert not row["body"].startswith("point")  # ciphertext, and what BM25 indexes
    found = await cap.retrieve_by_vector(dense_vectors={"dense": unit(0.0)}, options=QueryOptions(limit=2))
    assert [(c.id, c.content) for c in found] == [("p0", "point 0"), ("p1", "point 1")]
    await cap.update({"content": "point 2"}, F.eq("id", "p0"))
    [row] = await rows(store, store.collection_name, 'id == "p0"', ["*"])
    assert set(row) == {"id", "body", "metadata", "dense", "body_sparse_vector"} and row["metadata"] == {}
    [hit] = await cap.retrieve_by_vector(dense_vectors={"dense": unit(0.2)}, filters=F.eq("id", "p0"))
    assert hit.content == "point 2" and row["dense"] == pytest.approx(unit(0.2), abs=1e-6)
