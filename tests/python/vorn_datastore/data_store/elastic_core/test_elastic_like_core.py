"""ElasticLikeCore's engine-free parts: hits to chunks, response readers, BM25
checks and query building, query lengths, extra body, fetch sizes, update
value preparation, and the paths that must send nothing."""

import logging
from types import SimpleNamespace

import pytest

from vorn_datastore.data_store._elastic_core.elastic_like_core import (
    EXTRA_BODY_TYPE_ERROR,
    RESERVED_EXTRA_BODY_KEYS,
    ElasticLikeCore,
)


class Source(dict):
    def to_dict(self):
        return dict(self)


def hit(id_, source):
    return SimpleNamespace(_id=id_, _source=Source(source))


@pytest.fixture
def core():
    return ElasticLikeCore(index_name="idx", client=object())


def test_construction(core):
    assert (core.index_name, core._query_translator, core._logger.name) == ("idx", None, "ElasticLikeCore")

    class FulltextCapability(ElasticLikeCore):
        pass

    assert FulltextCapability("i", None)._logger.name == "FulltextCapability"
    with pytest.raises(NotImplementedError):
        core._get_update_classes()


def test_chunks_from_hits(core):
    meta = {"a": {"n": 1}}
    chunks = core.create_chunks_from_hits([hit("1", {"text": "t", "metadata": meta}), hit("2", {"body": "b"})])
    assert [(c.id, c.content, c.metadata) for c in chunks] == [("1", "t", meta), ("2", "", {})]
    chunks[0].metadata["x"] = 1
    assert "x" not in meta
    assert [c.content for c in core.create_chunks_from_hits([hit("3", {"text": "t", "body": "b"})], "body")] == ["b"]
    assert core.create_chunks_from_hits([]) == []
    assert all(c.score is None for c in chunks)


SUGGEST = {"suggest": {"s": [{"options": [{"text": "a"}, {"text": "b"}, {"text": "a"}]}, {"options": [{"text": "c"}]}],
                       "empty": [], "none": [{"options": []}]}}


@pytest.mark.parametrize("response,key,expected", [
    (SUGGEST, "s", ["a", "b", "a"]), (SUGGEST, "unknown", []), (SUGGEST, "empty", []), (SUGGEST, "none", []),
    (None, "s", []), ({}, "s", []),
])
def test_suggestions(response, key, expected):
    assert ElasticLikeCore.extract_response_suggestions(response, key) == expected


@pytest.mark.parametrize("response,name,expected", [
    ({"aggregations": {"g": {"buckets": [{"key": "x"}, {"key": "y"}]}}}, "g", ["x", "y"]),
    ({"aggregations": {"g": {}}}, "g", []), ({"aggregations": {}}, "g", []), ({"hits": {}}, "g", []), (None, "g", []),
])
def test_aggregation_buckets(response, name, expected):
    assert ElasticLikeCore.extract_aggregation_buckets(response, name) == expected


def test_highlights():
    hits = [{"highlight": {"f": ["one"]}}, {"highlight": {"f": ["one"]}}, {"highlight": {"f": ["two"], "g": ["x"]}},
            {"highlight": {"g": ["y"]}}, {}]
    assert sorted(ElasticLikeCore.extract_highlighted_text({"hits": {"hits": hits}}, "f")) == ["one", "two"]
    for response in ({"hits": []}, {"hits": {}}, {}, None):
        assert ElasticLikeCore.extract_highlighted_text(response, "f") == []


@pytest.mark.parametrize("k1,b,ok,message", [
    (None, None, True, None), (0, None, False, "Invalid k1 parameter: k1 must be a positive number, got: 0"),
    (0.0001, None, True, None), (1.2, 0, True, None), (None, 1, True, None),
    (None, 1.0001, False, "Invalid b parameter: b must be a number between 0.0 and 1.0, got: 1.0001"),
    (None, -0.1, False, "Invalid b parameter: b must be a number between 0.0 and 1.0, got: -0.1"),
    (-1, 5, False, "Invalid k1 parameter: k1 must be a positive number, got: -1"),
    ("1.2", None, False, "Invalid k1 parameter: k1 must be a positive number, got: 1.2"),
])
def test_validate_bm25_parameters(core, caplog, k1, b, ok, message):
    with caplog.at_level(logging.ERROR):
        assert core.validate_bm25_parameters(k1, b) is ok
    assert [r.getMessage() for r in caplog.records] == ([message] if message else [])


def test_bm25_params_and_queries(core):
    assert ElasticLikeCore._build_bm25_params(None, None) == {}
    assert ElasticLikeCore._build_bm25_params(1.2, None) == {"k1": 1.2}
    assert ElasticLikeCore._build_bm25_params(None, 0.5) == {"b": 0.5}

    def match(field, value):
        return ("match", field, value)

    def multi(**kwargs):
        return ("multi", kwargs)

    assert core._build_bm25_match_query("q", ["title"], None, None, match, multi) == ("match", "title", {"query": "q"})
    assert core._build_bm25_match_query("q", ["title^2"], None, None, match, multi) == (
        "multi", {"query": "q", "fields": ["title^2"]})
    assert core._build_bm25_match_query("q", ["a", "b"], None, None, match, multi)[0] == "multi"
    assert core._build_bm25_match_query("q", [], None, None, match, multi) == ("multi", {"query": "q", "fields": []})


@pytest.mark.parametrize("k1,b", [(1.2, None), (None, 0.75), (1.2, 0.75)])
def test_bm25_parameters_in_a_query_are_refused(core, k1, b):
    # Both engines refuse k1 and b inside match and multi_match; they belong
    # to the index's similarity settings.
    called = []
    with pytest.raises(ValueError, match="similarity settings of the index"):
        core._build_bm25_match_query("q", ["title"], k1, b, lambda *a: called.append(a), lambda **k: called.append(k))
    assert called == []


@pytest.mark.parametrize("query,kwargs,ok,message", [
    (None, {}, False, "Query validation failed: query string is empty or None"),
    ("", {}, False, "Query validation failed: query string is empty or None"),
    ("   ", {"min_length": 0}, True, None),
    ("   ", {"min_length": 1}, False,
     "Query validation failed: query length 0 is less than minimum required length 1"),
    ("  abc  ", {"min_length": 3}, True, None),
    ("abcd", {"max_length": 3}, False, "Query validation failed: query length 4 exceeds maximum allowed length 3"),
    ("abc", {"max_length": 3}, True, None),
    ("\u2003é\u2003", {"min_length": 1, "max_length": 1}, True, None),
])
def test_validate_query_length(core, caplog, query, kwargs, ok, message):
    with caplog.at_level(logging.WARNING):
        assert core.validate_query_length(query, **kwargs) is ok
    assert [r.getMessage() for r in caplog.records] == ([message] if message else [])


class ExtraSearch:
    def __init__(self):
        self.extra_calls = []

    def extra(self, **kwargs):
        self.extra_calls.append(kwargs)
        return ("extended", kwargs)


def test_apply_search_extra_body():
    search = ExtraSearch()
    assert ElasticLikeCore.apply_search_extra_body(search, None) is search
    assert ElasticLikeCore.apply_search_extra_body(search, {}) is search
    assert ElasticLikeCore.apply_search_extra_body(search, {"track_total_hits": True}) == (
        "extended", {"track_total_hits": True})
    with pytest.raises(ValueError, match=f"^{EXTRA_BODY_TYPE_ERROR}$".replace(".", r"\.")):
        ElasticLikeCore.apply_search_extra_body(search, [("a", 1)])


@pytest.mark.parametrize("body,listed", [
    ({"size": 1, "from": 2}, "['from', 'size']"),
    ({"size": 1, "_source": False}, "['_source', 'size']"),
    ({"query": {}, "size": 1, "highlight": {}}, "['query', 'size']"),
    # keys that add matches or run scripts beside the caller's query
    ({"knn": {}}, "['knn']"), ({"retriever": {}}, "['retriever']"), ({"rank": {}}, "['rank']"),
    ({"sub_searches": []}, "['sub_searches']"), ({"runtime_mappings": {}}, "['runtime_mappings']"),
    ({"script_fields": {}}, "['script_fields']"),
])
def test_reserved_extra_body_keys_are_refused_before_anything_is_applied(body, listed):
    search = ExtraSearch()
    with pytest.raises(ValueError) as info:
        ElasticLikeCore.apply_search_extra_body(search, body)
    assert str(info.value) == "extra_body cannot override reserved search body keys: " + listed
    assert search.extra_calls == []
    assert {"query", "from", "sort", "_source", "size"} <= RESERVED_EXTRA_BODY_KEYS


@pytest.mark.parametrize("k,expected", [(0, 50), (10, 50), (50, 50), (120, 120)])
def test_fetch_k(k, expected):
    assert ElasticLikeCore._calculate_fetch_k(k) == expected


@pytest.mark.parametrize("values,field,expected", [
    ({"summary": "s"}, "summary", {"content": "s"}),
    ({"summary": "s", "text": "t"}, "summary", {"text": "t", "content": "s"}),
    ({"text": "t"}, "summary", {"content": "t"}),
    ({"text": "t"}, "text", {"content": "t"}),
    ({"content": "c", "text": "t"}, "text", {"content": "t"}),
    ({"metadata": {}}, "text", {"metadata": {}}),
])
def test_prepare_update_values(core, values, field, expected):
    assert core.prepare_update_values(values, field) is values
    assert values == expected


class NoRequests:
    """A client that fails the test on any request."""

    def __getattr__(self, name):
        raise AssertionError(f"request sent: {name}")


@pytest.mark.parametrize("values", [
    {"metadata": {"a-b": 1}}, {"metadata": {"a b": 1}}, {"metadata": {"a\nb": 1}}, {"x\n": 1}, {"": 1},
    {"metadata": {"": 1}}, {"a..b": 1}, {".a": 1}, {"metadata": {"ok": 1, "bad'": 2}}, {1: "x"},
])
async def test_bad_field_path_sends_nothing(values, caplog):
    core = ElasticLikeCore("idx", NoRequests())
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError, match="^Invalid field path: '"):
        await core._update_by_query(values, translator=None, filters=None, async_update_by_query_cls=NoRequests,
                                    match_all_cls=NoRequests, conflict_error_cls=Exception)
    assert caplog.records[0].getMessage().startswith("Invalid field path: '")


async def test_delete_without_filters_or_limit_sends_nothing(caplog):
    from vorn_datastore.core.filters import QueryOptions

    core = ElasticLikeCore("idx", NoRequests())

    async def delete_by_query(**kwargs):
        raise AssertionError("delete sent")

    with caplog.at_level(logging.INFO):
        assert await core._delete_chunks(delete_by_query) is None
        # options without a limit bound nothing: as with the filter alone, which is none
        assert await core._delete_chunks(delete_by_query, options=QueryOptions(include_fields=["text"])) is None
    assert [r.getMessage() for r in caplog.records] == ["No filters or options provided, delete is a no-op."] * 2
    with pytest.raises(RuntimeError, match="^Query translator is required for options-based delete.$"):
        await core._delete_chunks(delete_by_query, options=QueryOptions(limit=1), create_search_func=lambda **k: None)
