"""Key and id helpers: unambiguous default keys, entry ids, the JSON fallback."""

import functools

import pytest
from pydantic import BaseModel

from vorn_datastore.cache.base import BaseCache, MatchingStrategy
from vorn_datastore.cache.utils import generate_cache_id, generate_key_from_func, serialize_pydantic


class Point(BaseModel):
    x: int


@pytest.mark.parametrize(
    ("one", "other"),
    [
        ((("a_b",), {}), (("a", "b"), {})),
        (((1,), {}), (("1",), {})),
        (((1,), {}), ((True,), {})),
        (((1,), {}), (((), {"x": 1}))),
        ((("x:1",), {}), ((), {"x": 1})),
        (((), {"a": 1, "b": 2}), ((), {"b": 2, "a": 1})),
        ((("a", ""), {}), (("a_",), {})),
        (((None,), {}), (("None",), {})),
    ],
    ids=["underscore", "int_vs_str", "int_vs_bool", "positional_vs_named", "text_like_named", "named_order",
         "empty_text", "none_vs_text"],
)
def test_calls_with_different_arguments_never_share_a_key(one, other):
    assert generate_key_from_func("f", *one[0], **one[1]) != generate_key_from_func("f", *other[0], **other[1])


def test_key_shape_is_readable_and_stable():
    assert generate_key_from_func("get_user", 7, region="eu") == "get_user_int:1:7_6:region=str:2:eu"
    assert generate_key_from_func("f") == "f__"
    assert generate_key_from_func("f", Point(x=1)).startswith(f"f_{__name__}.Point:3:x=1")
    assert generate_key_from_func("f", "é") == "f_str:1:é_"
    assert generate_cache_id("get_user_7_") == "cache_get_user_7_" and generate_cache_id("") == "cache_"


def test_serialize_pydantic():
    assert serialize_pydantic(Point(x=3)) == {"x": 3}
    with pytest.raises(TypeError, match=r"^Object of type partial is not JSON serializable$"):
        serialize_pydantic(functools.partial(print))


def test_matching_strategy_and_interface():
    assert [(m.name, m.value) for m in MatchingStrategy] == [("EXACT", "exact"), ("FUZZY", "fuzzy"), ("SEMANTIC", "semantic")]
    assert MatchingStrategy("fuzzy") is MatchingStrategy.FUZZY and str(MatchingStrategy.SEMANTIC) == "semantic"
    assert BaseCache.__abstractmethods__ == frozenset({"cache", "retrieve", "store", "delete", "clear"})


def test_any_text_makes_a_key():
    key = generate_key_from_func("f\udc80", "x\ud800", **{"k\udc80": "\U0001f600"})
    assert key == "f\udc80_str:2:x\ud800_2:k\udc80=str:1:\U0001f600"
    assert generate_cache_id("\udc80") == "cache_\udc80"
