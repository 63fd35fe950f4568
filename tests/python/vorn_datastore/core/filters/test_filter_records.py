"""Filter operators, clauses and filter trees: construction, the mapping form and from_dicts."""

import enum

import pydantic
import pytest

from vorn_datastore.core.filters.schema import (
    ARRAY_FILTER_OPERATORS,
    COMPARISON_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
)

EXISTS_MESSAGE = "EXISTS filters must not provide a value."

OPERATORS = [
    ("EQ", "=="), ("NE", "!="), ("GT", ">"), ("LT", "<"), ("GTE", ">="), ("LTE", "<="), ("IN", "in"),
    ("NIN", "nin"), ("ANY", "any"), ("ALL", "all"), ("ARRAY_CONTAINS", "array_contains"),
    ("TEXT_CONTAINS", "text_contains"), ("EXISTS", "exists"), ("FUZZY", "fuzzy"),
]  # fmt: skip


def test_operators_are_text_members_in_order_looked_up_by_value():
    assert [(m.name, m.value) for m in FilterOperator] == OPERATORS
    assert issubclass(FilterOperator, enum.StrEnum)
    assert FilterOperator.EQ == "==" and str(FilterOperator.EQ) == "==" and f"{FilterOperator.GT}" == ">"
    assert FilterOperator("exists") is FilterOperator.EXISTS
    for name in ("EXISTS", "GT", "EQ"):
        with pytest.raises(ValueError):
            FilterOperator(name)


def test_conditions_and_operator_groups():
    assert [(m.name, m.value) for m in FilterCondition] == [("AND", "and"), ("OR", "or"), ("NOT", "not")]
    assert FilterCondition("not") is FilterCondition.NOT
    assert COMPARISON_FILTER_OPERATORS == frozenset(FilterOperator(s) for s in ("==", "!=", ">", "<", ">=", "<="))
    assert ARRAY_FILTER_OPERATORS == {
        FilterOperator.IN, FilterOperator.NIN, FilterOperator.ARRAY_CONTAINS, FilterOperator.ANY, FilterOperator.ALL
    }
    assert isinstance(COMPARISON_FILTER_OPERATORS, frozenset) and isinstance(ARRAY_FILTER_OPERATORS, frozenset)
    grouped = COMPARISON_FILTER_OPERATORS | ARRAY_FILTER_OPERATORS
    assert set(FilterOperator) - grouped == {FilterOperator.TEXT_CONTAINS, FilterOperator.EXISTS, FilterOperator.FUZZY}


@pytest.mark.parametrize(
    ("kwargs", "value", "operator"),
    [
        # union values keep their kind
        ({"value": True, "operator": "=="}, True, FilterOperator.EQ),
        ({"value": 1, "operator": "=="}, 1, FilterOperator.EQ),
        ({"value": 1.0, "operator": "=="}, 1.0, FilterOperator.EQ),
        ({"value": "25", "operator": ">"}, "25", FilterOperator.GT),
        ({"value": ["a", "b"], "operator": "in"}, ["a", "b"], FilterOperator.IN),
        ({"value": [1, 2], "operator": "any"}, [1, 2], FilterOperator.ANY),
        ({"value": [1, 2.5], "operator": "all"}, [1.0, 2.5], FilterOperator.ALL),  # a mix is a list of floats
        ({"value": [True, False], "operator": "nin"}, [True, False], FilterOperator.NIN),
        ({"value": [], "operator": "in"}, [], FilterOperator.IN),
        ({"value": ("a", "b"), "operator": "in"}, ["a", "b"], FilterOperator.IN),
        # the record checks kinds only, not whether the operator suits them
        ({"value": None, "operator": "=="}, None, FilterOperator.EQ),
        ({"value": 3, "operator": "fuzzy"}, 3, FilterOperator.FUZZY),
        ({"value": "x", "operator": "in"}, "x", FilterOperator.IN),
        # members and value texts alike; EXISTS with None
        ({"value": None, "operator": FilterOperator.EXISTS}, None, FilterOperator.EXISTS),
        ({"value": None, "operator": "exists"}, None, FilterOperator.EXISTS),
        # enum members as values become their plain text
        ({"value": FilterOperator.GT, "operator": "=="}, ">", FilterOperator.EQ),
        # extra keys are ignored
        ({"value": 1, "operator": "==", "unknown": 5}, 1, FilterOperator.EQ),
    ],
)
def test_clause_construction(kwargs, value, operator):
    clause = FilterClause(key="metadata.x", **kwargs)
    assert clause.key == "metadata.x"
    assert clause.value == value and type(clause.value) is type(value)
    if isinstance(value, list):
        assert [type(v) for v in clause.value] == [type(v) for v in value]
    assert clause.operator is operator
    assert not hasattr(clause, "unknown") and "unknown" not in clause.model_dump()


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        # the EXISTS rule tests for None alone: falsy values count as a value
        ({"key": "k", "value": False, "operator": "exists"}, EXISTS_MESSAGE),
        ({"key": "k", "value": 0, "operator": "exists"}, EXISTS_MESSAGE),
        ({"key": "k", "value": "", "operator": "exists"}, EXISTS_MESSAGE),
        ({"key": "k", "value": [], "operator": "exists"}, EXISTS_MESSAGE),
        ({"key": "k", "value": "x", "operator": FilterOperator.EXISTS}, EXISTS_MESSAGE),
        # value and operator must be given; names are not values
        ({"key": "k", "operator": "exists"}, "value\n  Field required"),
        ({"key": "k", "value": 1}, "operator\n  Field required"),
        ({"value": 1, "operator": "=="}, "key\n  Field required"),
        ({"key": "k", "value": 1, "operator": "GT"}, "operator\n  Input should be"),
        ({"key": "k", "value": 1, "operator": "EQ"}, "operator\n  Input should be"),
        ({"key": 5, "value": 1, "operator": "=="}, "key\n  Input should be a valid string"),
        # values outside the alternatives
        ({"key": "k", "value": {"a": 1}, "operator": "=="}, "validation errors for FilterClause"),
        ({"key": "k", "value": [1, "2"], "operator": "in"}, "only texts, only numbers or only booleans"),
        ({"key": "k", "value": [True, 1], "operator": "in"}, "only texts, only numbers or only booleans"),
        ({"key": "k", "value": [[1]], "operator": "in"}, "only texts, only numbers or only booleans"),
        ({"key": "k", "value": [2**1100, 1.5], "operator": "in"}, "too large for a floating-point number"),
        ({"key": "k", "value": [{"a": 1}], "operator": "in"}, "only texts, only numbers or only booleans"),
    ],
)
def test_clause_refusals(kwargs, message):
    with pytest.raises(pydantic.ValidationError, match=message) as info:
        FilterClause(**kwargs)
    assert isinstance(info.value, ValueError)


def test_clause_without_any_field_names_every_missing_one():
    with pytest.raises(pydantic.ValidationError) as info:
        FilterClause()
    assert sorted(e["loc"][0] for e in info.value.errors()) == ["key", "operator", "value"]


def test_records_are_mutable_unchecked_after_construction_and_unhashable():
    clause = FilterClause(key="", value=None, operator="exists")
    assert clause.key == ""
    assert clause.validate_exists_value() is clause
    clause.value = "late"  # not checked again
    assert clause.value == "late"
    tree = QueryFilter(filters=[])
    tree.condition = "weird"
    assert tree.condition == "weird"
    for record in (clause, tree):
        with pytest.raises(TypeError):
            hash(record)


@pytest.mark.parametrize("operator", list(FilterOperator))
def test_to_query_filter_wraps_any_clause_with_and(operator):
    value = None if operator is FilterOperator.EXISTS else "v"
    clause = FilterClause(key="k", value=value, operator=operator)
    tree = clause.to_query_filter()
    assert type(tree) is QueryFilter
    assert tree.filters == [clause] and tree.filters[0] is clause
    assert tree.condition is FilterCondition.AND
    assert tree == FilterClause(key="k", value=value, operator=operator).to_query_filter()


def test_tree_construction_defaults_and_refusals():
    assert QueryFilter(filters=[]).condition is FilterCondition.AND
    a = FilterClause(key="a", value=1, operator="==")
    b = FilterClause(key="b", value=2, operator="==")
    not_two = QueryFilter(filters=[a, b], condition="not")  # the record does not count NOT's children
    assert not_two.condition is FilterCondition.NOT and not_two.filters == [a, b]
    assert QueryFilter(filters=[a], extra=1).model_dump() == {
        "filters": [{"key": "a", "value": 1, "operator": FilterOperator.EQ}],
        "condition": FilterCondition.AND,
    }
    with pytest.raises(pydantic.ValidationError, match="condition"):
        QueryFilter(filters=[], condition="AND")
    with pytest.raises(pydantic.ValidationError, match="filters"):
        QueryFilter(filters=a)
    with pytest.raises(pydantic.ValidationError, match="filters"):
        QueryFilter(filters=QueryFilter(filters=[a]))
    with pytest.raises(pydantic.ValidationError, match="filters"):
        QueryFilter(condition="or")
    with pytest.raises(pydantic.ValidationError):
        QueryFilter(filters=[None])


def test_equality_is_by_type_and_fields():
    a = FilterClause(key="a", value=1, operator="==")
    assert a == FilterClause(key="a", value=1, operator=FilterOperator.EQ)
    assert a != FilterClause(key="a", value=2, operator="==")
    assert QueryFilter(filters=[a]) == QueryFilter(filters=[a], condition="and")
    assert QueryFilter(filters=[a]) != QueryFilter(filters=[a], condition="or")
    assert a != QueryFilter(filters=[a])


def test_nested_trees_from_mappings():
    tree = QueryFilter(
        filters=[
            {"key": "metadata.age", "value": 25, "operator": ">"},
            {
                "filters": [
                    {"key": "metadata.tags", "value": ["a"], "operator": "any"},
                    {"filters": [{"key": "metadata.source", "value": None, "operator": "exists"}], "condition": "not"},
                ],
                "condition": "or",
            },
            # a mapping that forms a valid clause becomes a clause, extra keys ignored
            {"key": "content", "value": "x", "operator": "text_contains", "filters": []},
            # any other mapping is built as a tree
            {"filters": []},
        ]
    )
    first, second, third, fourth = tree.filters
    assert first == FilterClause(key="metadata.age", value=25, operator=FilterOperator.GT)
    assert type(second) is QueryFilter and second.condition is FilterCondition.OR
    assert type(second.filters[0]) is FilterClause
    inner = second.filters[1]
    assert type(inner) is QueryFilter and inner.condition is FilterCondition.NOT
    assert inner.filters == [FilterClause(key="metadata.source", value=None, operator=FilterOperator.EXISTS)]
    assert type(third) is FilterClause and third.operator is FilterOperator.TEXT_CONTAINS
    assert fourth == QueryFilter(filters=[])
    with pytest.raises(pydantic.ValidationError):  # EXISTS with a value is neither clause nor tree
        QueryFilter(filters=[{"key": "k", "value": 1, "operator": "exists"}])


class SubFilter(QueryFilter):
    pass


def test_from_dicts():
    empty = QueryFilter.from_dicts([])
    assert empty == QueryFilter(filters=[]) and empty.condition is FilterCondition.AND
    assert QueryFilter.from_dicts([], condition=FilterCondition.OR).condition is FilterCondition.OR
    assert QueryFilter.from_dicts([], "not").condition is FilterCondition.NOT

    given = FilterClause(key="b", value=None, operator="exists")
    tree = QueryFilter.from_dicts([{"key": "metadata.age", "value": 25, "operator": ">"}, given])
    assert tree.filters == [FilterClause(key="metadata.age", value=25, operator=FilterOperator.GT), given]
    assert tree.filters[1] is given
    assert type(SubFilter.from_dicts([])) is SubFilter


@pytest.mark.parametrize(
    ("elements", "condition", "message"),
    [
        ([{"key": "a", "value": 1}], "and", "operator\n  Field required"),
        ([{"key": "a", "value": 1, "operator": "=="}, {"filters": []}], "and", "Field required"),
        ([{"key": "a", "value": 0, "operator": "exists"}], "and", EXISTS_MESSAGE),
        ([QueryFilter(filters=[])], "and", "FilterClause"),
        ([], "AND", "condition"),
    ],
)
def test_from_dicts_fails_on_the_first_bad_element(elements, condition, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        QueryFilter.from_dicts(elements, condition=condition)


def test_field_descriptions():
    assert FilterClause.model_fields["key"].description == (
        "The field path to filter on (supports dot notation for nested fields)."
    )
    assert FilterClause.model_fields["value"].description == "The value to compare against."
    assert FilterClause.model_fields["operator"].description == "The comparison operator."
    assert QueryFilter.model_fields["condition"].description == "Logical operator to combine filters. Defaults to AND."
    assert "Can include nested QueryFilter" in QueryFilter.model_fields["filters"].description
