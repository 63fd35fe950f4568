"""Filters as Chroma request parts: the id list, the where filter and the
where-document filter, the refusals with their messages, and the request
builders that put the parts into get and delete arguments."""

import time

import pytest

from vorn_datastore.core.filters import FilterClause, FilterCondition, FilterOperator, QueryFilter
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.chroma.query import (
    ChromaCollectionKeys,
    ChromaOperatorMapper,
    ChromaOperators,
    ChromaQueryComponents,
    DEFAULT_NUM_CANDIDATES,
    build_chroma_delete_kwargs,
    build_chroma_get_kwargs,
    convert_datetime_value_for_chromadb,
    extract_chroma_query_components,
)
from vorn_datastore.data_store.chroma.query_translator import ChromaQueryTranslator, FilterSeparationResult

T = ChromaQueryTranslator()


def clause(key, op, value):
    return FilterClause(key=key, operator=op, value=value)


def group(condition, *entries):
    return QueryFilter(filters=list(entries), condition=condition)


def parts(f):
    c = T.translate(f)
    return c.where_condition, c.where_document, None if c.id_values is None else sorted(c.id_values)


NOW_TEXT = "2025-11-18T12:23:58"
NOW = time.mktime(time.strptime(NOW_TEXT, "%Y-%m-%dT%H:%M:%S"))

# filter -> (where, where_document, sorted ids)
TRANSLATIONS = [
    ("none", None, (None, None, None)),
    ("empty", QueryFilter(filters=[]), (None, None, None)),
    ("empty_nested", F.and_(F.or_()), (None, None, None)),
    ("eq_id", F.eq("id", "a").to_query_filter(), (None, None, ["a"])),
    ("eq_id_int", F.eq("id", 42).to_query_filter(), (None, None, ["42"])),
    ("eq_id_bool", F.eq("id", True).to_query_filter(), (None, None, ["True"])),
    ("in_id_dupes", F.in_("id", ["a", "b", "a"]).to_query_filter(), (None, None, ["a", "a", "b"])),
    ("in_id_ints", F.in_("id", [1, 2]).to_query_filter(), (None, None, ["1", "2"])),
    ("in_id_empty", F.in_("id", []).to_query_filter(), (None, None, [])),
    ("and_ids", F.and_(F.eq("id", "a"), F.in_("id", ["a", "b"])), (None, None, ["a"])),
    ("and_ids_disjoint", F.and_(F.eq("id", "a"), F.eq("id", "b")), (None, None, [])),
    ("and_in_empty_then_eq", F.and_(F.in_("id", []), F.eq("id", "a")), (None, None, [])),
    ("or_ids", F.or_(F.eq("id", "a"), F.eq("id", "b")), (None, None, ["a", "b"])),
    ("or_empty_then_id", F.or_(F.in_("id", []), F.eq("id", "a")), (None, None, ["a"])),
    ("or_id_then_empty", F.or_(F.eq("id", "a"), F.in_("id", [])), (None, None, ["a"])),
    ("nested_ids", F.and_(F.in_("id", ["a", "b", "c"]), F.or_(F.eq("id", "b"), F.eq("id", "d"))), (None, None, ["b"])),
    ("content", F.text_contains("content", "x").to_query_filter(), (None, {"$contains": "x"}, None)),
    ("content_int", F.text_contains("content", 42).to_query_filter(), (None, {"$contains": "42"}, None)),
    ("content_float", F.text_contains("content", 1e16).to_query_filter(), (None, {"$contains": "1e+16"}, None)),
    ("eq_meta", F.eq("metadata.a", 1).to_query_filter(), ({"a": 1}, None, None)),
    ("eq_bare_key", F.eq("author", "ann").to_query_filter(), ({"author": "ann"}, None, None)),
    ("metadata_id_is_metadata", F.eq("metadata.id", 5).to_query_filter(), ({"id": 5}, None, None)),
    ("upper_ID_is_metadata", F.eq("ID", 5).to_query_filter(), ({"ID": 5}, None, None)),
    ("double_prefix", F.eq("metadata.metadata.x", 1).to_query_filter(), ({"metadata.x": 1}, None, None)),
    ("dotted_path_flat", F.eq("metadata.a.b", 1).to_query_filter(), ({"a.b": 1}, None, None)),
    ("eq_list", F.eq("tags", ["x", "y"]).to_query_filter(), ({"tags": ["x", "y"]}, None, None)),
    ("ne", F.ne("a", 1).to_query_filter(), ({"a": {"$ne": 1}}, None, None)),
    ("in", F.in_("tag", ["x", "y"]).to_query_filter(), ({"tag": {"$in": ["x", "y"]}}, None, None)),
    ("in_empty", F.in_("tag", []).to_query_filter(), ({"tag": {"$in": []}}, None, None)),
    ("nin", F.nin("tag", ["x"]).to_query_filter(), ({"tag": {"$nin": ["x"]}}, None, None)),
    ("gt_datetime", F.gt("metadata.created", NOW_TEXT).to_query_filter(), ({"created": {"$gt": NOW}}, None, None)),
    ("gt_text", F.gt("name", "abc").to_query_filter(), ({"name": {"$gt": "abc"}}, None, None)),
    ("gt_bool", F.gt("flag", True).to_query_filter(), ({"flag": {"$gt": True}}, None, None)),
    ("eq_datetime_not_converted", F.eq("d", NOW_TEXT).to_query_filter(), ({"d": NOW_TEXT}, None, None)),
    ("and_single", F.and_(F.eq("a", 1)), ({"a": 1}, None, None)),
    ("and_or", F.and_(F.eq("a", 1), F.or_(F.eq("b", 2), F.eq("c", 3))),
     ({"$and": [{"a": 1}, {"$or": [{"b": 2}, {"c": 3}]}]}, None, None)),
    ("and_one_entry_or", F.and_(F.eq("a", 1), F.or_(F.eq("b", 2))), ({"$and": [{"a": 1}, {"b": 2}]}, None, None)),
    ("not_gt", F.not_(F.gt("a", 5)), ({"a": {"$lte": 5}}, None, None)),
    ("not_lte", F.not_(F.lte("a", 5)), ({"a": {"$gt": 5}}, None, None)),
    ("not_in", F.not_(F.in_("a", [1, 2])), ({"a": {"$nin": [1, 2]}}, None, None)),
    ("not_eq", F.not_(F.eq("a", 1)), ({"a": {"$ne": 1}}, None, None)),
    ("not_gt_datetime", F.not_(F.gt("d", NOW_TEXT)), ({"d": {"$lte": NOW}}, None, None)),
    ("not_content", F.not_(F.text_contains("content", "foo")), (None, {"$not_contains": "foo"}, None)),
    ("and_not_content_meta", F.and_(F.not_(F.text_contains("content", "spam")), F.eq("metadata.a", 1)),
     ({"a": 1}, {"$not_contains": "spam"}, None)),
    ("and_not_content_content", F.and_(F.not_(F.text_contains("content", "a")), F.text_contains("content", "b")),
     (None, {"$and": [{"$not_contains": "a"}, {"$contains": "b"}]}, None)),
    ("or_contents", F.or_(F.text_contains("content", "a"), F.text_contains("content", "b")),
     (None, {"$or": [{"$contains": "a"}, {"$contains": "b"}]}, None)),
    ("nested_single_content", F.and_(F.or_(F.text_contains("content", "x"))), (None, {"$contains": "x"}, None)),
    ("nested_same_condition", F.and_(F.text_contains("content", "a"),
                                     F.and_(F.text_contains("content", "b"), F.text_contains("content", "c"))),
     (None, {"$and": [{"$contains": "a"}, {"$contains": "b"}, {"$contains": "c"}]}, None)),
    ("worked_example",
     F.and_(F.eq("metadata.lang", "en"), F.or_(F.eq("id", "a"), F.eq("id", "b")), F.text_contains("content", "x"),
            F.not_(F.text_contains("content", "spam")),
            F.or_(F.gt("metadata.year", 2020), F.eq("metadata.pinned", True))),
     ({"$and": [{"lang": "en"}, {"$or": [{"year": {"$gt": 2020}}, {"pinned": True}]}]},
      {"$and": [{"$contains": "x"}, {"$not_contains": "spam"}]}, ["a", "b"])),
]


@pytest.mark.parametrize("f, expected", [t[1:] for t in TRANSLATIONS], ids=[t[0] for t in TRANSLATIONS])
def test_translation(f, expected):
    assert parts(f) == expected


NIE, VE, TE = NotImplementedError, ValueError, TypeError
NOT_ID = "ChromaDB cannot negate id filters"
OR_MIX = "ChromaDB cannot express an OR across id, content and metadata conditions"

REFUSALS = [
    ("eq_id_float", F.eq("id", 1.5), VE, "ID value must be str or int, got float. ChromaDB requires string IDs."),
    ("eq_id_none", F.eq("id", None), VE, "ID value must be str or int, got NoneType. ChromaDB requires string IDs."),
    ("eq_id_list", F.eq("id", ["a"]), VE, "ID value must be str or int, got list. ChromaDB requires string IDs."),
    ("in_id_floats", F.in_("id", [1.5, 2.5]), VE, "All ID values must be str or int. ChromaDB requires string IDs."),
    ("in_id_scalar", F.in_("id", "a"), TE, "Operator IN requires list value, got str"),
    ("ne_id", F.ne("id", "a"), NIE,
     "ChromaDB does not support id operator <FilterOperator.NE: '!='>; only EQ and IN are allowed."),
    ("nin_id", F.nin("id", ["a"]), NIE, "<FilterOperator.NIN: 'nin'>; only EQ and IN are allowed."),
    ("gt_id", F.gt("id", "a"), NIE, "<FilterOperator.GT: '>'>; only EQ and IN are allowed."),
    ("text_id", F.text_contains("id", "a"), NIE, "<FilterOperator.TEXT_CONTAINS: 'text_contains'>; only EQ"),
    ("content_eq_first", F.and_(F.exists("metadata.a"), F.eq("content", "x")), NIE,
     "Unsupported content filter operator: <FilterOperator.EQ: '=='>. Only TEXT_CONTAINS (substring match) is "
     "supported for content filters in ChromaDB. Use not_(text_contains()) for substring exclusion."),
    ("nested_not_two_contents", F.and_(F.not_(F.and_(F.text_contains("content", "a"), F.text_contains("content", "b")))),
     NIE, "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS filter. Found 2 content filters "
     "in NOT condition."),
    ("top_not_two_contents", group("not", F.text_contains("content", "a"), F.text_contains("content", "b")), NIE,
     "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS filter. Found 2 filters in NOT "
     "condition."),
    ("double_negation", F.not_(F.not_(F.text_contains("content", "foo"))), NIE,
     "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS FilterClause. Found QueryFilter in "
     "NOT condition."),
    ("content_list", F.text_contains("content", ["a"]), TE,
     "Content filter operator <FilterOperator.TEXT_CONTAINS: 'text_contains'> requires a single string value, not a "
     "list. For content substring matching, use TEXT_CONTAINS with a single string."),
    ("not_content_list", F.not_(F.text_contains("content", ["a"])), TE,
     "Content filter operator TEXT_CONTAINS requires a single string value, not a list."),
    ("not_over_group", F.not_(F.and_(F.eq("a", 1), F.eq("b", 2))), NIE,
     "ChromaDB does not support NOT conditions with nested filters. Consider using alternative filter combinations."),
    ("not_of_two", group("not", F.eq("a", 1), F.eq("b", 2)), VE, "NOT condition must have exactly one filter, got 2"),
    ("exists", F.exists("a"), NIE, "Operator 'exists' is not supported by this ChromaDB version. The installed "
     "ChromaDB client rejects '$exists' in where filters."),
    ("not_exists", F.not_(F.exists("a")), NIE, "Operator 'exists' is not supported"),
    ("eq_none", F.eq("a", None), VE, "Filter value cannot be None for operator =="),
    ("any", F.any_("a", [1]), NIE, "Operator <FilterOperator.ANY: 'any'> is not directly supported by ChromaDB. "
     "Consider using alternative filter combinations."),
    ("all", F.all_("a", [1]), NIE, "Operator <FilterOperator.ALL: 'all'> is not directly supported"),
    ("fuzzy", F.fuzzy("a", "x"), NIE, "Operator 'fuzzy' is not supported by ChromaDB. Consider using TEXT_CONTAINS "
     "for substring matching or implement fuzzy logic at the application layer."),
    ("text_on_metadata", F.text_contains("metadata.t", "x"), NIE,
     "Operator <FilterOperator.TEXT_CONTAINS: 'text_contains'> not implemented"),
    ("array_contains", F.array_contains("tags", "x"), NIE,
     "<FilterOperator.ARRAY_CONTAINS: 'array_contains'> (array membership) is not supported by ChromaDB. ChromaDB "
     "does not support array metadata fields."),
    ("gt_list", F.gt("year", [2020]), TE, "Operator > requires numeric or string value, got list"),
    ("in_scalar", F.in_("tag", "x"), TE, "Operator IN requires list value, got str"),
    ("nin_scalar", F.nin("tag", "x"), TE, "Operator NIN requires list value, got str"),
    ("not_in_scalar_positive_first", F.not_(F.in_("a", "x")), TE, "Operator IN requires list value, got str"),
    # what one request cannot carry
    ("not_id", F.not_(F.eq("id", "a")), NIE, NOT_ID),
    ("not_id_deep", F.not_(F.and_(F.eq("metadata.a", 1), F.or_(F.in_("id", ["a"])))), NIE, NOT_ID),
    ("or_id_metadata", F.or_(F.eq("id", "a"), F.eq("metadata.a", 1)), NIE, OR_MIX),
    ("or_content_metadata", F.or_(F.text_contains("content", "a"), F.eq("a", 1)), NIE, OR_MIX),
    ("or_of_groups_mixing", F.and_(F.or_(F.and_(F.eq("id", "a")), F.and_(F.eq("b", 1)))), NIE, OR_MIX),
    ("nested_content_other_condition",
     F.and_(F.text_contains("content", "a"), F.or_(F.text_contains("content", "b"), F.text_contains("content", "c"))),
     NIE, "ChromaDB's where_document cannot combine a nested <FilterCondition.OR: 'or'> group of 2 content filters "
     "under <FilterCondition.AND: 'and'>."),
]


@pytest.mark.parametrize("f, error, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusal(f, error, text):
    f = f.to_query_filter() if isinstance(f, FilterClause) else f
    with pytest.raises(error) as raised:
        T.translate(f)
    assert type(raised.value) is error and text in str(raised.value)


def test_separation_keeps_nested_groups_and_conditions():
    f = F.and_(F.eq("a", 1), F.or_(F.eq("b", 2)), F.or_(F.eq("id", "x"), F.eq("id", "y")),
               F.not_(F.text_contains("content", "spam")))
    result = T._separate_filters(f)
    assert isinstance(result, FilterSeparationResult)
    assert sorted(result.id_values) == ["x", "y"] and result.condition == FilterCondition.AND
    first, nested = result.metadata_filters
    assert first.key == "a" and nested.condition == FilterCondition.OR and len(nested.filters) == 1
    (negated,) = result.document_filters
    assert negated.condition == FilterCondition.NOT and negated.filters[0].value == "spam"


@pytest.mark.parametrize("current, new, condition, expected", [
    (None, None, "and", None),
    (["a"], None, "or", ["a"]),
    (None, ["a", "a"], "and", ["a", "a"]),
    (["a", "b"], ["b", "c"], "and", ["b"]),
    (["a", "b"], ["b", "c"], "or", ["a", "b", "c"]),
    (["a"], [], "or", ["a"]),
    (["a"], [], "and", []),
    (None, [], "or", []),
])
def test_merge_id_values(current, new, condition, expected):
    got = T._merge_id_values(current, new, FilterCondition(condition))
    assert (got if got is None else sorted(got)) == expected


def test_merge_id_values_under_not_is_refused():
    with pytest.raises(ValueError, match=r"Unsupported FilterCondition: <FilterCondition.NOT: 'not'> for id values"):
        T._merge_id_values(["a"], ["b"], FilterCondition.NOT)


def test_keys_operators_and_tables():
    assert (ChromaCollectionKeys.WHERE, ChromaCollectionKeys.IDS, ChromaCollectionKeys.METADATA_PREFIX) == (
        "where", "ids", "metadata.")
    assert [m.value for m in ChromaOperators] == ["$and", "$or", "$ne", "$gt", "$lt", "$gte", "$lte", "$in", "$nin",
                                                  "$contains", "$not_contains"]
    assert ChromaOperatorMapper.OPERATOR_TO_CHROMA == {FilterOperator.TEXT_CONTAINS: "$contains"}
    assert ChromaOperatorMapper.get_inverse_operator(FilterOperator.GT) is FilterOperator.LTE
    assert ChromaOperatorMapper.get_inverse_operator(FilterOperator.LTE) is FilterOperator.GT
    assert ChromaOperatorMapper.get_inverse_operator(FilterOperator.TEXT_CONTAINS) is None
    assert not ChromaOperatorMapper.has_inverse(FilterOperator.EXISTS) and ChromaOperatorMapper.has_inverse(
        FilterOperator.NIN)
    assert len(ChromaOperatorMapper.OPERATOR_INVERSE) == 8 and DEFAULT_NUM_CANDIDATES == 50


@pytest.mark.parametrize("components, expected", [
    ((None, None, None), None),
    (({}, None, None), {"where": {}}),
    ((None, {"$contains": "x"}, ["a"]), {"where_document": {"$contains": "x"}, "ids": ["a"]}),
    # an id part that admits no id is kept: left out, it would admit every record
    ((None, None, []), {"ids": []}),
])
def test_components_to_dict(components, expected):
    assert ChromaQueryComponents(*components).to_dict() == expected


class Fixed:
    def __init__(self, answer):
        self.answer = answer

    def translate(self, filters):
        return self.answer


def test_get_kwargs_precedence_and_paging():
    assert build_chroma_get_kwargs(None, Fixed(None)) == {}
    assert build_chroma_get_kwargs(None, Fixed(ChromaQueryComponents(None, None, None))) == {}
    assert build_chroma_get_kwargs(None, Fixed(None), include=[], limit=0, offset=0) == {
        "include": [], "limit": 0, "offset": 0}
    b = {"b": 1}
    got = build_chroma_get_kwargs(None, Fixed(ChromaQueryComponents(b, None, None)), where={"a": 1}, extra=2)
    assert got == {"where": b, "extra": 2}
    got = build_chroma_get_kwargs(None, Fixed(ChromaQueryComponents(None, {"$contains": "x"}, None)), where={"a": 1})
    assert got == {"where": {"a": 1}, "where_document": {"$contains": "x"}}
    f = F.and_(F.eq("id", "a"), F.eq("metadata.k", "v"))
    assert build_chroma_get_kwargs(f, T, include=["documents"], limit=5) == {
        "where": {"k": "v"}, "ids": ["a"], "include": ["documents"], "limit": 5}


def test_delete_kwargs_carry_no_paging():
    assert build_chroma_delete_kwargs(F.eq("id", "a").to_query_filter(), T) == {"ids": ["a"]}
    assert build_chroma_delete_kwargs(None, T, limit=3) == {"limit": 3}
    assert build_chroma_delete_kwargs(F.in_("id", []).to_query_filter(), T) == {"ids": []}


def test_extract_components_returns_the_record():
    c = extract_chroma_query_components(F.eq("id", "a").to_query_filter())
    assert c == ChromaQueryComponents(None, None, ["a"])


@pytest.mark.parametrize("value", [
    NOW_TEXT + "Z", NOW_TEXT + "+00:00", NOW_TEXT.replace("T", " "), "2025-11-18", "2025-11-18T12:23",
    "2025-13-18T12:23:58", "2025-02-30T00:00:00", "2025-01-01T00:00:60", "2025-01-01t00:00:00",
    "2025-11-18T12:23:58.", "x2025-11-18T12:23:58", "\ud800", 5, 2.5, True, None,
])
def test_datetime_conversion_leaves_other_values(value):
    assert convert_datetime_value_for_chromadb(value) is value


def test_datetime_conversion_reads_local_time():
    assert convert_datetime_value_for_chromadb(NOW_TEXT) == NOW
    assert convert_datetime_value_for_chromadb(NOW_TEXT + ".090519") == pytest.approx(NOW + 0.090519, abs=1e-9)
    assert convert_datetime_value_for_chromadb(NOW_TEXT + ".5123456789") == NOW + 0.512345
