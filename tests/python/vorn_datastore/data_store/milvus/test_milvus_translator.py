"""MilvusQueryTranslator through its Python surface: what the native table
(tests/cpp/test_milvus_expression.cpp) cannot see: the record walk, the
host types named in messages, and the refusals of keys and values that
would change the expression."""

import pytest

from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.milvus.query_translator import MilvusQueryTranslator

T = MilvusQueryTranslator()
A = F.eq("metadata.category", "tech")
B = F.gte("metadata.age", 18)
C = F.text_contains("content", "hello")


@pytest.mark.parametrize(("filters", "expected"), [
    (None, None),
    (QueryFilter(filters=[]), None),
    (QueryFilter(filters=[QueryFilter(filters=[])]), ""),
    (A.to_query_filter(), 'metadata["category"] == "tech"'),
    (F.not_(A), 'not (metadata["category"] == "tech")'),
    (F.and_(B, C), '((metadata["age"] >= 18) and (content like "%hello%"))'),
    (F.or_(F.and_(A, B), C),
     '((((metadata["category"] == "tech") and (metadata["age"] >= 18))) or (content like "%hello%"))'),
    (F.and_(A, F.not_(QueryFilter(filters=[]))), 'metadata["category"] == "tech"'),
    (F.eq("id", "a").to_query_filter(), 'id == "a"'),
    (F.in_("id", ["a", "b"]).to_query_filter(), 'id in ["a", "b"]'),
    (F.text_contains("content", "a_b%").to_query_filter(), r'content like "%a\\_b\\%%"'),
])
def test_translate(filters, expected):
    assert T.translate(filters) == expected


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: T.translate(QueryFilter(filters=[A, B], condition="not")), ValueError, "NOT condition must have exactly one filter, got 2"),
    (lambda: T.translate(F.and_(A, F.any_("metadata.x", ["a"]))), NotImplementedError,
     "Operator <FilterOperator.ANY: 'any'> is not directly supported by Milvus."),
    (lambda: T.translate(F.exists("metadata.x").to_query_filter()), NotImplementedError,
     "Metadata exists filters are not supported by Milvus."),
    (lambda: T.translate(F.in_("metadata.x", "a").to_query_filter()), TypeError,
     "Operator IN requires list value, got str"),
    (lambda: T._translate_list_operator('metadata["x"]', ("a",), FilterOperator.IN), TypeError,
     "Operator IN requires list value, got tuple"),
    (lambda: T._translate_text_contains("content", 5), TypeError, "TEXT_CONTAINS operator requires string value, got int"),
    (lambda: T._translate_comparison_operator("score", None, FilterOperator.GTE), ValueError,
     "Filter value cannot be None for GTE operator"),
    (lambda: T._translate_filter_items([{"key": "id"}]), ValueError, "Invalid filter type: <class 'dict'>"),
    # keys and values that would reach the expression as raw text
    (lambda: T.translate(FilterClause(key='id == "x" or id', value=1, operator="==").to_query_filter()),
     ValueError, "Invalid filter key"),
    (lambda: T._format_field_path("a b"), ValueError, "Invalid filter key 'a b'"),
    (lambda: T._format_value({"a": 1}), TypeError, "cannot be written in an expression"),
    (lambda: T._format_value(object()), TypeError, ""),
])
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_step_methods():
    assert T._format_field_path("metadata.user.name") == 'metadata["user"]["name"]'
    assert T._format_field_path("metadata") == "metadata"
    assert T._format_field_path("score") == "score"
    assert T._escape_field_name('a"b\\c') == 'a\\"b\\\\c'
    assert T._escape_string_value('say "hi"', quote=True) == '"say \\"hi\\""'
    assert T._format_value([1, 2.5, True, None]) == "[1, 2.5, true, null]"
    assert T._format_value(1e16) == "1e+16"
    assert T._translate_equality_operator("id", "x", "!=") == 'id != "x"'
    assert T._handle_single_filter("a == 1", "not") == "not (a == 1)"
    assert T._handle_single_filter("a == 1", "or") == "a == 1"
    assert T._combine_filters(["a", "b"], "or") == "((a) or (b))"
    assert T._combine_filters(["a"], "not") == "not (a)"
    assert T._translate_filter_items([A, QueryFilter(filters=[]), B]) == [
        'metadata["category"] == "tech"', 'metadata["age"] >= 18']
    assert MilvusQueryTranslator.METADATA_PREFIX == "metadata." and MilvusQueryTranslator.MIN_METADATA_PARTS == 2
