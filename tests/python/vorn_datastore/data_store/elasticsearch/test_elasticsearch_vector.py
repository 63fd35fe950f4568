"""The Elasticsearch vector capability: index creation, writes, scored
retrieval and paging on the node; updates, deletes and clears at request
level (the node has no update- or delete-by-query); registration on the store."""

import decimal
import logging

import pytest
from elasticsearch import ApiError, AsyncElasticsearch
from elasticsearch.helpers import BulkIndexError

from elastic_vector_support import angle, hnsw_vector, own_index, recorded, es_client  # noqa: F401 (fixture)
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import EncryptionCapability, HybridSearchType, SearchConfig
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.elasticsearch import ElasticsearchDataStore, ElasticsearchVectorCapability
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.encryptor import AESGCMEncryptor

ANGLES = {f"text {i}": angle(10 * i) for i in range(10)}
QUERIES = {"east": angle(0), "north": angle(90), "test": angle(0)}


def invoker():
    return FakeEMInvoker(2, vectors={**ANGLES, **QUERIES})


def chunks():
    return [Chunk(id=f"c{i}", content=f"text {i}", metadata={"n": i, "even": i % 2 == 0}) for i in range(10)]


@pytest.fixture
async def capability(es_client):
    cap = ElasticsearchVectorCapability(own_index("vector"), es_client, invoker())
    try:
        yield cap
    finally:
        await es_client.indices.delete(index=cap.index_name, ignore_unavailable=True)


async def filled(cap):
    await cap.ensure_index(mapping={"properties": {"text": {"type": "text"}, "vector": hnsw_vector(2),
                                                   "metadata": {"type": "object"}}})
    await cap.create(chunks())
    return cap


# --- index creation -------------------------------------------------------------------------------


@pytest.mark.engine("elasticsearch")
@pytest.mark.parametrize(
    "kwargs, store_distance, dims, similarity, probes",
    [
        ({}, None, 2, "cosine", 1),
        ({"mapping": {}}, None, 2, "cosine", 1),
        ({"dimension": 384, "distance_strategy": "dot_product"}, None, 384, "dot_product", 0),
        ({}, "l2_norm", 2, "l2_norm", 1),
        ({"distance_strategy": "max_inner_product"}, "l2_norm", 2, "max_inner_product", 1),
    ],
)
async def test_ensure_index_builds_the_default_mapping(capability, kwargs, store_distance, dims, similarity, probes):
    if store_distance:
        capability.vector_store.distance_strategy = store_distance
    await capability.ensure_index(**kwargs)
    mapping = (await capability.client.indices.get_mapping(index=capability.index_name))[capability.index_name]
    properties = mapping["mappings"]["properties"]
    assert properties["text"] == {"type": "text"}
    assert {k: properties["vector"][k] for k in ("type", "dims", "index", "similarity")} == {
        "type": "dense_vector", "dims": dims, "index": True, "similarity": similarity}
    assert properties["metadata"] == {"type": "object"}
    assert capability.em_invoker.calls == ["test"] * probes


@pytest.mark.engine("elasticsearch")
async def test_ensure_index_sends_a_custom_mapping_unchanged_and_leaves_an_existing_index_alone(capability, caplog):
    custom = {"properties": {"text": {"type": "keyword"}, "vector": hnsw_vector(3, "l2_norm")}}
    await capability.ensure_index(mapping=custom, dimension=99, index_settings={"number_of_replicas": 0})
    with caplog.at_level(logging.INFO):
        await capability.ensure_index(dimension=5)
    mapping = await capability.client.indices.get_mapping(index=capability.index_name)
    properties = mapping[capability.index_name]["mappings"]["properties"]
    assert properties["text"] == {"type": "keyword"} and set(properties) == {"text", "vector"}
    assert {k: properties["vector"][k] for k in ("dims", "similarity")} == {"dims": 3, "similarity": "l2_norm"}
    assert capability.em_invoker.calls == []
    assert f"Index '{capability.index_name}' already exists. Skipping creation." in caplog.messages


@pytest.mark.engine("elasticsearch")
async def test_a_refused_creation_is_wrapped(capability, caplog):
    with pytest.raises(RuntimeError, match=f"^Failed to create Elasticsearch index '{capability.index_name}': ") as info:
        await capability.ensure_index(mapping={"properties": {"x": {"type": "no_such_type"}}})
    assert isinstance(info.value.__cause__, ApiError)
    assert any(m.startswith(f"Failed to create index '{capability.index_name}'") for m in caplog.messages)


# --- writes and retrieval -------------------------------------------------------------------------


@pytest.mark.engine("elasticsearch")
async def test_retrieval_returns_scored_chunks_best_first_with_their_stored_ids(capability):
    await filled(capability)
    by_text = await capability.retrieve("east")
    assert [c.id for c in by_text] == [f"c{i}" for i in range(10)]
    assert [c.content for c in by_text] == [f"text {i}" for i in range(10)]
    assert by_text[3].metadata == {"n": 3, "even": False}
    scores = [c.score for c in by_text]
    assert scores == sorted(scores, reverse=True) and scores[0] == pytest.approx(1.0, abs=1e-3)
    by_vector = await capability.retrieve_by_vector(angle(90))
    assert [c.id for c in by_vector] == [f"c{i}" for i in reversed(range(10))]
    filtered = await capability.retrieve_by_vector(angle(0), filters=F.eq("metadata.even", True))
    assert [c.id for c in filtered] == ["c0", "c2", "c4", "c6", "c8"]


@pytest.mark.engine("elasticsearch")
@pytest.mark.parametrize(
    "options, expected",
    [
        (QueryOptions(limit=3, offset=4), ["c4", "c5", "c6"]),
        (QueryOptions(limit=2), ["c0", "c1"]),
        (QueryOptions(limit=5, offset=8), ["c8", "c9"]),
        (QueryOptions(limit=5, offset=10), []),
    ],
)
async def test_limit_and_offset_cut_the_ranking(capability, options, expected):
    await filled(capability)
    assert [c.id for c in await capability.retrieve("east", options=options)] == expected


@pytest.mark.engine("elasticsearch")
async def test_limit_zero_sends_nothing_and_ordering_options_are_refused(capability):
    await filled(capability)
    searches = []
    inner = capability.vector_store._store
    original = inner.search

    async def counting(**kwargs):
        searches.append(kwargs)
        return await original(**kwargs)

    inner.search = counting
    assert await capability.retrieve_by_vector(angle(0), options=QueryOptions(limit=0)) == []
    for options in (QueryOptions(order_by="metadata.n"), QueryOptions(include_fields=["text"]),
                    QueryOptions(order=[OrderSpec(field="metadata.n", direction="asc")])):
        with pytest.raises(ValueError, match="Unsupported query option"):
            await capability.retrieve_by_vector(angle(0), options=options)
    assert searches == []
    await capability.retrieve_by_vector(angle(0), options=QueryOptions(limit=60))
    assert (searches[0]["k"], searches[0]["num_candidates"]) == (60, 60)


@pytest.mark.engine("elasticsearch")
async def test_batches_and_bulk_chunks_write_everything(capability, es_client):
    await capability.ensure_index(dimension=2)
    pairs = [(c, ANGLES[c.content]) for c in chunks()]
    await capability.create_from_vector(pairs, batch_size=4, bulk_kwargs={"chunk_size": 3})
    assert (await es_client.count(index=capability.index_name))["count"] == 10
    stored = await es_client.get(index=capability.index_name, id="c7")
    assert stored["_source"] == {"text": "text 7", "metadata": {"n": 7, "even": False}, "vector": ANGLES["text 7"]}


@pytest.mark.engine("elasticsearch")
async def test_values_without_a_native_form_go_through_the_client_serializer(capability, es_client):
    await capability.ensure_index(dimension=2)
    await capability.create_from_vector([(Chunk(id="d", content="x", metadata={"price": decimal.Decimal("1.5")}),
                                          angle(5))])
    stored = await es_client.get(index=capability.index_name, id="d")
    assert stored["_source"]["metadata"] == {"price": 1.5}  # as the client writes a Decimal


@pytest.mark.engine("elasticsearch")
async def test_a_missing_index_is_made_by_the_write(capability, es_client):
    await capability.create(chunks()[:2])
    mapping = await es_client.indices.get_mapping(index=capability.index_name)
    assert mapping[capability.index_name]["mappings"]["properties"]["vector"]["type"] == "dense_vector"


@pytest.mark.engine("elasticsearch")
async def test_failed_documents_raise_with_the_first_reason(capability):
    await capability.ensure_index(dimension=2)
    good, bad = chunks()[:2]
    with pytest.raises(BulkIndexError) as info:
        await capability.create_from_vector([(bad, [1.0, 0.0, 0.0])])
    assert str(info.value).startswith("1 document(s) failed to index. First error reason: ")
    assert "dims" in str(info.value) or "dimension" in str(info.value)
    assert len(info.value.errors) == 1 and info.value.errors[0]["index"]["_id"] == bad.id
    assert isinstance(info.value.__cause__, BulkIndexError)
    # vectors of unequal length within one batch are refused before anything is sent
    with pytest.raises(ValueError, match="same length"):
        await capability.create_from_vector([(good, angle(1)), (bad, [1.0, 0.0, 0.0])])
    with pytest.raises(ValueError, match="finite"):
        await capability.create_from_vector([(good, [float("nan"), 1.0])])
    assert (await capability.client.count(index=capability.index_name))["count"] == 0


@pytest.mark.parametrize(
    "errors, reason",
    [
        ([], None),
        ([{"index": {"error": {"type": "x", "reason": "bad field"}}}], "bad field"),
        ([{"index": {"error": "plain text"}}], "plain text"),
        ([{"index": {"error": {"type": "x"}}}], None),
        ([{"index": {"error": {"reason": ""}}}], None),
        ([{"index": {"status": 400}}, {"index": {"error": "second"}}], None),
        ([{"delete": "not a mapping", "index": {"error": {"reason": "later payload"}}}], "later payload"),
    ],
)
def test_first_bulk_error_reason(errors, reason):
    assert ElasticsearchVectorCapability._first_bulk_error_reason(BulkIndexError("e", errors)) == reason


@pytest.mark.engine("elasticsearch")
async def test_encrypted_content_is_stored_as_ciphertext_and_retrieved_with_scores(es_client):
    encryption = EncryptionCapability(encryptor=AESGCMEncryptor(b"k" * 32), encrypted_fields={"content"})
    cap = ElasticsearchVectorCapability(own_index("vector"), es_client, invoker(), encryption=encryption)
    try:
        await filled(cap)
        stored = await es_client.get(index=cap.index_name, id="c2")
        assert stored["_source"]["text"] != "text 2" and "text 2" not in str(stored["_source"])
        found = await cap.retrieve("east", options=QueryOptions(limit=3))
        assert [(c.id, c.content) for c in found] == [("c0", "text 0"), ("c1", "text 1"), ("c2", "text 2")]
        assert all(c.score > 0.9 for c in found)
    finally:
        await es_client.indices.delete(index=cap.index_name, ignore_unavailable=True)


def test_construction_refuses_other_clients_and_strategies():
    with pytest.raises(TypeError, match="`client` must be an instance of AsyncElasticsearch, got <class 'str'>"):
        ElasticsearchVectorCapability("i", "client", invoker())
    with pytest.raises(TypeError, match="`retrieval_strategy` must be an instance of AsyncRetrievalStrategy"):
        ElasticsearchVectorCapability("i", AsyncElasticsearch("http://127.0.0.1:9"), invoker(),
                                      retrieval_strategy=object())


# --- update, delete, clear at request level -------------------------------------------------------

FILTER = F.eq("metadata.k", "v")
TERM = {"term": {"metadata.k.keyword": "v"}}


def ids_query(*ids):
    return {"query": {"bool": {"filter": [{"terms": {"_id": list(ids)}}]}}}


def recording_capability(em=None, **kwargs):
    return lambda client: ElasticsearchVectorCapability("vec", client, em or invoker(), **kwargs)


def script_params(requests):
    (method, path, _, body), refresh = requests
    assert (method, path) == ("POST", "/vec/_update_by_query") and refresh[1] == "/vec/_refresh"
    return body["query"], body["script"]["params"]


async def test_a_content_update_sends_the_new_vector():
    em = invoker()
    requests = await recorded(recording_capability(em), lambda c: c.update({"content": "north"}, FILTER))
    query, params = script_params(requests)
    assert query == TERM and params == {"text": "north", "vector": angle(90)}
    assert em.calls == ["north"]


async def test_a_given_vector_goes_to_the_vector_field():
    em = invoker()
    make = recording_capability(em, query_field="body", vector_query_field="emb")
    requests = await recorded(make, lambda c: c.update({"content": "x", "vector": [0.5, 0.5],
                                                         "metadata": {"a": 1}}, FILTER))
    assert script_params(requests)[1] == {"body": "x", "emb": [0.5, 0.5], "metadata.a": 1}
    assert em.calls == []


async def test_an_update_without_filter_sends_nothing(caplog):
    for filters in (None, F.and_()):
        assert await recorded(recording_capability(), lambda c: c.update({"content": "x"}, filters)) == []
    assert "No filters provided for update operation. Skipping update." in caplog.messages


async def test_deletes_and_clear_send_the_engine_bodies():
    by_filter = await recorded(recording_capability(), lambda c: c.delete(FILTER))
    assert [(m, p, q, b) for m, p, q, b in by_filter] == [
        ("POST", "/vec/_delete_by_query", "refresh=true", {"query": TERM})]
    by_options = await recorded(recording_capability(), lambda c: c.delete(
        FILTER, QueryOptions(limit=2, order=[OrderSpec(field="metadata.n", direction="desc")])))
    search, deletion = by_options
    assert search[1] == "/vec/_search"
    assert search[3] == {"query": TERM, "from": 0, "size": 2, "sort": [{"metadata.n": {"order": "desc"}}]}
    assert deletion[1:] == ("/vec/_delete_by_query", "", ids_query("c3", "c1"))
    by_id = await recorded(recording_capability(), lambda c: c.delete_by_id(["a", "b"], refresh=True))
    assert [r[1:] for r in by_id] == [("/vec/_delete_by_query", "refresh=true", ids_query("a", "b"))]
    one = await recorded(recording_capability(), lambda c: c.delete_by_id("a"))
    assert one[0][3] == ids_query("a")
    assert await recorded(recording_capability(), lambda c: c.delete()) == []
    cleared = await recorded(recording_capability(), lambda c: c.clear())
    assert [(p, q, b) for _, p, q, b in cleared] == [
        ("/vec/_delete_by_query", "refresh=true", {"query": {"match_all": {}}})]
    kept = await recorded(recording_capability(), lambda c: c.clear(refresh=False))
    assert kept[0][2] == "refresh=false"


# --- registration on the store ----------------------------------------------------------------------


def store():
    return ElasticsearchDataStore("docs", client=AsyncElasticsearch("http://127.0.0.1:9"))


def test_with_vector_builds_on_the_store_index_and_client():
    s = store()
    with pytest.raises(NotRegisteredException):
        s.vector
    em = invoker()
    cap = s.with_vector(em).vector
    assert isinstance(cap, ElasticsearchVectorCapability)
    assert (cap.index_name, cap.client, cap.em_invoker) == ("docs", s.client, em)
    assert (cap._query_field, cap._vector_query_field, cap._encryption) == ("text", "vector", None)
    assert s.with_vector(em, "").vector.index_name == "docs"
    positional = s.with_vector(em, "vectors", "body", "emb").vector
    assert (positional.index_name, positional._query_field, positional._vector_query_field) == ("vectors", "body", "emb")
    assert positional is not cap and s.vector is positional


def test_with_hybrid_registers_beside_the_vector_capability_and_takes_only_config():
    s = store().with_vector(invoker())
    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="text")]
    with pytest.raises(TypeError):
        s.with_hybrid(config, index_name="other")
    with pytest.raises(NotRegisteredException):
        s.hybrid
    s.with_hybrid(config)
    assert (s.hybrid.index_name, s.hybrid.client, s.hybrid._config) == ("docs", s.client, config)
    assert s.vector.index_name == "docs"


def test_encryption_reaches_capabilities_registered_before_and_after():
    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="text")]
    before = store().with_vector(invoker()).with_hybrid(config)
    before.with_encryption(AESGCMEncryptor(b"k" * 32), ["content"])
    after = store().with_encryption(AESGCMEncryptor(b"k" * 32), ["content"]).with_vector(invoker()).with_hybrid(config)
    for s in (before, after):
        for cap in (s.vector, s.hybrid):
            assert isinstance(cap._encryption, EncryptionCapability)
            assert cap._encryption.encryptor is s._encryptor
