"""The constants both Elasticsearch-like back ends share."""

import pytest

from vorn_datastore.core.filters import FilterOperator, QueryOptionFeature
from vorn_datastore.data_store._elastic_core import constants as c


@pytest.mark.parametrize("path", ["content", "metadata.author", "metadata.a_b.c1", "A9_"])
def test_valid_field_paths(path):
    assert c.VALID_FIELD_PATH.fullmatch(path)


@pytest.mark.parametrize("path", ["", ".a", "a.", "a..b", "a-b", "a b", "a.b[0]", "a'b", "a\nb", "a.b\n", "é"])
def test_invalid_field_paths(path):
    # "$" also matches before a final line break: paths are checked over their whole length
    assert not c.VALID_FIELD_PATH.fullmatch(path)


def test_support_sets():
    assert c.ELASTIC_FILTER_OPERATORS == frozenset(FilterOperator)
    assert c.ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS - c.ELASTIC_FULLTEXT_QUERY_OPTIONS == {QueryOptionFeature.SEARCH_FIELDS}
    assert c.ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS == frozenset(QueryOptionFeature)
    assert c.ELASTIC_VECTOR_QUERY_OPTIONS == {QueryOptionFeature.LIMIT, QueryOptionFeature.OFFSET}
    for s in (c.ELASTIC_FILTER_OPERATORS, c.ELASTIC_FULLTEXT_QUERY_OPTIONS, c.ELASTIC_VECTOR_QUERY_OPTIONS):
        assert isinstance(s, frozenset)


def test_response_keys():
    keys = c.ELASTIC_RESPONSE_KEYS
    assert (keys.SUGGEST, keys.AGGREGATIONS, keys.HITS, keys.HIGHLIGHT, keys.OPTIONS, keys.BUCKETS, keys.TEXT,
            keys.SOURCE, keys.ID, keys.COUNT, keys.INDEX) == (
        "suggest", "aggregations", "hits", "highlight", "options", "buckets", "text", "_source", "_id", "count",
        "_index")
    assert c.__all__ == ["ELASTIC_RESPONSE_KEYS", "VALID_FIELD_PATH", "ELASTIC_FILTER_OPERATORS",
                         "ELASTIC_FULLTEXT_QUERY_OPTIONS", "ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS",
                         "ELASTIC_VECTOR_QUERY_OPTIONS"]
