"""Builders and the export lists of the filters and core packages."""

import pydantic
import pytest

import vorn_datastore.core
import vorn_datastore.core.filters as filters_package
from vorn_datastore.core.filters import filter as f
from vorn_datastore.core.filters import order
from vorn_datastore.core.filters.schema import (
    FilterClause,
    FilterCondition,
    FilterOperator,
    OrderSpec,
    QueryFilter,
)

CLAUSE_BUILDERS = [
    (f.eq, FilterOperator.EQ, "tech"),
    (f.ne, FilterOperator.NE, 3),
    (f.gt, FilterOperator.GT, 1.5),
    (f.lt, FilterOperator.LT, "2024-05-01T12:00:00+00:00"),  # order comparisons take text too
    (f.gte, FilterOperator.GTE, 10),
    (f.lte, FilterOperator.LTE, 100),
    (f.in_, FilterOperator.IN, []),
    (f.nin, FilterOperator.NIN, ["a", "a", "b"]),
    (f.any_, FilterOperator.ANY, [3, 1, 3]),
    (f.all_, FilterOperator.ALL, [True]),
    (f.array_contains, FilterOperator.ARRAY_CONTAINS, "x"),
    (f.text_contains, FilterOperator.TEXT_CONTAINS, "spam"),
    (f.fuzzy, FilterOperator.FUZZY, ""),
    (f.eq, FilterOperator.EQ, None),
]


@pytest.mark.parametrize(("builder", "operator", "value"), CLAUSE_BUILDERS)
def test_clause_builders_store_key_value_and_operator_unchanged(builder, operator, value):
    clause = builder("metadata.field", value)
    assert type(clause) is FilterClause
    assert clause == FilterClause(key="metadata.field", value=value, operator=operator)
    assert clause.value == value and type(clause.value) is type(value)


class Label(str):
    pass


@pytest.mark.parametrize("builder", [f.eq, f.ne, f.gt, f.lt, f.gte, f.lte, f.array_contains, f.text_contains])
@pytest.mark.parametrize("value", ["tech", "", "ünï", 0, -(2**70), 1.5, -0.0, float("inf"), True, False, None,
                                   Label("sub"), FilterOperator.EQ])
def test_a_built_clause_is_the_validated_clause_in_every_part(builder, value):
    """Built twice (the first clause of a process is validated, later ones are
    made without validation), each clause reads as the validated record does."""
    for _ in range(2):
        built = builder("metadata.k", value)
        made = FilterClause(key="metadata.k", value=value, operator=built.operator)
        assert type(built) is FilterClause and built == made and repr(built) == repr(made)
        assert [(k, type(v)) for k, v in built.__dict__.items()] == [(k, type(v)) for k, v in made.__dict__.items()]
        assert list(built.model_fields_set) == list(made.model_fields_set)
        assert (built.__pydantic_extra__, built.__pydantic_private__) == (made.__pydantic_extra__, made.__pydantic_private__)
        assert built.model_dump_json() == made.model_dump_json()
    other = builder("metadata.k", value)
    other.model_fields_set.discard("key")  # each clause has a set of its own
    assert "key" in builder("metadata.k", value).model_fields_set


def test_keyword_names():
    assert f.eq(key="k", value=1) == f.eq("k", 1)
    assert f.in_(key="k", values=[1]) == f.in_("k", [1])
    for builder in (f.nin, f.any_, f.all_):
        assert builder(key="k", values=["a"]).value == ["a"]
    assert f.fuzzy(key="k", value="v").operator is FilterOperator.FUZZY
    assert f.not_(filter=f.exists("k")).condition is FilterCondition.NOT


def test_exists_stores_none():
    clause = f.exists("metadata.source")
    assert clause == FilterClause(key="metadata.source", value=None, operator=FilterOperator.EXISTS)
    absent = f.not_(clause)
    assert absent == QueryFilter(filters=[clause], condition=FilterCondition.NOT)


@pytest.mark.parametrize(("value", "name"), [(5, "int"), (1.5, "float"), (True, "bool"), (["a"], "list"), (None, "NoneType")])
def test_fuzzy_needs_text(value, name):
    with pytest.raises(TypeError) as info:
        f.fuzzy("k", value)
    assert str(info.value) == f"FUZZY operator requires a string filter value, got {name}."


def test_record_errors_reach_the_caller():
    with pytest.raises(pydantic.ValidationError):
        f.eq(3, "value")
    with pytest.raises(pydantic.ValidationError):
        f.in_("k", [{"a": 1}])
    with pytest.raises(pydantic.ValidationError):
        f.not_(None)
    with pytest.raises(pydantic.ValidationError):
        order.asc("x", nulls="middle")


@pytest.mark.parametrize(("builder", "condition"), [(f.and_, FilterCondition.AND), (f.or_, FilterCondition.OR)])
def test_and_or_drop_absent_inputs_and_keep_order(builder, condition):
    a, b = f.eq("a", 1), f.exists("b")
    empty_tree, none_valued = QueryFilter(filters=[]), f.eq("c", None)
    assert builder() == QueryFilter(filters=[], condition=condition)
    assert builder(None, None) == QueryFilter(filters=[], condition=condition)
    single = builder(a)
    assert type(single) is QueryFilter and single.filters == [a] and single.condition is condition
    assert builder(a, None, b).filters == [a, b]
    assert builder(None, b).filters == [b]
    # only absence is dropped; duplicates stay and nothing is merged
    assert builder(empty_tree, none_valued, a, a).filters == [empty_tree, none_valued, a, a]
    nested = builder(f.or_(a, b), a)
    assert nested.filters == [QueryFilter(filters=[a, b], condition=FilterCondition.OR), a]


def test_not_wraps_exactly_one_filter_and_filter_none():
    text = f.text_contains("content", "spam")
    assert f.not_(text) == QueryFilter(filters=[text], condition=FilterCondition.NOT)
    either = f.or_(text, f.eq("a", 1))
    assert f.not_(either).filters == [either]
    assert f._filter_none([None, text, None]) == [text]
    assert f._filter_none(()) == []


def test_example_tree():
    tree = f.and_(f.eq("metadata.category", "tech"), f.gte("metadata.price", 10), f.lte("metadata.price", 100))
    assert tree.model_dump(mode="json") == {
        "filters": [
            {"key": "metadata.category", "value": "tech", "operator": "=="},
            {"key": "metadata.price", "value": 10, "operator": ">="},
            {"key": "metadata.price", "value": 100, "operator": "<="},
        ],
        "condition": "and",
    }


def test_order_helpers():
    assert order.asc("created_at") == OrderSpec(field="created_at", direction="asc", nulls=None)
    assert order.desc("score", nulls="last") == OrderSpec(field="score", direction="desc", nulls="last")
    assert order.asc("a", "first").nulls == "first"


FILTERS_EXPORTS = [
    "ARRAY_FILTER_OPERATORS", "COMPARISON_FILTER_OPERATORS", "FilterCondition", "FilterOperator", "FilterClause",
    "OrderSpec", "QueryFeatureSupport", "QueryFilter", "QueryOptionFeature", "QueryOptions", "all_", "and_", "any_",
    "array_contains", "eq", "exists", "fuzzy", "gt", "gte", "in_", "lt", "lte", "ne", "nin", "not_", "or_", "order",
    "text_contains",
]  # fmt: skip
CORE_FILTER_EXPORTS = [
    "FilterCondition", "FilterOperator", "FilterClause", "QueryFilter", "QueryOptions", "all_", "and_", "any_",
    "array_contains", "eq", "gt", "gte", "in_", "lt", "lte", "ne", "nin", "not_", "or_", "text_contains",
]  # fmt: skip


def test_export_lists():
    assert filters_package.__all__ == FILTERS_EXPORTS
    assert filters_package.order is order and filters_package.filter is f
    assert filters_package.FilterClause is FilterClause and filters_package.fuzzy is f.fuzzy
    for hidden in ("asc", "desc", "filter", "FilterInput", "_filter_none"):
        assert hidden not in filters_package.__all__
    # the capability names join the core list when their packages exist
    assert [n for n in vorn_datastore.core.__all__ if not n.startswith("Base")] == CORE_FILTER_EXPORTS
    for name in vorn_datastore.core.__all__:
        assert getattr(vorn_datastore.core, name) is getattr(filters_package, name, None) or name.startswith("Base")
    assert not hasattr(vorn_datastore.core, "exists") and not hasattr(vorn_datastore.core, "OrderSpec")


def test_module_docstrings_and_names():
    assert filters_package.__doc__ == "Metadata filter system for data stores and caches."
    assert f.__doc__ == "Metadata filter builder convenience functions."
    assert order.__doc__ == "Helper functions for constructing OrderSpec instances."
    assert vorn_datastore.core.__doc__ == "Core abstractions and utilities for VORN Datastore."
    assert FilterClause.__module__ == "vorn_datastore.core.filters.schema"
    assert f.FilterInput == FilterClause | QueryFilter
