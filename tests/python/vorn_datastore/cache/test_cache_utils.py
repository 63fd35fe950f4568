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


class Tagged(int):
    """An int subclass: its type is part of its token."""


@pytest.mark.parametrize(
    ("args", "kwargs", "key"),
    [
        ((7, -12, 0), {}, "f_int:1:7_int:3:-12_int:1:0_"),
        ((2**63 - 1, -(2**63)), {}, "f_int:19:9223372036854775807_int:20:-9223372036854775808_"),
        ((2**64, -(2**70)), {}, "f_int:20:18446744073709551616_int:23:-1180591620717411303424_"),  # past 64 bits
        ((True, False, None), {}, "f_bool:4:True_bool:5:False_NoneType:4:None_"),
        ((0.1, -2.5e-300, float("inf")), {}, "f_float:3:0.1_float:9:-2.5e-300_float:3:inf_"),
        (("", "a_b", "\u00e9\U0001f600"), {}, "f_str:0:_str:3:a_b_str:2:\u00e9\U0001f600_"),
        ((), {"n": 1, "\u00e9": "x"}, "f__1:n=int:1:1_1:\u00e9=str:1:x"),
        ((Tagged(3),), {}, f"f_{__name__}.Tagged:1:3_"),  # a subclass keeps its own name
        ((1, [1, 2]), {"t": (1,)}, "f_int:1:1_list:6:[1, 2]_1:t=tuple:4:(1,)"),  # containers: written as text
    ],
    ids=["ints", "64-bit-bounds", "big-ints", "bool-none", "floats", "texts", "named", "int-subclass", "containers"],
)
def test_default_keys_of_scalar_and_other_arguments(args, kwargs, key):
    assert generate_key_from_func("f", *args, **kwargs) == key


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
