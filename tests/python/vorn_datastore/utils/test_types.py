"""The legacy query records of vorn_datastore.utils.types."""

import pydantic
import pytest

from vorn_datastore.utils.types import QueryFilter, QueryOptions


def offset_message(offset):
    return (
        "Offset requires limit to be specified. Using offset without limit can cause memory issues with large "
        f"datasets. Please provide a limit (e.g., QueryOptions(offset={offset}, limit=10))"
    )


def test_records_are_plain_pydantic_models():
    assert issubclass(QueryFilter, pydantic.BaseModel) and issubclass(QueryOptions, pydantic.BaseModel)
    assert QueryFilter.__module__ == QueryOptions.__module__ == "vorn_datastore.utils.types"
    assert list(QueryOptions.model_fields) == ["columns", "fields", "order_by", "order_desc", "limit", "offset"]
    assert {k: f.description for k, f in QueryOptions.model_fields.items()} == {
        "columns": "The columns to include in the query result.",
        "fields": "The fields to include in the query result.",
        "order_by": "The column to order the query result by.",
        "order_desc": "Whether to order the query result in descending order.",
        "limit": "The maximum number of rows to return.",
        "offset": "The number of rows to skip before returning results.",
    }
    conditions = QueryFilter.model_fields["conditions"]
    assert conditions.is_required() and conditions.description == "The conditions for filtering the query."


def test_query_options_defaults():
    opts = QueryOptions()
    assert opts.model_dump() == {
        "columns": None,
        "fields": None,
        "order_by": None,
        "order_desc": False,
        "limit": None,
        "offset": None,
    }


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"limit": 10}, {"limit": 10, "offset": None}),
        ({"limit": 10, "offset": 5}, {"limit": 10, "offset": 5}),
        ({"limit": 0}, {"limit": 0, "offset": None}),
        ({"limit": 0, "offset": 0}, {"limit": 0, "offset": 0}),
        ({"columns": ["a", "b"], "fields": ("x",)}, {"columns": ["a", "b"], "fields": ("x",)}),
        ({"order_by": "created", "order_desc": True}, {"order_by": "created", "order_desc": True}),
        ({"unknown": 1, "limit": 3}, {"limit": 3}),  # named values matching no field are ignored
    ],
)
def test_query_options_accepted(kwargs, expected):
    opts = QueryOptions(**kwargs)
    for name, value in expected.items():
        assert getattr(opts, name) == value
    assert not hasattr(opts, "unknown")


@pytest.mark.parametrize(("offset", "shown"), [(5, "5"), (0, "0"), (10**20, str(10**20))])
def test_offset_without_limit_fails_with_message(offset, shown):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(offset=offset)
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    assert str(error["ctx"]["error"]) == offset_message(shown)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    ("kwargs", "field"),
    [
        ({"offset": -1}, "offset"),  # the bound, not the offset-without-limit rule
        ({"limit": -1}, "limit"),
        ({"limit": -1, "offset": 2}, "limit"),
        ({"limit": "ten"}, "limit"),
        ({"columns": "abc"}, "columns"),  # a text is not a sequence of texts here
        ({"fields": [1]}, "fields"),
        ({"order_by": 3}, "order_by"),
        ({"order_desc": "maybe"}, "order_desc"),
    ],
)
def test_query_options_field_checks(kwargs, field):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryOptions(**kwargs)
    errors = info.value.errors()
    assert [e["loc"][0] for e in errors] == [field]
    assert all(e["type"] != "value_error" for e in errors)


def test_field_assigned_after_construction_is_not_checked():
    opts = QueryOptions(limit=1)
    opts.offset = 7
    opts.limit = None
    assert opts.offset == 7 and opts.limit is None


@pytest.mark.parametrize(
    "conditions",
    [{}, {"column1": "value1", "column2": "value2"}, {"n": 1, "nested": {"a": [1, None]}}],
)
def test_query_filter_carries_the_map(conditions):
    assert QueryFilter(conditions=conditions).conditions == conditions


@pytest.mark.parametrize("kwargs", [{}, {"conditions": None}, {"conditions": [("a", 1)]}, {"conditions": {1: "a"}}])
def test_query_filter_field_check(kwargs):
    with pytest.raises(pydantic.ValidationError) as info:
        QueryFilter(**kwargs)
    assert info.value.errors()[0]["loc"][0] == "conditions"


def test_records_are_mutable_and_unhashable():
    flt = QueryFilter(conditions={"a": 1})
    flt.conditions = {"b": 2}
    assert flt.conditions == {"b": 2}
    with pytest.raises(TypeError):
        hash(QueryOptions())
    with pytest.raises(TypeError):
        hash(flt)
