"""Keyword (BM25) search and the three type-ahead searches of the
Elasticsearch vector store, on indices the tests map themselves (a completion
field, a keyword sub-field, a shingle analyser)."""

import logging

import pytest
from elasticsearch import AsyncElasticsearch

from elastic_vector_support import recorded
from elasticsearch_vectors import es_stores
from vorn_datastore.vector_data_store.elasticsearch_vector_data_store import ElasticsearchVectorDataStore

LOGGER = "ElasticsearchVectorDataStore"

DOCS = [
    ("d1", {"text": "the quick brown fox", "title": "foxes", "metadata": {"category": "animal", "n": 1}}),
    ("d2", {"text": "a lazy brown dog", "title": "dogs", "metadata": {"category": "animal", "n": 2}}),
    ("d3", {"text": "brown bread recipe", "title": "fox bakery", "metadata": {"category": "food", "n": 3}}),
    ("d4", {"text": "   ", "title": "brown blank", "metadata": {"category": "food", "n": 4}}),
]


@pytest.fixture
async def make_store(elasticsearch_client):
    async with es_stores(elasticsearch_client) as make:
        yield make


async def loaded(make_store, docs=DOCS, mapping=None, settings=None, **options):
    store = await make_store(mapping=mapping, settings=settings, **options)
    client = store.vector_store.client
    for doc_id, source in docs:
        await client.index(index=store.index_name, id=doc_id, document=source)
    await client.indices.refresh(index=store.index_name)
    return store


@pytest.fixture
async def loose_store():
    client = AsyncElasticsearch("http://127.0.0.1:9")
    yield ElasticsearchVectorDataStore("idx", connection=client)
    await client.close()


def ids(chunks):
    return sorted(c.id for c in chunks)


# --- BM25 ----------------------------------------------------------------------------------------------------


async def test_bm25_fields_filters_and_results(make_store, caplog):
    store = await loaded(make_store)
    cases = [
        ({}, "brown", ["d1", "d2", "d3"]),  # d4 has only white space: skipped
        ({"search_fields": []}, "brown", ["d1", "d2", "d3"]),
        ({"search_fields": ["title"]}, "fox", ["d3"]),
        ({"search_fields": ["text", "title"]}, "fox", ["d1", "d3"]),
        ({"filter": {"category": "animal"}}, "brown", ["d1", "d2"]),
        ({"filter": {"range": {"metadata.n": {"gte": 2}}}}, "brown", ["d2", "d3"]),
        ({"filter": [{"term": {"metadata.category.keyword": "food"}}]}, "brown", ["d3"]),
        ({"filter": {"category": "animal", "n": 2}}, "brown", ["d2"]),
        ({"top_k": 1}, "recipe", ["d3"]),
    ]
    for options, query, expected in cases:
        assert ids(await store.bm25_query(query, **options)) == expected, options
    first = (await store.bm25_query("recipe"))[0]
    assert (first.id, first.content, first.metadata, first.score) == (
        "d3", "brown bread recipe", {"category": "food", "n": 3}, None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert ids(await store.bm25_query("brown", search_fields=["text", "title"])) == ["d1", "d2", "d3"]
    assert "Running BM25 query" in caplog.text
    assert "Skipping document d4 with empty content" in caplog.text


async def test_bm25_reads_and_searches_the_stores_own_text_field(make_store):
    store = await loaded(make_store, docs=[("b1", {"body": "brown owl", "metadata": {}})], query_field="body")
    [chunk] = await store.bm25_query("owl")
    assert (chunk.id, chunk.content) == ("b1", "brown owl")


ALIASES = [
    ({"filters": {"category": "food"}}, ["d3"],
     ["The `filters` parameter is deprecated and will be removed in a future version. Please use `filter` instead."]),
    ({"filter": {"category": "animal"}, "filters": {"category": "food"}}, ["d1", "d2"],
     ["Both `filter` and `filters` parameters provided. Using `filter` and ignoring `filters`."]),
    ({"filter": {}, "filters": {"category": "food"}}, ["d1", "d2", "d3"],
     ["Both `filter` and `filters` parameters provided. Using `filter` and ignoring `filters`."]),
    ({"metadata": {"category": "food"}}, ["d3"],
     ["The `metadata` parameter is deprecated and will be removed in a future version. Metadata will be converted "
      "to filter, but please use the `filter` parameter next time."]),
    ({"metadata": {"category": "food"}, "filter": {"category": "animal"}}, ["d1", "d2"],
     ["Both `metadata` and `filter` parameters provided. Using `filter` parameter and ignoring `metadata` "
      "parameter."]),
    ({"size": 1}, 1, []),
    ({"size": 1, "top_k": 2}, 2, ["Both `top_k` and `size` provided. Using `top_k` and ignoring `size`."]),
    ({"zeta": 1, "alpha": 2}, ["d1", "d2", "d3"], ["Ignoring unsupported BM25 parameters: ['alpha', 'zeta']"]),
    ({"filter": "category"}, ["d1", "d2", "d3"], ["Ignoring unsupported filter type: str"]),
    ({"filter": 0}, ["d1", "d2", "d3"], []),
]


@pytest.mark.parametrize("options, expected, warnings", ALIASES)
async def test_bm25_aliases_and_their_warnings(make_store, caplog, options, expected, warnings):
    store = await loaded(make_store)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        chunks = await store.bm25_query("brown", **options)
    assert (len(chunks) if isinstance(expected, int) else ids(chunks)) == expected
    logged = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert [m for m in logged if not m.startswith("Skipping document")] == warnings


@pytest.mark.parametrize("params", [{"k1": 1.2}, {"b": 0.5}, {"k1": -1, "b": 2}, {"k1": 0.0}])
async def test_bm25_k1_and_b_raise_before_any_request(loose_store, params):
    with pytest.raises(ValueError, match="similarity settings of the index"):
        await loose_store.bm25_query("brown", **params)


async def test_bm25_empty_query_and_engine_errors(make_store, loose_store, caplog):
    assert await loose_store.bm25_query("") == []  # no request (the loose client reaches nothing)
    store = await make_store()  # its index does not exist
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert await store.bm25_query("brown") == []
    [line] = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert line.startswith("Error during bm25_query: ") and "index_not_found" in line


async def test_bm25_without_metadata_in_a_hit_answers_nothing(make_store, caplog):
    store = await loaded(make_store, docs=[("x", {"text": "brown"})])
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert await store.bm25_query("brown") == []
    assert "Error during bm25_query: " in caplog.text


@pytest.mark.parametrize("value, raw", [({"term": {"metadata.a": 1}}, True), ({"range": {}}, True),
                                        ({"category": "x"}, False), ({"term": 1, "match": 2}, False), ({}, False)])
def test_raw_dsl_detection(loose_store, value, raw):
    assert loose_store._is_raw_dsl_filter(value) is raw
    assert {"bool", "match", "multi_match", "term", "terms"} <= loose_store._get_supported_query_dsl_keys()


def test_input_folding_takes_the_aliases_out(loose_store):
    kwargs = {"filters": {"a": 1}, "size": 5, "other": True}
    assert loose_store._normalize_bm25_query_inputs(10, None, None, kwargs) == (5, {"a": 1})
    assert kwargs == {"other": True}


# --- type-ahead searches -------------------------------------------------------------------------------------------

SUGGEST_MAPPING = {"properties": {
    "text": {"type": "text"},
    "title": {"type": "text", "fields": {"keyword": {"type": "keyword"}}},
    "title_suggest": {"type": "completion"},
    "kind_suggest": {"type": "completion", "contexts": [{"name": "kind", "type": "category"}]},
    "metadata": {"properties": {"kind": {"type": "keyword"}}},
}}
SUGGEST_DOCS = [(str(i), {"text": t, "title": t, "metadata": {"kind": k},
                          "title_suggest": [t], "kind_suggest": {"input": [t], "contexts": {"kind": [k]}}})
                for i, (t, k) in enumerate([("apple pie", "sweet"), ("apple tart", "sweet"), ("apple pie", "sweet"),
                                            ("applesauce", "savoury"), ("banana bread", "sweet")])]


async def test_autocomplete(make_store, caplog):
    store = await loaded(make_store, docs=SUGGEST_DOCS, mapping=SUGGEST_MAPPING)
    assert await store.autocomplete("apple", "title_suggest") == ["apple pie", "apple tart", "applesauce"]
    assert await store.autocomplete("aple", "title_suggest") == ["apple pie", "apple tart", "applesauce"]
    assert await store.autocomplete("apple", "title_suggest", size=1) == ["apple pie"]
    assert await store.autocomplete("apple", "kind_suggest", filter_query={"kind": ["savoury"]}) == ["applesauce"]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert await store.autocomplete("apple", "title") == []  # not a completion field
    assert "Error during autocomplete: " in caplog.text


async def test_autosuggest(make_store, caplog):
    store = await loaded(make_store, docs=SUGGEST_DOCS, mapping=SUGGEST_MAPPING)
    assert await store.autosuggest("tar", ["title"], "title.keyword") == ["apple tart"]
    assert await store.autosuggest("  appl", ["title", "text"], "title.keyword") == [
        "apple pie", "apple tart", "applesauce"]
    # the text goes untrimmed: after a space the last word is whole, no longer a prefix
    assert await store.autosuggest("apple ", ["title"], "title.keyword") == ["apple pie", "apple tart"]
    assert await store.autosuggest("appl", ["title"], "title.keyword",
                                   filter_query={"term": {"metadata.kind": "savoury"}}) == ["applesauce"]
    assert await store.autosuggest(" ap ", ["title"], "title.keyword") == []
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert await store.autosuggest("apple", ["title"], "title") == []  # a text field does not aggregate
    assert "Error during autosuggest: " in caplog.text


SHINGLE_MAPPING = {
    "properties": {"text": {"type": "text", "analyzer": "shingled"}, "metadata": {"type": "object"}}}
SHINGLE_SETTINGS = {"analysis": {
    "filter": {"pairs": {"type": "shingle", "min_shingle_size": 2, "max_shingle_size": 3}},
    "analyzer": {"shingled": {"type": "custom", "tokenizer": "standard", "filter": ["lowercase", "pairs"]}}}}


async def test_shingles(make_store, caplog):
    docs = [("1", {"text": "apple pie recipe", "metadata": {"kind": "a"}}),
            ("2", {"text": "apple pie recipe", "metadata": {"kind": "b"}}),
            ("3", {"text": "banana bread", "metadata": {"kind": "a"}})]
    store = await loaded(make_store, docs=docs, mapping=SHINGLE_MAPPING, settings=SHINGLE_SETTINGS)
    assert await store.shingles("apple", "text") == ["apple pie recipe"]  # two hits, one snippet
    assert await store.shingles("banan", "text") == ["banana bread"]
    assert await store.shingles("bread", "text", filter_query={"term": {"metadata.kind.keyword": "b"}}) == []
    assert await store.shingles("x" * 31, "text") == []
    assert await store.shingles("ab", "text") == []
    await store.vector_store.client.index(index=store.index_name, id="4", document={"text": "apple", "other": 1},
                                          refresh=True)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert await store.shingles("other", "other") == []  # hits without a highlight of the field
    assert "Error during shingles: " in caplog.text


async def test_type_ahead_request_bodies():
    async def run(store):
        await store.autocomplete("app", "title", filter_query={"kind": ["a"]})
        await store.autocomplete("app", "title", filter_query={})
        await store.autosuggest(" app ", ["title", "text"], "title.keyword", size=5, filter_query={"term": {"x": 1}})
        await store.shingles("app", "title", size=3)
        await store.shingles("x" * 30, "title")
        await store.shingles("x" * 31, "title")  # too long: no request

    requests = await recorded(lambda c: ElasticsearchVectorDataStore("vorn-recorded", connection=c, vector_query_field="v"),
                              run)
    bodies = [body for _, path, _, body in requests]
    assert all(path == "/vorn-recorded/_search" for _, path, _, _ in requests)
    excludes = {"excludes": ["vector", "metadata"]}
    completion = {"field": "title", "fuzzy": {"fuzziness": 1, "min_length": 3}, "size": 20, "skip_duplicates": True}
    assert bodies[0] == {"_source": excludes, "suggest": {"title_suggestion": {
        "prefix": "app", "completion": {**completion, "contexts": {"kind": ["a"]}}}}}
    assert bodies[1]["suggest"]["title_suggestion"]["completion"] == completion
    assert bodies[2] == {"_source": excludes, "query": {"bool": {"must": [
        {"bool": {"must": {"multi_match": {"query": " app ", "type": "bool_prefix", "fields": ["title", "text"],
                                            "fuzzy_transpositions": True}}}},
        {"term": {"x": 1}}]}}, "aggs": {"unique_titles": {"terms": {"field": "title.keyword", "size": 5}}}}
    assert bodies[3] == {"size": 3, "query": {"bool": {"must": [{"bool": {
        "should": [{"prefix": {"title": {"value": "app"}}}, {"match": {"title": {"query": "app", "fuzziness": "AUTO"}}}],
        "minimum_should_match": 1}}]}}, "highlight": {"fields": {"title": {}}, "pre_tags": [""], "post_tags": [""]}}
    assert len(bodies) == 5
