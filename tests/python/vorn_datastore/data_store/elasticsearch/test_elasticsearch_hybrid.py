"""The Elasticsearch hybrid capability: documents, weighted ranking, filtered
and paged vector matches on the node; request bodies, updates, deletes and
clears at request level; a subclass replacing the engine hooks."""

import copy
import logging

import pytest
from elasticsearch import AsyncElasticsearch
from elasticsearch.helpers import BulkIndexError

from elastic_vector_support import angle, hnsw_vector, own_index, recorded, es_client  # noqa: F401 (fixture)
from fake_invokers import FakeEMInvoker
from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities import EncryptionCapability, HybridSearchType, SearchConfig
from vorn_datastore.core.filters import (
    FilterOperator,
    OrderSpec,
    QueryFeatureSupport,
    QueryOptionFeature,
    QueryOptions,
)
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.elasticsearch import ElasticsearchHybridCapability
from vorn_datastore.data_store.elasticsearch.hybrid import KNN_NUM_CANDIDATES_MULTIPLIER
from vorn_datastore.data_store.elasticsearch.query_translator import ElasticsearchQueryTranslator
from vorn_datastore.encryptor import AESGCMEncryptor

FULLTEXT, VECTOR = HybridSearchType.FULLTEXT, HybridSearchType.VECTOR


def fulltext(field, weight=1.0):
    return SearchConfig(search_type=FULLTEXT, field=field, weight=weight)


def vector(field, em, weight=1.0):
    return SearchConfig(search_type=VECTOR, field=field, weight=weight, em_invoker=em)


def mapping(*vector_fields, dimension=2):
    return {"mappings": {"properties": {field: hnsw_vector(dimension) for field in vector_fields}}}


@pytest.fixture
async def index(es_client):
    name = own_index("hybrid")
    try:
        yield name
    finally:
        await es_client.indices.delete(index=name, ignore_unavailable=True)


# --- documents --------------------------------------------------------------------------------------


@pytest.mark.engine("elasticsearch")
async def test_documents_hold_text_every_fulltext_field_and_every_vector(es_client, index):
    em_a, em_b = FakeEMInvoker(2), FakeEMInvoker(2)
    await es_client.indices.create(index=index, body=mapping("emb_a", "emb_b"))
    cap = ElasticsearchHybridCapability(index, es_client,
                                        [fulltext("title"), vector("emb_a", em_a), fulltext("body"),
                                         vector("emb_b", em_b), fulltext("text")])
    await cap.create([Chunk(id="c1", content="red fox", metadata={"k": 1}), Chunk(id="c2", content="blue whale")])
    stored = (await es_client.get(index=index, id="c1"))["_source"]
    assert list(stored) == ["metadata", "text", "title", "body", "emb_a", "emb_b"]
    assert stored == {"metadata": {"k": 1}, "text": "red fox", "title": "red fox", "body": "red fox",
                      "emb_a": em_a.embed("red fox"), "emb_b": em_b.embed("red fox")}
    assert em_a.calls == [["red fox", "blue whale"]] and em_b.calls == em_a.calls


@pytest.mark.engine("elasticsearch")
async def test_create_from_vector_pairs_each_chunk_with_its_own_vector(es_client, index):
    await es_client.indices.create(index=index, body=mapping("emb"))
    cap = ElasticsearchHybridCapability(index, es_client, [vector("emb", FakeEMInvoker(2))])
    chunks = [Chunk(id=f"c{i}", content=f"t{i}") for i in range(4)]
    pairs = [(c, angle(10 * int(c.id[1:]))) for c in reversed(chunks)]
    await cap.create_from_vector(chunks, {"emb": pairs, "not_configured": pairs})
    for c in chunks:
        assert (await es_client.get(index=index, id=c.id))["_source"]["emb"] == angle(10 * int(c.id[1:]))
    with pytest.raises(ValueError, match="dense_vectors must contain key 'emb' for VECTOR config."):
        await cap.create_from_vector(chunks)


@pytest.mark.engine("elasticsearch")
async def test_failed_documents_raise_with_the_first_reason(es_client, index):
    await es_client.indices.create(index=index, body=mapping("emb"))
    cap = ElasticsearchHybridCapability(index, es_client, [vector("emb", FakeEMInvoker(3))])
    with pytest.raises(BulkIndexError) as info:
        await cap.create([Chunk(id="c1", content="three numbers for a field of two")])
    assert str(info.value).startswith("1 document(s) failed to index. First error reason: ")
    assert info.value.errors[0]["index"]["_id"] == "c1"


# --- ranking -----------------------------------------------------------------------------------------


@pytest.mark.engine("elasticsearch")
@pytest.mark.parametrize(
    "weights, first",
    [((5.0, 5.0, 0.1, 0.1), "apple"), ((0.1, 0.1, 5.0, 0.1), "banana"), ((0.1, 0.1, 0.1, 5.0), "cherry")],
)
async def test_weights_change_the_ranking(es_client, index, weights, first):
    em_a = FakeEMInvoker(2, vectors={"apple": angle(0), "banana split": angle(0), "apple pie": angle(90),
                                     "cherry tart": angle(90)})
    em_b = FakeEMInvoker(2, vectors={"apple": angle(0), "cherry tart": angle(0), "apple pie": angle(90),
                                     "banana split": angle(90)})
    await es_client.indices.create(index=index, body=mapping("emb_a", "emb_b"))
    title, body, a, b = weights
    cap = ElasticsearchHybridCapability(index, es_client,
                                        [fulltext("title", title), fulltext("body", body),
                                         vector("emb_a", em_a, a), vector("emb_b", em_b, b)])
    await cap.create([Chunk(id="apple", content="apple pie"), Chunk(id="banana", content="banana split"),
                      Chunk(id="cherry", content="cherry tart")])
    found = await cap.retrieve("apple")
    assert found[0].id == first and {c.id for c in found} == {"apple", "banana", "cherry"}
    assert all(c.score is None for c in found)


@pytest.fixture
async def two_hundred(es_client, index):
    """200 chunks 0.4 degrees apart from the query's direction; the three
    "kept" ones point the other way."""
    await es_client.indices.create(index=index, body=mapping("emb"))
    cap = ElasticsearchHybridCapability(index, es_client, [fulltext("text"), vector("emb", FakeEMInvoker(2))])
    chunks = [Chunk(id=f"c{i:03d}", content=f"chunk {i}", metadata={"kept": i >= 197}) for i in range(200)]
    vectors = [angle(180 - i if i >= 197 else 0.4 * i) for i in range(200)]
    await cap.create_from_vector(chunks, {"emb": list(zip(chunks, vectors))})
    return cap


@pytest.mark.engine("elasticsearch")
async def test_a_selective_filter_keeps_its_far_vector_matches(two_hundred):
    found = await two_hundred.retrieve_by_vector(dense_vectors={"emb": angle(0)}, filters=F.eq("metadata.kept", True))
    assert [c.id for c in found] == ["c197", "c198", "c199"]


@pytest.mark.engine("elasticsearch")
async def test_later_pages_still_hold_vector_matches(two_hundred):
    pages = [await two_hundred.retrieve_by_vector(query="nothing matches this",
                                                  dense_vectors={"emb": angle(0)},
                                                  options=QueryOptions(limit=5, offset=5 * page))
             for page in range(3)]
    assert [[c.id for c in page] for page in pages] == [[f"c{i:03d}" for i in range(5 * p, 5 * p + 5)]
                                                         for p in range(3)]


@pytest.mark.engine("elasticsearch")
async def test_a_missing_index_answers_empty(es_client):
    cap = ElasticsearchHybridCapability(own_index("missing"), es_client, [fulltext("text")])
    assert await cap.retrieve_by_vector(query="anything") == []


@pytest.mark.engine("elasticsearch")
async def test_encrypted_content_is_stored_as_ciphertext_and_retrieved_as_plaintext(es_client, index):
    em = FakeEMInvoker(2, vectors={"secret plan": angle(0), "public note": angle(90), "plan": angle(0)})
    encryption = EncryptionCapability(encryptor=AESGCMEncryptor(b"k" * 32), encrypted_fields={"content"})
    await es_client.indices.create(index=index, body=mapping("emb"))
    cap = ElasticsearchHybridCapability(index, es_client, [fulltext("body"), vector("emb", em)],
                                        encryption=encryption)
    await cap.create([Chunk(id="s", content="secret plan"), Chunk(id="p", content="public note")])
    stored = (await es_client.get(index=index, id="s"))["_source"]
    assert stored["text"] == stored["body"] != "secret plan" and stored["emb"] == angle(0)
    found = await cap.retrieve("plan")
    assert [(c.id, c.content) for c in found] == [("s", "secret plan"), ("p", "public note")]


# --- request bodies -------------------------------------------------------------------------------------

Q_VECTOR = angle(33)
TERM = {"term": {"metadata.k.keyword": "v"}}


def search_body(requests):
    (method, path, _, body), = requests
    assert (method, path) == ("POST", "/hyb/_search")
    return body


def knn(field, k, boost, vec=None, filter=None):
    clause = {"field": field, "query_vector": vec or Q_VECTOR, "k": k,
              "num_candidates": k * KNN_NUM_CANDIDATES_MULTIPLIER, "boost": boost}
    if filter is not None:
        clause["filter"] = filter
    return {"knn": clause}


def match(field, boost, query="q"):
    return {"match": {field: {"query": query, "boost": boost}}}


def two_branches(em=None):
    em = em or FakeEMInvoker(2, vectors={"q": Q_VECTOR})
    return lambda client: ElasticsearchHybridCapability("hyb", client, [fulltext("text", 0.3), vector("embedding", em, 0.7)])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"query": {"bool": {"should": [match("text", 0.3), knn("embedding", 10, 0.7)],
                                 "minimum_should_match": 1}}, "size": 10}),
        ({"options": QueryOptions(limit=5, offset=20)},
         {"query": {"bool": {"should": [match("text", 0.3), knn("embedding", 25, 0.7)],
                             "minimum_should_match": 1}}, "from": 20, "size": 5}),
        ({"options": QueryOptions(limit=0)},
         {"query": {"bool": {"should": [match("text", 0.3), knn("embedding", 10, 0.7)],
                             "minimum_should_match": 1}}, "from": 0, "size": 0}),
        ({"filters": F.eq("metadata.k", "v"),
          "options": QueryOptions(limit=5, include_fields=["text", "metadata"],
                                  order=[OrderSpec(field="metadata.n", direction="desc", nulls="first")])},
         {"query": {"bool": {"should": [match("text", 0.3), knn("embedding", 5, 0.7, filter=TERM)],
                             "minimum_should_match": 1, "filter": [TERM]}},
          "from": 0, "size": 5, "sort": [{"metadata.n": {"order": "desc", "missing": "_first"}}],
          "_source": {"includes": ["text", "metadata"]}}),
        ({"filters": F.and_()}, {"query": {"bool": {"should": [match("text", 0.3), knn("embedding", 10, 0.7)],
                                                    "minimum_should_match": 1}}, "size": 10}),
    ],
)
async def test_retrieval_sends_one_bool_query(kwargs, expected):
    em = FakeEMInvoker(2, vectors={"q": Q_VECTOR})
    requests = await recorded(two_branches(em), lambda c: c.retrieve("q", **kwargs))
    assert search_body(requests) == expected
    assert em.calls == ["q"]


async def test_retrieval_by_vectors_takes_what_is_given(caplog):
    only_text = lambda client: ElasticsearchHybridCapability("hyb", client, [fulltext("a", 2.0), fulltext("b")])
    with pytest.raises(ValueError, match=r"At least one VECTOR config with em_invoker is required for retrieve\(query\)."):
        await recorded(only_text, lambda c: c.retrieve("q"))
    body = search_body(await recorded(only_text, lambda c: c.retrieve_by_vector("q", filters=F.eq("metadata.k", "v"))))
    assert body["query"]["bool"] == {"should": [match("a", 2.0), match("b", 1.0)], "minimum_should_match": 1,
                                     "filter": [TERM]}
    body = search_body(await recorded(two_branches(), lambda c: c.retrieve_by_vector(
        dense_vectors={"embedding": tuple(Q_VECTOR), "other": [1.0, 2.0]})))
    assert body["query"]["bool"]["should"] == [knn("embedding", 10, 0.7)]
    assert await recorded(two_branches(), lambda c: c.retrieve_by_vector(query="", dense_vectors={})) == []
    assert "No hybrid clauses (need query for FULLTEXT and/or dense_vectors for VECTOR)." in caplog.messages


async def test_retrieved_chunks_come_from_text_and_metadata():
    def answer(method, path):
        return 200, {"took": 1, "timed_out": False, "hits": {"total": {"value": 2, "relation": "eq"}, "hits": [
            {"_index": "hyb", "_id": "x", "_score": 2.0, "_source": {"text": "hello", "metadata": {"a": 1}}},
            {"_index": "hyb", "_id": "y", "_score": 1.0, "_source": {"embedding": [1.0, 0.0]}}]}}

    found = []
    await recorded(two_branches(), lambda c: _collect(c.retrieve("q"), found), answer=answer)
    assert [(c.id, c.content, c.metadata, c.score) for c in found] == [("x", "hello", {"a": 1}, None),
                                                                       ("y", "", {}, None)]


async def _collect(coroutine, into):
    into.extend(await coroutine)


# --- writes at request level ---------------------------------------------------------------------------


def four_branches(em_a, em_b):
    return lambda client: ElasticsearchHybridCapability(
        "hyb", client, [fulltext("title"), vector("emb_a", em_a), fulltext("body"), vector("emb_b", em_b)])


async def test_create_embeds_once_per_field_and_writes_batch_by_batch():
    em_a, em_b = FakeEMInvoker(2), FakeEMInvoker(3)
    chunks = [Chunk(id=f"c{i}", content=f"text {i}") for i in range(5)]
    requests = await recorded(four_branches(em_a, em_b), lambda c: c.create(chunks, batch_size=2))
    assert [(p, q, len(b)) for _, p, q, b in requests] == [("/_bulk", "refresh=true", 4)] * 2 + \
        [("/_bulk", "refresh=true", 2)]
    assert em_a.calls == [[c.content for c in chunks]] and em_b.calls == em_a.calls
    action, document = requests[2][3]
    assert action == {"index": {"_index": "hyb", "_id": "c4"}}
    assert document == {"metadata": {}, "text": "text 4", "title": "text 4", "body": "text 4",
                        "emb_a": em_a.embed("text 4"), "emb_b": em_b.embed("text 4")}


async def test_create_checks_before_it_writes():
    class Short(FakeEMInvoker):
        async def invoke(self, texts):
            return (await super().invoke(texts))[:-1]

    chunks = [Chunk(id=f"c{i}", content=f"text {i}") for i in range(3)]
    with pytest.raises(IndexError):
        await recorded(four_branches(Short(2), FakeEMInvoker(2)), lambda c: c.create(chunks))
    with pytest.raises(ValueError, match=r"Chunk content cannot be None for embedding \(chunk id: c1\)."):
        await recorded(four_branches(FakeEMInvoker(2), FakeEMInvoker(2)),
                       lambda c: c.create([chunks[0], Chunk(id="c1", content=None)]))
    assert await recorded(four_branches(FakeEMInvoker(2), FakeEMInvoker(2)), lambda c: c.create([])) == []


def test_construction_refuses_empty_or_clashing_configurations():
    client = AsyncElasticsearch("http://127.0.0.1:9")
    with pytest.raises(ValueError, match="At least one SearchConfig is required for hybrid capability."):
        ElasticsearchHybridCapability("i", client, [])
    with pytest.raises(ValueError, match="'emb' is named more than once"):
        ElasticsearchHybridCapability("i", client, [vector("emb", FakeEMInvoker(2)), vector("emb", FakeEMInvoker(2))])
    cap = ElasticsearchHybridCapability("i", client, [fulltext("a"), vector("v", FakeEMInvoker(2)), fulltext("b")])
    assert [c.field for c in cap.fulltext_configs] == ["a", "b"] and [c.field for c in cap.vector_configs] == ["v"]


def update_request(requests):
    (method, path, _, body), refresh = requests
    assert (method, path, refresh[1]) == ("POST", "/hyb/_update_by_query", "/hyb/_refresh")
    return body["query"], body["script"]["params"]


async def test_an_update_of_text_embeds_again_and_writes_every_copy():
    em_a, em_b = FakeEMInvoker(2), FakeEMInvoker(3)
    values = {"text": "new words", "metadata": {"k": 2}}
    kept = copy.deepcopy(values)
    requests = await recorded(four_branches(em_a, em_b), lambda c: c.update(values, F.eq("metadata.k", "v")))
    query, params = update_request(requests)
    assert query == TERM and values == kept
    assert params == {"metadata.k": 2, "text": "new words", "title": "new words", "body": "new words",
                      "emb_a": em_a.embed("new words"), "emb_b": em_b.embed("new words")}
    assert em_a.calls == ["new words"] and em_b.calls == ["new words"]


async def test_updates_without_new_text_embed_nothing():
    em = FakeEMInvoker(2)
    query, params = update_request(await recorded(four_branches(em, em), lambda c: c.update({"metadata": {"k": 3}})))
    assert query == {"match_all": {}} and params == {"metadata.k": 3} and em.calls == []
    empty = update_request(await recorded(four_branches(em, em), lambda c: c.update({"content": ""}, F.eq("a", 1))))[1]
    assert empty == {"text": "", "title": "", "body": ""} and em.calls == []


async def test_deletes_and_clear():
    make = four_branches(FakeEMInvoker(2), FakeEMInvoker(2))
    ids = {"query": {"bool": {"filter": [{"terms": {"_id": ["c3", "c1"]}}]}}}
    assert [r[1:] for r in await recorded(make, lambda c: c.delete(F.eq("metadata.k", "v")))] == [
        ("/hyb/_delete_by_query", "refresh=true", {"query": TERM})]
    assert await recorded(make, lambda c: c.delete(options=QueryOptions(limit=2))) == []
    by_options = await recorded(make, lambda c: c.delete(F.eq("metadata.k", "v"), QueryOptions(limit=2)))
    assert [r[1] for r in by_options] == ["/hyb/_search", "/hyb/_delete_by_query"] and by_options[1][3] == ids
    assert [r[1:] for r in await recorded(make, lambda c: c.clear())] == [
        ("/hyb/_delete_by_query", "refresh=true", {"query": {"match_all": {}}})]
    with pytest.raises(TypeError, match="refresh"):
        await recorded(make, lambda c: c.clear(refresh=False))


# --- a subclass replacing the engine hooks --------------------------------------------------------------


class CountingTranslator(ElasticsearchQueryTranslator):
    made = 0

    def __init__(self):
        super().__init__()
        CountingTranslator.made += 1


class Custom(ElasticsearchHybridCapability):
    _query_features = QueryFeatureSupport(filter_operators={FilterOperator.EQ},
                                          query_options={QueryOptionFeature.LIMIT})
    backend_package = "elasticsearch"
    backend_extra = "elasticsearch"
    query_translator_cls = CountingTranslator

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def _get_update_classes(self):
        self.seen.append("update classes")
        return super()._get_update_classes()

    async def _delete(self, filters=None, options=None, **kwargs):
        self.seen.append("delete")
        return await super()._delete(filters, options, **kwargs)

    async def _clear(self, **kwargs):
        self.seen.append("clear")
        await super()._clear(**kwargs)

    def _build_fulltext_should_clauses(self, query):
        self.seen.append("fulltext clauses")
        return [{"match": {c.field: {"query": query, "boost": 3.0}}} for c in self.fulltext_configs]

    def _build_vector_should_clauses(self, dense_vectors, limit):
        self.seen.append(("vector clauses", limit))
        return super()._build_vector_should_clauses(dense_vectors, limit)

    async def _run_hybrid_search(self, clauses, filters, limit, options):
        self.seen.append(("search", len(clauses), limit))
        return await super()._run_hybrid_search(clauses, filters, limit, options)


@pytest.mark.engine("elasticsearch")
async def test_a_subclass_drives_the_inherited_operations(es_client, index):
    em = FakeEMInvoker(2, vectors={"fox": angle(0), "red fox": angle(1), "blue whale": angle(90)})
    await es_client.indices.create(index=index, body=mapping("emb"))
    made = CountingTranslator.made
    cap = Custom(index_name=index, client=es_client, config=[fulltext("body"), vector("emb", em)],
                 encryption=None, default_batch_size=1)
    assert CountingTranslator.made == made + 1 and isinstance(cap._query_translator, CountingTranslator)
    await cap.create([Chunk(id="r", content="red fox"), Chunk(id="b", content="blue whale")])
    found = await cap.retrieve("fox", options=QueryOptions(limit=2))
    assert [c.id for c in found] == ["r", "b"]
    assert cap.seen == ["fulltext clauses", ("vector clauses", 2), ("search", 2, 2)]
    with pytest.raises(ValueError, match="Unsupported filter operator"):
        await cap.retrieve("fox", filters=F.gt("metadata.n", 1))
    with pytest.raises(ValueError, match="Unsupported query option"):
        await cap.retrieve("fox", options=QueryOptions(limit=1, offset=1))

    def make(client):
        return Custom("hyb", client, [fulltext("body"), vector("emb", em)])

    holder = []

    async def write(c):
        holder.append(c)
        await c.update({"content": "fox"}, F.eq("metadata.k", "v"))
        await c.delete(F.eq("metadata.k", "v"))
        await c.clear()

    requests = await recorded(make, write)
    assert holder[0].seen == ["update classes", "delete", "clear"]
    assert update_request(requests[:2])[1] == {"text": "fox", "body": "fox", "emb": angle(0)}
    assert [r[1] for r in requests[2:]] == ["/hyb/_delete_by_query", "/hyb/_delete_by_query"]
