"""The OpenSearch hybrid capability: the raw request body (one bool query of
match and k-NN clauses, the filter in each k-NN clause, neighbours for the
requested page), filtered and paged vector matches, the inherited update and
delete on the node, and the errors a search lets through."""

import pytest

from elastic_vector_support import angle, knn_vector, os_client, os_recorded, own_index  # noqa: F401 (fixture)
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import EncryptionCapability, HybridSearchType, SearchConfig
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.elasticsearch import ElasticsearchHybridCapability
from vorn_datastore.data_store.opensearch import OpenSearchHybridCapability
from vorn_datastore.encryptor import AESGCMEncryptor

pytestmark = pytest.mark.engine("opensearch")
FULLTEXT, VECTOR = HybridSearchType.FULLTEXT, HybridSearchType.VECTOR
Q_VECTOR = angle(20, 3)
TERM = {"term": {"metadata.k.keyword": "v"}}


def config(em):
    return [SearchConfig(search_type=FULLTEXT, field="title", weight=0.3),
            SearchConfig(search_type=FULLTEXT, field="text", weight=0.7),
            SearchConfig(search_type=VECTOR, field="embedding", weight=1.0, em_invoker=em)]


def make(em=None):
    em = em or FakeEMInvoker(3, vectors={"abc": Q_VECTOR})
    return lambda client: OpenSearchHybridCapability("hyb", client, config(em))


def match(field, boost):
    return {"match": {field: {"query": "abc", "boost": boost}}}


def knn(k, filter=None):
    params = {"vector": Q_VECTOR, "k": k, "boost": 1.0}
    if filter is not None:
        params["filter"] = filter
    return {"knn": {"embedding": params}}


def test_it_is_the_elasticsearch_capability_on_the_opensearch_client():
    assert issubclass(OpenSearchHybridCapability, ElasticsearchHybridCapability)
    assert (OpenSearchHybridCapability.backend_package, OpenSearchHybridCapability.backend_extra) == (
        "opensearchpy", "opensearch")
    assert OpenSearchHybridCapability.query_translator_cls.__name__ == "OpenSearchQueryTranslator"


@pytest.mark.parametrize(
    "options, expected",
    [
        (None, {"query": {"bool": {"should": [match("title", 0.3), match("text", 0.7), knn(10)],
                                   "minimum_should_match": 1}}, "size": 10}),
        (QueryOptions(limit=3, offset=6), {"query": {"bool": {
            "should": [match("title", 0.3), match("text", 0.7), knn(9)], "minimum_should_match": 1}},
            "size": 3, "from": 6}),
        (QueryOptions(limit=0), {"query": {"bool": {"should": [match("title", 0.3), match("text", 0.7), knn(10)],
                                                    "minimum_should_match": 1}}, "size": 10}),
        (QueryOptions(limit=2, offset=0, include_fields=["metadata", "title", "title"],
                      order=[OrderSpec(field="metadata.n", direction="asc", nulls="last"),
                             OrderSpec(field="metadata.m", direction="desc")]),
         {"query": {"bool": {"should": [match("title", 0.3), match("text", 0.7), knn(2)],
                             "minimum_should_match": 1}}, "size": 2, "from": 0,
          "sort": [{"metadata.n": {"order": "asc", "missing": "_last"}}, {"metadata.m": {"order": "desc"}}],
          "_source": ["text", "metadata", "title"]}),
    ],
)
async def test_the_request_body(options, expected):
    requests = await os_recorded(make(), lambda c: c.retrieve("abc", options=options))
    (method, path, _, body), = requests
    assert (path, body) == ("/hyb/_search", expected)


async def test_the_filter_stands_in_the_bool_query_and_in_every_knn_clause():
    requests = await os_recorded(make(), lambda c: c.retrieve("abc", filters=F.eq("metadata.k", "v")))
    assert requests[0][3]["query"]["bool"] == {"should": [match("title", 0.3), match("text", 0.7),
                                                          knn(10, TERM)],
                                               "minimum_should_match": 1, "filter": [TERM]}
    empty = await os_recorded(make(), lambda c: c.retrieve("abc", filters=F.and_()))
    assert "filter" not in empty[0][3]["query"]["bool"]


async def test_search_errors_other_than_a_missing_index_reach_the_caller(caplog):
    def refusing(method, path):
        return 400, {"error": {"type": "search_phase_execution_exception", "reason": "bad"}, "status": 400}

    from opensearchpy.exceptions import RequestError

    with pytest.raises(RequestError):
        await os_recorded(make(), lambda c: c.retrieve("abc"), answer=refusing)
    assert any(m.startswith("Error during OpenSearch hybrid search:") for m in caplog.messages)

    def missing(method, path):
        return 404, {"error": {"type": "index_not_found_exception", "reason": "no such index"}, "status": 404}

    found = []

    async def run(c):
        found.extend(await c.retrieve("abc"))

    await os_recorded(make(), run, answer=missing)
    assert found == []


async def test_a_delete_with_options_but_no_filter_deletes_nothing():
    assert await os_recorded(make(), lambda c: c.delete(options=QueryOptions(limit=3))) == []


@pytest.fixture
async def index(os_client):
    name = own_index("os-hybrid")
    await os_client.indices.create(index=name, body={"settings": {"index": {"knn": True}},
                                                     "mappings": {"properties": {"emb": knn_vector(3)}}})
    try:
        yield name
    finally:
        await os_client.indices.delete(index=name, ignore_unavailable=True)


def node_capability(client, index, em=None, **kwargs):
    em = em or FakeEMInvoker(3)
    return OpenSearchHybridCapability(index, client, [SearchConfig(search_type=FULLTEXT, field="body"),
                                                      SearchConfig(search_type=VECTOR, field="emb", em_invoker=em)],
                                      **kwargs)


async def two_hundred(client, index):
    cap = node_capability(client, index)
    chunks = [Chunk(id=f"c{i:03d}", content=f"chunk {i}", metadata={"kept": i >= 197}) for i in range(200)]
    vectors = [angle(180 - i if i >= 197 else 0.4 * i, 3) for i in range(200)]
    await cap.create_from_vector(chunks, {"emb": list(zip(chunks, vectors))})
    return cap


async def test_filtered_and_paged_searches_keep_their_vector_matches(os_client, index):
    cap = await two_hundred(os_client, index)
    kept = await cap.retrieve_by_vector(dense_vectors={"emb": angle(0, 3)}, filters=F.eq("metadata.kept", True))
    assert [c.id for c in kept] == ["c197", "c198", "c199"]
    page = await cap.retrieve_by_vector(query="nothing matches", dense_vectors={"emb": angle(0, 3)},
                                        options=QueryOptions(limit=5, offset=5))
    assert [c.id for c in page] == [f"c{i:03d}" for i in range(5, 10)]


async def test_the_inherited_update_embeds_again_and_rewrites_every_copy(os_client, index):
    em = FakeEMInvoker(3, vectors={"new words": angle(77, 3)})
    cap = node_capability(os_client, index, em)
    await cap.create([Chunk(id="a", content="old words", metadata={"k": "v"}), Chunk(id="b", content="other")])
    await cap.update({"text": "new words"}, F.eq("metadata.k", "v"))
    stored = (await os_client.get(index=index, id="a"))["_source"]
    assert (stored["text"], stored["body"], stored["emb"]) == ("new words", "new words", angle(77, 3))
    assert em.calls[-1] == "new words" and "content" not in stored
    await cap.delete(F.eq("metadata.k", "v"))
    await cap.delete(options=QueryOptions(limit=5))
    assert [c.id for c in await cap.retrieve("other")] == ["b"]
    await cap.clear()
    assert await cap.retrieve("other") == []


async def test_encrypted_content_is_stored_as_ciphertext(os_client, index):
    encryption = EncryptionCapability(encryptor=AESGCMEncryptor(b"k" * 32), encrypted_fields={"content"})
    cap = node_capability(os_client, index, FakeEMInvoker(3, vectors={"secret": angle(0, 3)}), encryption=encryption)
    await cap.create([Chunk(id="s", content="secret")])
    stored = (await os_client.get(index=index, id="s"))["_source"]
    assert stored["text"] == stored["body"] != "secret"
    assert [(c.id, c.content) for c in await cap.retrieve("secret")] == [("s", "secret")]
