"""QueryFeatureSupport: coercion, immutability, serialisation and the refusal messages."""

import enum

import pydantic
import pytest

from vorn_datastore.core.filters import filter as f
from vorn_datastore.core.filters.schema import (
    FilterClause,
    FilterOperator,
    QueryFeatureSupport,
    QueryFilter,
    QueryOptionFeature,
    QueryOptions,
)

ALL_OPERATORS = "!=, <, <=, ==, >, >=, all, any, array_contains, exists, fuzzy, in, nin, text_contains"
ALL_OPTIONS = "include_fields, limit, offset, order, order_by, order_desc, search_fields"


def support(operators=(), options=()):
    return QueryFeatureSupport(filter_operators=list(operators), query_options=list(options))


def operator_refusal(op, operation, supported):
    return f"Unsupported filter operator '{op}' for {operation}. Operators: {supported}."


def option_refusal(option, operation, supported):
    return f"Unsupported query option '{option}' for {operation}. Options: {supported}."


def test_option_features_are_text_members_named_after_the_fields():
    assert [(m.name, m.value) for m in QueryOptionFeature] == [
        ("INCLUDE_FIELDS", "include_fields"), ("SEARCH_FIELDS", "search_fields"), ("ORDER_BY", "order_by"),
        ("ORDER_DESC", "order_desc"), ("ORDER", "order"), ("LIMIT", "limit"), ("OFFSET", "offset"),
    ]  # fmt: skip
    assert issubclass(QueryOptionFeature, enum.StrEnum)
    assert {m.value for m in QueryOptionFeature} == set(QueryOptions.model_fields)
    assert hash(QueryOptionFeature.LIMIT) == hash("limit") and str(QueryOptionFeature.LIMIT) == "limit"


@pytest.mark.parametrize(
    ("kwargs", "operators", "options"),
    [
        ({}, frozenset(), frozenset()),
        ({"filter_operators": ["==", "in", "=="]}, {FilterOperator.EQ, FilterOperator.IN}, frozenset()),
        ({"filter_operators": {FilterOperator.EQ, "=="}}, {FilterOperator.EQ}, frozenset()),
        ({"filter_operators": ("exists",)}, {FilterOperator.EXISTS}, frozenset()),
        ({"filter_operators": frozenset()}, frozenset(), frozenset()),
        ({"query_options": ["limit", QueryOptionFeature.OFFSET]}, frozenset(),
         {QueryOptionFeature.LIMIT, QueryOptionFeature.OFFSET}),
    ],
)
def test_coercion(kwargs, operators, options):
    record = QueryFeatureSupport(**kwargs)
    assert record.filter_operators == operators and record.query_options == options
    assert type(record.filter_operators) is frozenset and type(record.query_options) is frozenset
    assert all(type(m) is FilterOperator for m in record.filter_operators)
    assert all(type(m) is QueryOptionFeature for m in record.query_options)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"filter_operators": "=="}, "Expected an iterable for filter_operators, got str."),
        ({"filter_operators": {"==": 1}}, "Expected an iterable for filter_operators, got dict."),
        ({"filter_operators": None}, "Expected an iterable for filter_operators, got NoneType."),
        ({"query_options": "limit"}, "Expected an iterable for query_options, got str."),
        ({"query_options": 3}, "Expected an iterable for query_options, got int."),
        ({"filter_operators": ["EQ"]}, "'EQ' is not a valid FilterOperator"),
        ({"filter_operators": [1]}, "1 is not a valid FilterOperator"),
        ({"query_options": ["LIMIT"]}, "'LIMIT' is not a valid QueryOptionFeature"),
    ],
)
def test_coercion_refusals(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryFeatureSupport(**kwargs)
    assert isinstance(info.value, ValueError)
    (error,) = info.value.errors()
    assert error["loc"] == (next(iter(kwargs)),)
    assert message in error["msg"]


def test_frozen_hashable_and_serialised_sorted():
    record = support(["in", "==", ">"], ["offset", "limit", "order"])
    with pytest.raises(pydantic.ValidationError):
        record.query_options = frozenset()
    assert record == support(["==", ">", "in"], ["limit", "order", "offset"])
    assert hash(record) == hash(support([">", "in", "=="], ["order", "offset", "limit"]))
    assert len({record, support(["==", ">", "in"], ["limit", "order", "offset"]), support()}) == 2
    dumped = record.model_dump()
    assert dumped == {"filter_operators": ["==", ">", "in"], "query_options": ["limit", "offset", "order"]}
    assert all(type(v) is str for v in dumped["filter_operators"])
    assert record.model_dump_json() == '{"filter_operators":["==",">","in"],"query_options":["limit","offset","order"]}'
    assert QueryFeatureSupport.model_validate(dumped) == record
    assert QueryFeatureSupport.model_validate_json(record.model_dump_json()) == record
    everything = support(list(FilterOperator), list(QueryOptionFeature))
    assert ", ".join(everything.model_dump()["filter_operators"]) == ALL_OPERATORS
    assert ", ".join(everything.model_dump()["query_options"]) == ALL_OPTIONS


def test_empty_record_refuses_everything_that_is_set():
    empty = QueryFeatureSupport()
    with pytest.raises(ValueError) as info:
        empty.validate_filters(FilterClause(key="k", value=1, operator="=="))
    assert str(info.value) == "Unsupported filter operator '==' for query. Operators: none."
    with pytest.raises(ValueError) as info:
        empty.validate_options(QueryOptions(limit=5))
    assert str(info.value) == "Unsupported query option 'limit' for query. Options: none."
    # nothing set, nothing refused
    empty.validate_query_inputs(QueryFilter(filters=[]), QueryOptions())
    empty.validate_query_inputs()


NESTED = f.and_(f.eq("a", 1), f.or_(f.in_("b", ["x"]), f.fuzzy("c", "txt")))


@pytest.mark.parametrize(
    ("operators", "filters", "operation", "refused"),
    [
        (["==", "in"], NESTED, "query", "fuzzy"),
        (["==", "in"], f.and_(f.eq("a", 1), f.or_(f.in_("b", ["x"]))), "query", None),
        # depth first, left to right: the first unsupported operator met is reported
        (["in"], NESTED, "delete", "=="),
        (["==", "fuzzy"], NESTED, "update", "in"),
        (["=="], f.not_(f.not_(f.not_(f.exists("k")))), "retrieve", "exists"),
        # conditions, keys and values are not checked; an empty tree passes
        ([], QueryFilter(filters=[], condition="not"), "query", None),
        (["=="], FilterClause(key="", value=None, operator="=="), "query", None),
        (["exists"], f.gt("k", 1), "retrieve", ">"),
    ],
)
def test_validate_filters(operators, filters, operation, refused):
    record = support(operators)
    if refused is None:
        assert record.validate_filters(filters, operation) is None
        return
    listed = ", ".join(sorted(operators)) or "none"
    with pytest.raises(ValueError) as info:
        record.validate_filters(filters, operation=operation)
    assert type(info.value) is ValueError
    assert str(info.value) == operator_refusal(refused, operation, listed)


def test_check_operator_and_absent_inputs():
    record = support(["=="])
    record._check_operator(FilterOperator.EQ, "x")
    with pytest.raises(ValueError, match=r"^Unsupported filter operator 'nin' for x\. Operators: ==\.$"):
        record._check_operator(FilterOperator.NIN, "x")
    record.validate_filters(None)
    record.validate_options(None, "delete")
    with pytest.raises(TypeError, match="got dict"):
        record.validate_filters({"key": "a"})


@pytest.mark.parametrize(
    ("options", "supported", "operation", "refused"),
    [
        ({"limit": 10, "offset": 20}, ["limit", "offset"], "query", None),
        ({"include_fields": []}, ["limit", "offset"], "retrieve", "include_fields"),
        ({"search_fields": ["content"]}, ["include_fields"], "query", "search_fields"),
        ({"limit": 0}, ["offset"], "query", "limit"),
        ({"limit": 1, "offset": 0}, ["limit"], "query", "offset"),
        # options are checked in field order, whatever else is refused
        ({"include_fields": ["a"], "search_fields": ["b"], "limit": 1, "offset": 1}, [], "query", "include_fields"),
        # legacy ordering needs ORDER_BY (and ORDER_DESC when descending), not ORDER
        ({"order_by": "x", "order_desc": True}, ["order"], "query", "order_by"),
        ({"order_by": "x", "order_desc": True}, ["order_by"], "query", "order_desc"),
        ({"order_by": "x", "order_desc": True}, ["order_by", "order_desc"], "query", None),
        ({"order_by": "x"}, ["order_by"], "query", None),
        ({"order_desc": False}, [], "query", None),
        # order given alone needs ORDER, an empty list included
        ({"order": []}, ["order_by", "limit"], "query", "order"),
        ({"order": [("a", "asc")]}, ["order_by"], "query", "order"),
        ({"order": [("a", "asc")]}, ["order"], "query", None),
        ({"order_desc": True, "order": [("a", "asc")]}, ["order"], "query", "order_desc"),
    ],
)
def test_validate_options(options, supported, operation, refused):
    record = support(options=supported)
    query_options = QueryOptions(**options)
    if refused is None:
        assert record.validate_options(query_options, operation) is None
        return
    listed = ", ".join(sorted(supported)) or "none"
    with pytest.raises(ValueError) as info:
        record.validate_options(query_options, operation)
    assert type(info.value) is ValueError
    assert str(info.value) == option_refusal(refused, operation, listed)


@pytest.mark.parametrize(
    ("options", "refused"),
    [
        # the caller's `order` takes precedence over `order_by`: a back end that
        # declared it cannot honour `order` must refuse it, not sort by order_by
        ({"order": [("a", "asc"), ("b", "desc")], "order_by": "a"}, "order"),
        ({"order": [("b", "asc")], "order_by": "a"}, "order"),
        ({"order": [("a", "desc")], "order_by": "a"}, "order"),
        ({"order": [("a", "asc", "last")], "order_by": "a"}, "order"),
        ({"order": [], "order_by": "a"}, "order"),
        # an `order` that is exactly the key order_by stands for needs no more than ORDER_BY
        ({"order": [("a", "asc")], "order_by": "a"}, None),
        ({"order": [("a", "desc")], "order_by": "a", "order_desc": True}, None),
    ],
)
def test_order_given_beside_order_by_is_checked_against_order(options, refused):
    record = support(options=["order_by", "order_desc"])
    query_options = QueryOptions(**options)
    if refused is None:
        record.validate_options(query_options)
        assert support(options=["order", "order_by", "order_desc"]).validate_options(query_options) is None
        return
    with pytest.raises(ValueError) as info:
        record.validate_options(query_options)
    assert str(info.value) == option_refusal(refused, "query", "order_by, order_desc")
    support(options=["order", "order_by", "order_desc"]).validate_options(query_options)


def test_a_rebuilt_legacy_record_still_needs_only_order_by():
    folded = QueryOptions(order_by="x", order_desc=True)
    rebuilt = QueryOptions.model_validate(folded.model_dump())
    support(options=["order_by", "order_desc"]).validate_options(rebuilt)


def test_options_object_lacking_fields_counts_them_as_not_set():
    class Partial:
        limit = 3

    support(options=["limit"]).validate_options(Partial())
    with pytest.raises(ValueError, match="'limit'"):
        support().validate_options(Partial())


def test_validate_query_inputs_reports_the_operator_before_the_option():
    record = support(["=="], ["limit"])
    with pytest.raises(ValueError) as info:
        record.validate_query_inputs(f.fuzzy("k", "x"), QueryOptions(include_fields=["a"]), "retrieve")
    assert str(info.value) == operator_refusal("fuzzy", "retrieve", "==")
    with pytest.raises(ValueError) as info:
        record.validate_query_inputs(options=QueryOptions(include_fields=["a"]))
    assert str(info.value) == option_refusal("include_fields", "query", "limit")
    record.validate_query_inputs(filters=f.eq("k", 1), options=QueryOptions(limit=2), operation="retrieve")


class Recorded(QueryFeatureSupport):
    """The checks replaced by the base's own, each call recorded."""

    def validate_filters(self, filters, operation="query"):
        calls.append(("filters", operation))
        return super().validate_filters(filters, operation)

    def validate_options(self, options, operation="query"):
        calls.append(("options", operation))
        return super().validate_options(options, operation)

    def _check_operator(self, operator, operation):
        calls.append(("operator", str(operator)))
        return super()._check_operator(operator, operation)


calls = []


@pytest.mark.parametrize("filters, options, message", [
    (f.fuzzy("k", "x"), QueryOptions(limit=1), operator_refusal("fuzzy", "retrieve", "==")),
    (f.and_(f.eq("a", 1), f.or_(f.eq("b", 2), f.text_contains("c", "x"))), None,
     operator_refusal("text_contains", "retrieve", "==")),
    (f.eq("k", 1), QueryOptions(limit=2, offset=1), option_refusal("offset", "retrieve", "limit")),
    (None, QueryOptions(order_by="k", order_desc=True), option_refusal("order_by", "retrieve", "limit")),
    (f.eq("k", 1), QueryOptions(limit=3), None),
])
def test_a_subclass_refuses_what_the_record_refuses_and_its_own_checks_run(filters, options, message):
    for record in (support(["=="], ["limit"]), Recorded(filter_operators=["=="], query_options=["limit"])):
        calls.clear()
        if message is None:
            record.validate_query_inputs(filters, options, "retrieve")
        else:
            with pytest.raises(ValueError) as info:
                record.validate_query_inputs(filters, options, "retrieve")
            assert str(info.value) == message
        if isinstance(record, Recorded):
            assert calls[0] == ("filters", "retrieve")
            assert filters is None or any(kind == "operator" for kind, _ in calls)
        else:
            assert calls == []
