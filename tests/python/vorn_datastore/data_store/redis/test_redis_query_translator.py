"""The Redis query translator and the translation wrappers: the query text of
filters through the Python surface, the field configurations read per
translation, the errors and the log lines."""

import logging

import pytest

from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.redis import query
from vorn_datastore.data_store.redis.query_translator import REDIS_SPECIAL_CHARS, RedisQueryTranslator

FIELDS = [
    {"name": "metadata.score", "type": "numeric"},
    {"name": "metadata.flag", "type": "TAG"},
    {"name": "metadata.city", "type": "text"},
]


def whole(f):
    return f.to_query_filter() if isinstance(f, FilterClause) else f


@pytest.fixture
def translator():
    return RedisQueryTranslator(lambda: FIELDS)


@pytest.mark.parametrize(
    ("filters", "text"),
    [
        (F.eq("metadata.score", 5), "@metadata_score:[5 5]"),
        (F.eq("metadata.flag", True), "@metadata_flag:{1}"),
        (F.eq("metadata.flag", "new york"), "@metadata_flag:{new\\ york}"),
        (F.eq("metadata.city", "new york"), "@metadata_city:(new york)"),
        (F.ne("metadata.city", "x"), "-@metadata_city:x"),
        (F.in_("metadata.flag", ["a", "b c"]), "@metadata_flag:{a|b\\ c}"),
        (F.nin("metadata.score", [1, 2]), "-(@metadata_score:[1 1]|@metadata_score:[2 2])"),
        (F.gte("metadata.score", 0.5), "@metadata_score:[0.5 +inf]"),
        (F.text_contains("content", "a.b"), "@content:*a\\.b*"),
        (F.or_(F.eq("metadata.score", 1), F.not_(F.eq("metadata.flag", False))),
         "@metadata_score:[1 1] | (-(@metadata_flag:{0}))"),
    ],
)
def test_query_text_by_field_type(translator, filters, text):
    assert translator.translate(whole(filters)) == text
    assert query.build_query_expression(translator, whole(filters)) == text
    assert query.build_filter_expression(translator, whole(filters)) == text


def test_no_filter_is_match_all_without_asking_the_translator():
    calls = []
    translator = RedisQueryTranslator(lambda: calls.append(1) or FIELDS)
    for empty in (None, QueryFilter(filters=[]), QueryFilter(filters=[], condition="not")):
        assert translator.translate(empty) is None
        assert query.build_query_expression(translator, empty) == "*"
        assert query.build_filter_expression(translator, empty) is None
    assert calls == []


def test_configurations_are_read_afresh_on_every_translation():
    fields = []
    translator = RedisQueryTranslator(lambda: fields)
    assert translator.translate(whole(F.eq("metadata.flag", "x"))) == "@metadata_flag:x"
    fields.append({"name": "metadata.flag", "type": "tag"})
    assert translator.translate(whole(F.eq("metadata.flag", "x"))) == "@metadata_flag:{x}"


def test_leaf_methods(translator):
    assert translator._create_comparison_query("metadata.score", 3, FilterOperator.LT) == "@metadata_score:[-inf (3]"
    assert translator._create_array_query("metadata.flag", "x", FilterOperator.ARRAY_CONTAINS) == "@metadata_flag:{x}"
    assert translator._create_text_contains_query("content", "ab") == "@content:*ab*"
    assert translator._normalize_field_name("metadata.a.b") == "metadata_a_b"
    assert translator._get_filterable_field_type("score", FIELDS) == "numeric"
    assert translator._get_filterable_field_type("metadata.flag", FIELDS) == "tag"
    assert translator._get_filterable_field_type("nothing", FIELDS) is None
    assert translator._get_filterable_field_type("x", [{"name": "metadata.x"}]) == "text"
    assert translator._sanitize_value(2.5) == "2\\.5"
    assert translator._sanitize_value(True) == "True"
    assert translator._sanitize_string("a b-c", escape_spaces=True) == "a\\ b\\-c"
    with pytest.raises(TypeError, match="Operator IN requires list value, got tuple"):
        translator._create_array_query("metadata.flag", ("a",), FilterOperator.IN)


def test_escaping_functions_of_the_query_module():
    assert query.REDIS_SPECIAL_CHARS == REDIS_SPECIAL_CHARS
    assert len(REDIS_SPECIAL_CHARS) == 26
    assert query.REDIS_SPECIAL_CHARS_PATTERN.sub(r"\\\1", "a.b") == "a\\.b"
    assert query.sanitize_key("new york.x") == "new\\ york\\.x"
    assert query.sanitize_value(-1) == "\\-1"
    assert query._sanitize_string("a|b") == "a\\|b"


@pytest.mark.parametrize(
    ("filters", "error", "message", "logged"),
    [
        (F.in_("metadata.flag", ["a"]).model_copy(update={"value": "a"}), TypeError,
         "Operator IN requires list value, got str", "Failed to translate filter: "),
        (F.gt("metadata.flag", 1), ValueError, "can only be used with NUMERIC fields", "Failed to translate filter: "),
        (F.eq("metadata.a} | @content:{*", "x"), ValueError, "Invalid filter field name", "Failed to translate filter: "),
        (F.exists("metadata.a"), ValueError, "Invalid filter structure: Operator 'exists' is not supported",
         "Unexpected error while translating filter: "),
        (F.fuzzy("metadata.a", "x"), ValueError, "Invalid filter structure: Operator 'fuzzy' is not supported",
         "Unexpected error while translating filter: "),
        (QueryFilter(filters=[F.eq("metadata.score", 1), F.eq("metadata.score", 2)], condition="not"), ValueError,
         "NOT condition must have exactly one filter, got 2", "Failed to translate filter: "),
    ],
)
def test_refused_filters_are_logged_once_and_raised(translator, caplog, filters, error, message, logged):
    with caplog.at_level(logging.ERROR, logger="redis_query"):
        with pytest.raises(error, match=message.replace("(", r"\(").replace("|", r"\|").replace("*", r"\*")) as caught:
            query.build_query_expression(translator, whole(filters))
    lines = [r.getMessage() for r in caplog.records if r.name == "redis_query"]
    assert len(lines) == 1 and lines[0].startswith(logged)
    if "Invalid filter structure" in message:
        assert isinstance(caught.value.__cause__, NotImplementedError)
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger="redis_query"):
        with pytest.raises(error):
            query.build_filter_expression(translator, whole(filters))
    assert "filter expression" in caplog.records[0].getMessage()


def test_translate_reports_unsupported_operators_unconverted(translator):
    with pytest.raises(NotImplementedError, match="Operator 'exists'"):
        translator.translate(whole(F.exists("metadata.a")))


def test_a_lone_clause_is_not_a_filter(translator):
    with pytest.raises(AttributeError):
        query.build_query_expression(translator, F.eq("metadata.score", 1))
