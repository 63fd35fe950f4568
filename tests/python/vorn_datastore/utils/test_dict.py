"""flatten_dict joins key paths of nested dictionaries and keeps every other value whole."""

import collections

import pytest

from vorn_datastore.utils.dict import flatten_dict

NESTED = {"a": {"b": 1, "c": 2}, "d": 3}


@pytest.mark.parametrize(
    ("nested", "kwargs", "expected"),
    [
        (NESTED, {}, {"a.b": 1, "a.c": 2, "d": 3}),
        (NESTED, {"sep": "_"}, {"a_b": 1, "a_c": 2, "d": 3}),
        (NESTED, {"parent_key": "p"}, {"p.a.b": 1, "p.a.c": 2, "p.d": 3}),
        (NESTED, {"sep": ""}, {"ab": 1, "ac": 2, "d": 3}),
        (NESTED, {"parent_key": None}, {"a.b": 1, "a.c": 2, "d": 3}),
        ({"a": {"b": {"c": 1}}}, {}, {"a.b.c": 1}),
        ({"a": {}}, {}, {}),
        ({}, {}, {}),
        ({"a": [{"b": 1}]}, {}, {"a": [{"b": 1}]}),
        ({"a.b": 1, "a": {"b": 2}}, {}, {"a.b": 2}),
        ({"": {"x": 1}}, {}, {"x": 1}),
        # a key is taken unchanged at the top and by its text form below it
        ({1: {2: "v"}, 3: "w"}, {}, {"1.2": "v", 3: "w"}),
        ({"a": collections.OrderedDict(b=1)}, {}, {"a.b": 1}),  # derived dictionaries are descended into
    ],
    ids=[
        "dot", "sep", "parent-key", "empty-sep", "none-parent", "deep", "empty-nested", "empty",
        "list-leaf", "repeated-key", "empty-key", "non-text-keys", "dict-subclass",
    ],
)
def test_flatten_dict(nested, kwargs, expected):
    result = flatten_dict(nested, **kwargs)
    assert result == expected
    assert list(result) == list(expected)  # order of first occurrence


def test_values_pass_through_as_the_same_objects():
    leaf_list, leaf_obj = [{"b": 1}], object()
    nested = {"a": {"list": leaf_list, "obj": leaf_obj, "tuple": (1, {"x": 2})}}
    result = flatten_dict(nested)
    assert result["a.list"] is leaf_list
    assert result["a.obj"] is leaf_obj
    assert result == {"a.list": leaf_list, "a.obj": leaf_obj, "a.tuple": (1, {"x": 2})}
    assert nested == {"a": {"list": [{"b": 1}], "obj": leaf_obj, "tuple": (1, {"x": 2})}}  # input unchanged


def test_mapping_that_is_not_a_dict_is_read_through_items():
    class Mapping(collections.abc.Mapping):
        def __init__(self, data):
            self._data = data

        def __getitem__(self, key):
            return self._data[key]

        def __iter__(self):
            return iter(self._data)

        def __len__(self):
            return len(self._data)

    inner = Mapping({"z": 1})
    # the top level may be any mapping; a nested non-dict mapping is a leaf
    assert flatten_dict(Mapping({"a": {"b": 1}, "m": inner})) == {"a.b": 1, "m": inner}


def test_self_containing_dictionary_raises_recursion_error():
    loop = {}
    loop["again"] = loop
    with pytest.raises(RecursionError):
        flatten_dict(loop)

