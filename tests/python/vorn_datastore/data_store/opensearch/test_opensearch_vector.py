"""The OpenSearch vector capability: the k-NN index, writes through the
LangChain wrapper, scored retrieval with filters and offsets, updates with new
embeddings, deletes and clears on the node; the wrapper's connection derived
from the caller's client; registration on the store."""

import logging

import pytest
from opensearchpy import AsyncOpenSearch

from elastic_vector_support import angle, knn_vector, os_client, os_recorded, own_index  # noqa: F401 (fixture)
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import HybridSearchType, SearchConfig
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.exceptions import NotRegisteredException
from vorn_datastore.data_store.opensearch import (
    OpenSearchDataStore,
    OpenSearchHybridCapability,
    OpenSearchVectorCapability,
    OpenSearchVectorEngine,
)
from vorn_datastore.encryptor import AESGCMEncryptor

pytestmark = pytest.mark.engine("opensearch")

ANGLES = {f"text {i}": angle(3 * i, 3) for i in range(30)}
QUERIES = {"east": angle(0, 3), "north": angle(90, 3), "test": angle(0, 3)}


def invoker():
    return FakeEMInvoker(3, vectors={**ANGLES, **QUERIES})


def chunks(n=10):
    return [Chunk(id=f"c{i:02d}", content=f"text {i}", metadata={"n": i, "even": i % 2 == 0}) for i in range(n)]


@pytest.fixture
async def capability(os_client):
    cap = OpenSearchVectorCapability(own_index("os-vector"), invoker(), os_client, query_field="body",
                                     vector_query_field="emb", distance_strategy="cosinesimil")
    try:
        yield cap
    finally:
        await os_client.indices.delete(index=cap.index_name, ignore_unavailable=True)


async def filled(cap, n=10):
    await cap.ensure_index()
    await cap.create(chunks(n))
    return cap


# --- the k-NN index -----------------------------------------------------------------------------------


@pytest.mark.parametrize("space_type", ["l2", "cosinesimil", "innerproduct"])
async def test_ensure_index_creates_the_lucene_mapping(os_client, space_type):
    em = invoker()
    cap = OpenSearchVectorCapability(own_index("os-vector"), em, os_client)
    try:
        await cap.ensure_index(distance_strategy=space_type)
        got = await os_client.indices.get(index=cap.index_name)
        index = got[cap.index_name]
        properties = index["mappings"]["properties"]
        assert properties["text"] == {"type": "text"} and properties["metadata"] == {"type": "object"}
        vector = properties["vector"]
        assert (vector["type"], vector["dimension"]) == ("knn_vector", 3)
        assert {k: vector["method"][k] for k in ("name", "space_type", "engine")} == {
            "name": "hnsw", "space_type": space_type, "engine": "lucene"}
        assert index["settings"]["index"]["knn"] == "true"
        assert em.calls == ["test"]
    finally:
        await os_client.indices.delete(index=cap.index_name, ignore_unavailable=True)


def creation_answers(method, path):
    if method == "HEAD":
        return 404, {}
    return 200, {"acknowledged": True, "index": path.strip("/")}


@pytest.mark.parametrize(
    "engine, kwargs, settings",
    [
        ("faiss", {}, {"index": {"knn": True}}),
        ("nmslib", {"index_settings": {"number_of_shards": 1}}, {"number_of_shards": 1, "index": {"knn": True}}),
        (OpenSearchVectorEngine.LUCENE, {"index_settings": {"index": {"knn": False}}, "dimension": 0},
         {"index": {"knn": False}}),
    ],
)
async def test_creation_bodies_per_engine(engine, kwargs, settings):
    em = invoker()
    make = lambda client: OpenSearchVectorCapability("knn", em, client, engine=engine)  # noqa: E731
    requests = await os_recorded(make, lambda c: c.ensure_index(**kwargs), answer=creation_answers)
    (_, head, *_), (method, path, _, body) = requests
    value = engine.value if isinstance(engine, OpenSearchVectorEngine) else engine
    assert (head, method, path) == ("/knn", "PUT", "/knn")
    assert body == {"mappings": {"properties": {
        "text": {"type": "text"},
        "vector": {"type": "knn_vector", "dimension": kwargs.get("dimension", 3),
                   "method": {"name": "hnsw", "space_type": "l2", "engine": value}},
        "metadata": {"type": "object", "enabled": True}}}, "settings": settings}
    assert em.calls == ([] if "dimension" in kwargs else ["test"])


async def test_a_custom_mapping_is_sent_unchanged_and_an_existing_index_left_alone(caplog):
    custom = {"dynamic": False, "properties": {"v": knn_vector(2)}}
    em = invoker()
    make = lambda client: OpenSearchVectorCapability("knn", em, client)  # noqa: E731
    requests = await os_recorded(make, lambda c: c.ensure_index(mapping=custom, dimension=7),
                                 answer=creation_answers)
    assert requests[1][3] == {"mappings": custom, "settings": {"index": {"knn": True}}} and em.calls == []

    with caplog.at_level(logging.INFO):
        existing = await os_recorded(make, lambda c: c.ensure_index(mapping=custom))
    assert [r[0] for r in existing] == ["HEAD"]
    assert "Index 'knn' already exists. Skipping creation." in caplog.messages


async def test_a_failed_probe_and_a_refused_creation_are_wrapped():
    failing = FakeEMInvoker(3, fail_times=1, error=RuntimeError)
    make = lambda client: OpenSearchVectorCapability("knn", failing, client)  # noqa: E731
    with pytest.raises(ValueError, match="Failed to infer vector dimension from embedding model") as info:
        await os_recorded(make, lambda c: c.ensure_index(), answer=creation_answers)
    assert isinstance(info.value.__cause__, RuntimeError)

    def refusing(method, path):
        return (404, {}) if method == "HEAD" else (400, {"error": {"type": "mapper_parsing_exception",
                                                                 "reason": "bad"}, "status": 400})

    with pytest.raises(RuntimeError, match="^Failed to create OpenSearch index 'knn': "):
        await os_recorded(lambda client: OpenSearchVectorCapability("knn", invoker(), client),
                          lambda c: c.ensure_index(dimension=3), answer=refusing)


# --- writes and retrieval on the node -------------------------------------------------------------


async def test_documents_land_under_the_mapped_fields_and_come_back_with_their_ids(capability, os_client):
    await filled(capability)
    stored = await os_client.get(index=capability.index_name, id="c03")
    assert stored["_source"] == {"body": "text 3", "emb": ANGLES["text 3"], "metadata": {"n": 3, "even": False}}
    found = await capability.retrieve_by_vector(angle(0, 3))
    assert [c.id for c in found] == [f"c{i:02d}" for i in range(10)]
    scores = [c.score for c in found]
    assert scores == sorted(scores, reverse=True) and all(s > 0 for s in scores)
    filtered = await capability.retrieve("east", filters=F.eq("metadata.even", True))
    assert [c.id for c in filtered] == ["c00", "c02", "c04", "c06", "c08"]


async def test_a_batch_over_the_wrappers_bulk_size_is_written(capability, os_client):
    await capability.ensure_index()
    many = [Chunk(id=f"m{i}", content=f"text {i % 30}") for i in range(600)]
    await capability.create(many)
    await os_client.indices.refresh(index=capability.index_name)
    assert (await os_client.count(index=capability.index_name))["count"] == 600


async def test_offsets_ask_for_the_page_end_and_limit_zero_sends_nothing(capability):
    await filled(capability, 30)
    calls = []
    original = capability.vector_store.similarity_search_with_score_by_vector

    def spying(**kwargs):
        calls.append({k: kwargs[k] for k in ("k", "fetch_k")})
        return original(**kwargs)

    capability.vector_store.similarity_search_with_score_by_vector = spying
    page = await capability.retrieve_by_vector(angle(0, 3), options=QueryOptions(limit=5, offset=20))
    assert [c.id for c in page] == [f"c{i:02d}" for i in range(20, 25)]
    assert calls == [{"k": 25, "fetch_k": 50}]
    assert await capability.retrieve_by_vector(angle(0, 3), options=QueryOptions(limit=0, offset=3)) == []
    assert len(calls) == 1


async def test_updates_embed_new_content_and_take_a_given_vector(capability):
    await filled(capability)
    await capability.update({"content": "north"}, filters=F.eq("metadata.n", 0))
    nearest = await capability.retrieve("north", options=QueryOptions(limit=1))
    assert (nearest[0].id, nearest[0].content) == ("c00", "north")
    await capability.update({"vector": angle(45, 3)}, filters=F.eq("metadata.n", 1))
    assert (await capability.retrieve_by_vector(angle(45, 3), options=QueryOptions(limit=1)))[0].id == "c01"
    await capability.update({"metadata": {"n": 99}})
    assert not await capability.retrieve_by_vector(angle(0, 3), filters=F.eq("metadata.n", 99))


async def test_deletes_by_filter_options_and_id_and_clear(capability):
    await filled(capability)
    await capability.delete(F.eq("metadata.even", True))
    await capability.delete(F.gte("metadata.n", 0),
                            QueryOptions(limit=2, order_by="metadata.n", order_desc=True))
    await capability.delete_by_id("c01", refresh=True)
    left = await capability.retrieve_by_vector(angle(0, 3))
    assert sorted(c.id for c in left) == ["c03", "c05"]
    await capability.delete()
    await capability.clear()
    assert await capability.retrieve_by_vector(angle(0, 3)) == []


async def test_encrypted_content_is_stored_as_ciphertext_and_returned_with_scores(os_client):
    store = OpenSearchDataStore(own_index("os-vector"), client=os_client)
    store.with_encryption(AESGCMEncryptor(b"k" * 32), ["content"]).with_vector(invoker())
    try:
        await filled(store.vector, 3)
        stored = await os_client.get(index=store.index_name, id="c01")
        assert "text 1" not in str(stored["_source"])
        found = await store.vector.retrieve("east")
        assert [(c.id, c.content) for c in found] == [("c00", "text 0"), ("c01", "text 1"), ("c02", "text 2")]
        assert all(c.score for c in found)
    finally:
        await os_client.indices.delete(index=store.index_name, ignore_unavailable=True)


# --- the wrapper's connection ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "hosts, client_kwargs, url",
    [
        ([{"host": "h1", "port": 9201}], {}, "http://h1:9201"),
        ([{"host": "h1", "port": 9201, "use_ssl": True}], {}, "https://h1:9201"),
        ([{"host": "h1"}, {"host": "h2", "port": 1}], {}, "http://h1:9200"),
        ([{"host": "h1", "port": 9201}], {"use_ssl": True, "verify_certs": False}, "https://h1:9201"),
    ],
)
def test_the_url_comes_from_the_clients_first_host(hosts, client_kwargs, url):
    client = AsyncOpenSearch(hosts=hosts, **client_kwargs)
    cap = OpenSearchVectorCapability("i", invoker(), client)
    assert cap._build_opensearch_url(client, None) == url
    # the wrapper's own connection goes to that address
    assert cap.vector_store.client.transport.connection_pool.connections[0].host == url


def test_credentials_tls_and_given_values():
    client = AsyncOpenSearch(hosts=[{"host": "h", "port": 1}], http_auth=("u", "p"))
    cap = OpenSearchVectorCapability("i", invoker(), client, opensearch_url="http://given:5")
    assert cap.vector_store.client.transport.connection_pool.connections[0].host == "http://given:5"
    assert cap._build_opensearch_url(client, "") == ""
    assert cap._build_connection_params(client, "http://h:1") == {"http_auth": ("u", "p")}
    assert cap._build_connection_params(client, "https://h:1", {"verify_certs": False}) == {
        "http_auth": ("u", "p"), "verify_certs": False, "ssl_show_warn": True, "use_ssl": True}
    assert cap._build_connection_params(AsyncOpenSearch(hosts=[{"host": "h"}]), "HTTPS://h:1") == {}
    with pytest.raises(ValueError):
        OpenSearchVectorCapability("i", invoker(), client, engine="Lucene")
    with pytest.raises(TypeError, match="engine"):
        OpenSearchVectorCapability("i", invoker(), client, connection_params={"engine": "faiss"})
    assert OpenSearchVectorCapability("i", invoker(), client, engine="faiss")._engine is OpenSearchVectorEngine.FAISS


async def test_derived_credentials_log_in_to_the_node(capability):
    # the capability was built from the client alone: the wrapper's own connection
    # carries the client's login (the node refuses requests without it)
    assert "http_auth" in capability._build_connection_params(capability.client, "http://x")
    await filled(capability, 3)
    assert len(await capability.retrieve("east")) == 3


# --- registration on the store --------------------------------------------------------------------


def test_registration_on_the_store():
    store = OpenSearchDataStore("docs", url="http://127.0.0.1:9", connection_params={"timeout": 3})
    with pytest.raises(NotRegisteredException):
        store.vector
    with pytest.raises(NotRegisteredException):
        store.hybrid
    em = invoker()
    cap = store.with_vector(em).vector
    assert isinstance(cap, OpenSearchVectorCapability)
    assert (cap.index_name, cap.client, cap._query_field, cap._vector_query_field) == ("docs", store.client, "text",
                                                                                       "vector")
    assert cap._engine is OpenSearchVectorEngine.LUCENE and cap._distance_strategy == "l2"
    other = store.with_vector(em, "other", engine="faiss").vector
    assert (other.index_name, other._engine) == ("other", OpenSearchVectorEngine.FAISS) and store.vector is other
    with pytest.raises(ValueError):
        store.with_vector(em, engine="FAISS")
    assert store.vector is other
    config = [SearchConfig(search_type=HybridSearchType.FULLTEXT, field="text")]
    hybrid = store.with_hybrid(config).hybrid
    assert isinstance(hybrid, OpenSearchHybridCapability)
    assert (hybrid.index_name, hybrid.client, hybrid._config) == ("docs", store.client, config)
    with pytest.raises(TypeError):
        store.with_hybrid(config, index_name="x")
