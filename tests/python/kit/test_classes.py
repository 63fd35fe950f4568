"""Classes, enums and records built by the native kit behave as Python's own."""

import abc
import enum
import inspect
import pickle
import typing

import pydantic
import pytest

from _vorn_native import _selftest as st


class Square(st.Shape):
    sides = 4

    def __init__(self, side):
        super().__init__("square")
        self.side = side

    def area(self):
        return self.side**2

    def scaled(self, factor, *, around=None):
        return Square(self.side * factor)


def test_abstract_class_cannot_be_instantiated():
    assert isinstance(st.Shape, abc.ABCMeta)
    assert st.Shape.__bases__ == (abc.ABC,) and Square.__bases__ == (st.Shape,)
    with pytest.raises(TypeError, match="abstract method"):
        st.Shape()


def test_python_subclass_overrides_hook_and_class_attribute():
    sq = Square(3)
    assert sq.describe() == "square with 4 sides, area 9"
    assert sq.upper_name == "SQUARE"
    assert Square.kind() == "Square"
    assert Square.unit() == "cm"


def test_class_identity_and_module():
    assert st.Shape.__module__ == "_vorn_native._selftest"
    assert st.Shape.__qualname__ == "Shape"
    assert st.Shape.__doc__ == "An abstract shape."
    assert st.Shape.area.__isabstractmethod__
    assert st.Shape.__abstractmethods__ == frozenset({"area", "scaled"})


def test_abstract_methods_carry_a_signature_and_refuse_calls():
    assert str(inspect.signature(st.Shape.area)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(st.Shape.scaled)) == "(self, factor, *, around=None)"
    assert st.Shape.scaled.__qualname__ == "Shape.scaled" and st.Shape.scaled.__doc__ == "A copy scaled by factor."
    sq = Square(2)
    assert Square.scaled(sq, 2).side == 4
    with pytest.raises(TypeError, match=r"Shape.scaled is abstract and must be implemented by a subclass"):
        st.Shape.scaled(sq, 2, around=0)
    with pytest.raises(TypeError, match=r"Shape.scaled\(\) missing 1 required positional argument: 'factor'"):
        st.Shape.scaled(sq)


def test_generic_base_is_resolved_like_a_class_statement():
    assert st.Box.__mro__ == (st.Box, typing.Generic, object)
    assert st.Box.__orig_bases__[0].__origin__ is typing.Generic
    assert typing.get_origin(st.Box[int]) is st.Box
    assert st.Box[int](3).item == 3


def test_enums_follow_enum_rules():
    assert issubclass(st.Color, enum.StrEnum)
    assert st.Color.RED == "red" and str(st.Color.RED) == "red"
    assert st.Color("green") is st.Color.GREEN
    with pytest.raises(ValueError):
        st.Color("GREEN")
    assert st.Size.TINY is st.Size.SMALL and st.Size.SMALL == 1
    assert list(st.Size) == [st.Size.SMALL, st.Size.LARGE]
    assert pickle.loads(pickle.dumps(st.Color.RED)) is st.Color.RED


def test_record_is_a_pydantic_model_with_native_validators():
    w = st.Window(tags=[" a ", "b "], limit=3, unknown=1)
    assert isinstance(w, pydantic.BaseModel)
    assert w.tags == ["a", "b"] and w.limit == 3 and not hasattr(w, "unknown")
    assert st.Window.model_validate(w.model_dump()) == w
    assert st.Window.model_fields["limit"].description == "The limit."
    assert w.tag_count() == 2 and "tag_count" not in st.Window.model_fields
    with pytest.raises(pydantic.ValidationError, match="Offset requires limit"):
        st.Window(tags=[], offset=2)
    with pytest.raises(pydantic.ValidationError):
        st.Window(tags=[], limit=-1)
    with pytest.raises(pydantic.ValidationError):
        st.Window()


def test_native_validators_carry_their_signature_and_forward_calls():
    validator = st.Window.__pydantic_decorators__.model_validators["check_offset"].func
    assert str(inspect.signature(validator)) == "(self) -> 'Window'"
    # a field validator's value and result have its field's type
    assert str(inspect.signature(st.Window.strip_tags)) == "(value: list[str]) -> list[str]"
    # the identity of a validator written in the class body; nothing leads
    # to the unnamed (arg0: object, ...) signature of the C++ body
    strip_tags = st.Window.__dict__["strip_tags"].__func__
    for fn, name in ((validator, "check_offset"), (strip_tags, "strip_tags")):
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"Window.{name}", st.Window.__module__)
        assert not hasattr(fn, "__wrapped__") and "arg0" not in (fn.__doc__ or "")
    assert repr(st.Window.strip_tags).startswith("<bound method Window.strip_tags of ")
    assert validator(st.Window(tags=[], limit=1)).limit == 1
    with pytest.raises(ValueError, match="Offset requires limit"):
        validator(st.Window.model_construct(tags=[], offset=1))


def test_record_methods_are_native_functions_with_signatures():
    w = st.Window.of_tags(" a", "b ")
    assert type(w) is st.Window and w.tags == ["a", "b"]
    assert st.Window.clip(5, 3) == 3 and w.clip(value=1, limit=3) == 1
    assert str(inspect.signature(st.Window.tag_count)) == "(self)"
    assert str(inspect.signature(st.Window.of_tags)) == "(*tags)"
    assert str(inspect.signature(st.Window.clip)) == "(value, limit)"
    assert st.Window.of_tags.__qualname__ == "Window.of_tags" and st.Window.of_tags.__doc__ == "A window over the given tags."
    assert pickle.loads(pickle.dumps(st.Window.tag_count)) is st.Window.tag_count
    # pydantic is told to leave native methods alone, in subclasses too
    assert set(st.Window.model_fields) == {"limit", "offset", "tags"}

    class Wider(st.Window):
        width: int = 1

    assert Wider(tags=["x"]).tag_count() == 1 and set(Wider.model_fields) == {"limit", "offset", "tags", "width"}


def test_record_field_serializer_and_private_method():
    bag = st.Bag(items={"b", "a"})
    assert bag.model_dump() == {"items": ["a", "b"]}
    assert bag.model_dump_json() == '{"items":["a","b"]}'
    assert st.Bag.model_validate_json(bag.model_dump_json()) == bag
    assert bag._has("a") and not bag._has("c")
    assert "_has" not in st.Bag.__private_attributes__
    assert hash(bag) == hash(st.Bag(items=["a", "b"]))


@pytest.mark.parametrize(
    "value",
    [None, True, False, 0, -5, 2**63 - 1, 1.5, "", "héllo", [], [1, "a", None], {"a": {"b": [1.0, True]}}],
)
def test_native_value_roundtrip(value):
    out = st.roundtrip(value)
    assert out == value and type(out) is type(value)


def test_native_value_conversion_of_subclasses_and_errors():
    assert st.roundtrip(st.Color.RED) == "red" and type(st.roundtrip(st.Color.RED)) is str
    assert st.roundtrip((1, 2)) == [1, 2]
    with pytest.raises(TypeError, match="Mapping keys must be strings"):
        st.roundtrip({1: "a"})
    with pytest.raises(TypeError, match="Unsupported value of type set"):
        st.roundtrip({1})
    with pytest.raises(ValueError, match="64-bit"):
        st.roundtrip(2**64)


def test_error_table_maps_the_first_matching_class_and_keeps_the_cause():
    def fail(error):
        def call():
            raise error
        return call

    for raised, mapped in [(KeyError("k"), LookupError), (ZeroDivisionError("z"), OverflowError),
                           (FloatingPointError("f"), LookupError)]:
        with pytest.raises(mapped) as info:
            st.mapped(fail(raised))
        assert type(info.value) is mapped and info.value.__cause__ is raised
        assert str(info.value) == str(raised)
    unrelated = ValueError("v")
    with pytest.raises(ValueError) as info:
        st.mapped(fail(unrelated))
    assert info.value is unrelated and info.value.__cause__ is None
    assert st.mapped(lambda: 7) == 7


def test_isinstance_propagates_errors_of_the_check():
    class Refusing(type):
        def __instancecheck__(cls, obj):
            raise RuntimeError("no")

    assert st.isinstance(1, int) and not st.isinstance("1", int)
    with pytest.raises(RuntimeError, match="no"):
        st.isinstance(1, Refusing("R", (), {}))
