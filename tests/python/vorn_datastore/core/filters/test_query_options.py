"""QueryOptions: tuple shorthand, legacy order_by folding, the offset rule and vector-retrieval checks."""

import logging

import pydantic
import pytest

from vorn_datastore.core.filters.schema import OrderSpec, QueryOptions

LOGGER = "vorn_datastore.core.filters.schema"
BOTH_ORDERS = "Both `order` and `order_by`/`order_desc` provided. `order` takes precedence."
TWO = "order tuple elements must be (str, Literal['asc', 'desc']), got ("
THREE = "order tuple elements must be (str, Literal['asc', 'desc'], Literal['first', 'last'] | None), got ("
COUNT = "order tuples must be (field, direction) or (field, direction, nulls), got "


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def messages():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    return messages


def spec(field, direction, nulls=None):
    return OrderSpec(field=field, direction=direction, nulls=nulls)


def test_defaults(warnings):
    options = QueryOptions()
    assert options.model_dump() == {
        "include_fields": None, "search_fields": None, "order_by": None, "order_desc": False,
        "order": None, "limit": None, "offset": None,
    }  # fmt: skip
    assert warnings() == []


def test_order_spec():
    assert spec("created_at", "asc") == OrderSpec(field="created_at", direction="asc")
    assert OrderSpec(field="s", direction="desc", nulls="last", extra=1).model_dump() == {
        "field": "s", "direction": "desc", "nulls": "last"
    }  # fmt: skip
    for bad in ({"direction": "ASC"}, {"nulls": "LAST"}, {"direction": None}, {"field": 1}):
        with pytest.raises(pydantic.ValidationError, match=next(iter(bad))):
            OrderSpec(**{"field": "f", "direction": "asc", **bad})
    assert OrderSpec.model_fields["field"].description == "The field path to sort by."
    assert OrderSpec.model_fields["direction"].description == "The direction to sort in."
    assert OrderSpec.model_fields["nulls"].description == "How to handle null values in the sort order."


def test_order_shorthand_mixes_tuples_mappings_and_records(warnings):
    options = QueryOptions(
        order=[("created_at", "desc"), {"field": "score", "direction": "asc"}, ("age", "asc", "last"),
               spec("id", "asc"), ("x", "desc", None), ("", "asc")]
    )  # fmt: skip
    assert options.order == [
        spec("created_at", "desc"), spec("score", "asc"), spec("age", "asc", "last"), spec("id", "asc"),
        spec("x", "desc"), spec("", "asc"),
    ]  # fmt: skip
    assert warnings() == []


@pytest.mark.parametrize(
    ("order", "message"),
    [
        ([("x",)], COUNT + "1 elements"),
        ([("x", "asc", "last", "extra")], COUNT + "4 elements"),
        ([()], COUNT + "0 elements"),
        ([(5, "asc")], TWO + "int, str)"),
        ([("x", "ASC")], TWO + "str, str)"),
        ([("x", None)], TWO + "str, NoneType)"),
        ([("x", "asc", "middle")], THREE + "str, str, str)"),
        ([("x", "up", None)], THREE + "str, str, NoneType)"),
        ([(1.5, "asc", 3)], THREE + "float, str, int)"),
    ],
)
def test_order_shorthand_messages(order, message):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(order=order)
    (error,) = info.value.errors()
    assert error["loc"] == ("order",)
    assert error["msg"] == "Value error, " + message


@pytest.mark.parametrize(
    "order",
    [("created_at", "desc"), [["created_at", "desc"]], "created_at", [{"field": "x"}], [{"field": "x", "direction": "up"}]],
)
def test_only_tuple_entries_of_a_list_are_shorthand(order):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(order=order)
    assert {e["loc"][0] for e in info.value.errors()} == {"order"}


@pytest.mark.parametrize(
    ("kwargs", "order", "warned"),
    [
        ({"order_by": "created_at"}, [spec("created_at", "asc")], False),
        ({"order_by": "created_at", "order_desc": True}, [spec("created_at", "desc")], False),
        ({"order_by": ""}, [spec("", "asc")], False),
        ({"order_desc": True}, None, False),
        ({"order": []}, [], False),
        ({"order": [], "order_by": "x"}, [], True),
        ({"order": [("a", "asc")], "order_desc": True}, [spec("a", "asc")], True),
        ({"order": [("a", "desc")], "order_by": "b", "order_desc": False}, [spec("a", "desc")], True),
    ],
)
def test_legacy_order_by_folding(warnings, kwargs, order, warned):
    options = QueryOptions(**kwargs)
    assert options.order == order
    assert options.order_by == kwargs.get("order_by")  # order_by and order_desc keep their values
    assert options.order_desc is kwargs.get("order_desc", False)
    assert warnings() == ([BOTH_ORDERS] if warned else [])


def test_rebuilding_a_folded_record_warns_and_keeps_order(warnings):
    folded = QueryOptions(order_by="x", order_desc=True)
    assert warnings() == []
    again = QueryOptions(**folded.model_dump())
    assert warnings() == [BOTH_ORDERS]
    assert again == folded


def test_warning_is_written_before_the_offset_rule_fails(warnings):
    with pytest.raises(pydantic.ValidationError, match="Offset requires limit"):
        QueryOptions(order=[], order_by="x", offset=1)
    assert warnings() == [BOTH_ORDERS]


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"offset": 0}, "Offset requires limit to be specified. Using offset without limit can cause memory issues "
         "with large datasets. Please provide a limit (e.g., QueryOptions(offset=0, limit=10))"),
        ({"offset": 5}, "(e.g., QueryOptions(offset=5, limit=10))"),
        ({"offset": -1}, "offset\n  Input should be greater than or equal to 0"),
        ({"limit": -1}, "limit\n  Input should be greater than or equal to 0"),
        ({"limit": 0}, None),
        ({"limit": 10, "offset": 5}, None),
        ({"limit": 10, "offset": 0}, None),
    ],
)
def test_offset_needs_a_limit(kwargs, error):
    if error is None:
        options = QueryOptions(**kwargs)
        assert (options.limit, options.offset) == (kwargs.get("limit"), kwargs.get("offset"))
        return
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(**kwargs)
    assert isinstance(info.value, ValueError)
    assert error in str(info.value)
    if "Offset requires" in error:
        assert info.value.errors()[0]["msg"].endswith("limit=10))")


def test_type_checks_report_every_failing_field_and_ignore_extras():
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(include_fields="a", search_fields=[1], order_by=3, limit="many", offset=-2)
    assert [e["loc"][0] for e in info.value.errors()] == ["include_fields", "search_fields", "order_by", "limit", "offset"]
    options = QueryOptions(include_fields=("a",), unknown=True)
    assert options.include_fields == ["a"] and not hasattr(options, "unknown")


def test_assignment_after_construction_is_not_checked():
    options = QueryOptions(limit=1)
    options.offset = -5
    assert options.offset == -5


VECTOR = {
    "order": "order/order_by is not supported for vector retrieval. Vector search results are always ranked by "
    "similarity score. Remove order settings from QueryOptions to use vector retrieval.",
    "order_desc": "order_desc is not supported for vector retrieval. Vector search results are always ranked by "
    "similarity score. Remove order_desc from QueryOptions to use vector retrieval.",
    "include_fields": "include_fields is not supported for vector retrieval. Source field projection is not "
    "implemented for vector search. Remove include_fields from QueryOptions to use vector retrieval.",
    "search_fields": "search_fields is not supported for vector retrieval. Vector search uses embeddings rather than "
    "field-targeted text search. Remove search_fields from QueryOptions to use vector retrieval.",
}


@pytest.mark.parametrize(
    ("kwargs", "refused"),
    [
        ({"order_by": "x", "order_desc": True, "include_fields": ["a"]}, "order"),
        ({"order": []}, "order"),
        ({"order_desc": True, "search_fields": ["a"]}, "order_desc"),
        ({"include_fields": [], "search_fields": []}, "include_fields"),
        ({"search_fields": ["content"]}, "search_fields"),
        ({"limit": 10, "offset": 20}, None),
        ({}, None),
    ],
)
def test_validate_for_vector_retrieval(kwargs, refused):
    options = QueryOptions(**kwargs)
    before = options.model_dump()
    if refused is None:
        assert options.validate_for_vector_retrieval() is None
    else:
        with pytest.raises(ValueError) as info:
            options.validate_for_vector_retrieval()
        assert type(info.value) is ValueError and str(info.value) == VECTOR[refused]
    assert options.model_dump() == before


def test_parse_order_tuple_is_a_class_level_function():
    assert QueryOptions._parse_order_tuple(("a", "asc")) == {"field": "a", "direction": "asc"}
    assert QueryOptions._parse_order_tuple(("a", "desc", None)) == {"field": "a", "direction": "desc", "nulls": None}
    with pytest.raises(ValueError, match="got 1 elements"):
        QueryOptions._parse_order_tuple(("a",))
