"""Round trips: every record through its mapping and JSON forms, and random filter trees through the native tree."""

import logging

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vorn_datastore.core.filters._native import to_native_dict
from vorn_datastore.core.filters.schema import (
    FilterClause,
    FilterCondition,
    FilterOperator,
    OrderSpec,
    QueryFeatureSupport,
    QueryFilter,
    QueryOptionFeature,
    QueryOptions,
)

MAX_DEPTH = 6
INT64 = st.integers(min_value=-(2**63), max_value=2**63 - 1)
FLOATS = st.floats(allow_nan=False, allow_infinity=False)
VALUES = st.one_of(
    st.none(),
    st.booleans(),
    INT64,
    FLOATS,
    st.text(),
    st.lists(st.text(), max_size=4),
    st.lists(FLOATS, max_size=4),
    st.lists(INT64, max_size=4),
    st.lists(st.booleans(), max_size=4),
    st.lists(st.one_of(INT64, FLOATS), max_size=4),
)


@st.composite
def clauses(draw):
    operator = draw(st.sampled_from(FilterOperator))
    value = None if operator is FilterOperator.EXISTS else draw(VALUES)
    return FilterClause(key=draw(st.text(max_size=12)), value=value, operator=operator)


def trees(depth):
    child = clauses() if depth == 1 else st.one_of(clauses(), trees(depth - 1))
    return st.builds(
        lambda filters, condition: QueryFilter(filters=filters, condition=condition),
        st.lists(child, max_size=3),
        st.sampled_from(FilterCondition),
    )


def strictly_equal(a, b):
    """Equal with the same kind everywhere: 1, 1.0 and True are told apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(strictly_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strictly_equal(x, y) for x, y in zip(a, b))
    return a == b


def expected_native(record):
    """The plain mapping the native tree must carry, written from the record."""
    if isinstance(record, FilterClause):
        return {"key": record.key, "value": record.value, "operator": record.operator.value}
    return {"filters": [expected_native(c) for c in record.filters], "condition": record.condition.value}


@settings(max_examples=200, deadline=None)
@given(trees(MAX_DEPTH))
def test_native_tree_carries_every_clause_operator_value_kind_and_condition(tree):
    assert strictly_equal(to_native_dict(tree), expected_native(tree))
    assert strictly_equal(to_native_dict(tree), tree.model_dump(mode="json"))


@settings(max_examples=100, deadline=None)
@given(clauses())
def test_native_tree_of_a_lone_clause_is_its_and_wrapper(clause):
    assert strictly_equal(to_native_dict(clause), expected_native(clause.to_query_filter()))


@settings(max_examples=100, deadline=None)
@given(trees(MAX_DEPTH))
def test_filter_records_serialise_and_read_back_equal(tree):
    for record in (tree, *[c for c in tree.filters]):
        back = type(record).model_validate(record.model_dump())
        assert back == record and strictly_equal(back.model_dump(), record.model_dump())
        from_json = type(record).model_validate_json(record.model_dump_json())
        assert from_json == record and strictly_equal(from_json.model_dump(mode="json"), record.model_dump(mode="json"))


@pytest.mark.parametrize(
    "record",
    [
        OrderSpec(field="metadata.age", direction="desc", nulls="first"),
        OrderSpec(field="x", direction="asc"),
        QueryOptions(),
        QueryOptions(include_fields=["id"], search_fields=("content",), order=[("a", "asc", "last")], limit=0, offset=0),
        QueryOptions(order_by="x", order_desc=True, limit=5),
        QueryFeatureSupport(),
        QueryFeatureSupport(filter_operators=list(FilterOperator), query_options=list(QueryOptionFeature)),
        QueryFeatureSupport(filter_operators=["in", "==", ">"], query_options=["limit"]),
    ],
)
def test_option_records_serialise_and_read_back_equal(record, caplog):
    caplog.set_level(logging.ERROR)  # a folded order_by warns when read back
    assert type(record).model_validate(record.model_dump()) == record
    assert type(record).model_validate_json(record.model_dump_json()) == record


class TaggedClause(FilterClause):
    pass


def test_native_conversion_edges():
    sub = TaggedClause(key="k", value=[1, 2], operator="any")
    assert to_native_dict(QueryFilter(filters=[sub])) == {
        "filters": [{"key": "k", "value": [1, 2], "operator": "any"}],
        "condition": "and",
    }
    assert to_native_dict(QueryFilter(filters=[], condition="not")) == {"filters": [], "condition": "not"}
    for bad in (None, {"key": "k"}, [FilterClause(key="k", value=1, operator="==")]):
        with pytest.raises(TypeError, match="must be a FilterClause or a QueryFilter"):
            to_native_dict(bad)
    with pytest.raises(ValueError, match="64-bit"):
        to_native_dict(FilterClause(key="k", value=2**64, operator="=="))


def test_a_tree_nested_past_the_recursion_limit_raises_instead_of_crashing():
    tree = QueryFilter(filters=[FilterClause(key="k", value=1, operator="==")])
    for _ in range(20_000):
        tree = QueryFilter(filters=[tree], condition="not")
    with pytest.raises(RecursionError):
        to_native_dict(tree)
    with pytest.raises(RecursionError):
        QueryFeatureSupport().validate_filters(tree)

