"""Native functions (ClassBuilder methods) call and bind like Python functions."""

import asyncio
import copy
import functools
import inspect
import pickle
import types

import pytest

from _vorn_native import _selftest_task as st

S = st.Signatures


def test_binds_as_method_like_a_function():
    obj = S(5)
    assert obj.value == 5 and S().value == 0
    assert isinstance(obj.named, types.MethodType)
    assert obj.named.__func__ is S.__dict__["named"]
    assert S.named is S.__dict__["named"]  # unbound access gives the function
    assert S.named(obj, 1) == (1, "x", False)


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        ((1,), {}, (1, "x", False)),
        ((1, "y"), {"flag": True}, (1, "y", True)),
        ((), {"a": 2, "b": "z"}, (2, "z", False)),
    ],
)
def test_positional_keyword_and_default_arguments(args, kwargs, expected):
    assert S().named(*args, **kwargs) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda o: o.named(), r"Signatures.named\(\) missing 1 required positional argument: 'a'"),
        (lambda o: o.named(1, "b", True), r"takes from 2 to 3 positional arguments but 4 were given"),
        (lambda o: o.named(1, c=2), r"got an unexpected keyword argument 'c'"),
        (lambda o: o.named(1, a=2), r"got multiple values for argument 'a'"),
        (lambda o: o.named("x"), r"argument 'a' must be int, not str"),
        (lambda o: o.no_none(None), r"argument 'v' must be object, not NoneType"),
        (lambda o: o.plain(a=1, b=2), r"unexpected keyword argument 'a'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(S())


def test_native_errors_propagate():
    with pytest.raises(ValueError, match="native failure"):
        S().fail()


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda o: o.variadic(), ()),
        (lambda o: o.variadic(1, 2), (1, 2)),
        (lambda o: o.gather(1), (1, (), None, {})),
        (lambda o: o.gather(first=1), (1, (), None, {})),
        (lambda o: o.gather(1, 2, 3, key=4, z=5), (1, (2, 3), 4, {"z": 5})),
        (lambda o: o.gather(*range(20), **{f"k{i}": i for i in range(20)}),
         (0, tuple(range(1, 20)), None, {f"k{i}": i for i in range(20)})),
        # a keyword naming a positional-only parameter goes to **kwargs, as in Python
        (lambda o: o.options(1, a=2), (1, {"a": 2})),
        (lambda o: S.collect(), ()),
        (lambda o: o.collect(1, 2), (1, 2)),
    ],
)
def test_variadic_parameters_collect_the_rest(call, expected):
    assert call(S()) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda o: o.gather(), r"Signatures.gather\(\) missing 1 required positional argument: 'first'"),
        (lambda o: o.gather(1, first=2), r"got multiple values for argument 'first'"),
        (lambda o: o.variadic(args=1), r"Signatures.variadic\(\) got an unexpected keyword argument 'args'"),
        (lambda o: o.collect(items=1), r"got an unexpected keyword argument 'items'"),
        (lambda o: o.options(), r"missing 1 required positional argument: 'a'"),
    ],
)
def test_variadic_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(S())


def test_class_and_static_methods():
    made = S.make(3)
    assert type(made) is S and made.value == 3
    assert S.twice(4) == 8 and S().twice(5) == 10

    class Sub(S):
        def named(self, a, b="sub", *, flag=True):
            return ("sub",) + super().named(a, b, flag=flag)

    assert type(Sub.make(1)) is Sub
    assert Sub().named(1) == ("sub", 1, "sub", True)


def test_identity_signature_and_attributes():
    fn = S.named
    assert fn.__name__ == "named"
    assert fn.__qualname__ == "Signatures.named"
    assert fn.__module__ == "_vorn_native._selftest_task"
    assert fn.__doc__ == "Takes a, b and a flag."
    assert repr(fn) == "<native function Signatures.named>"
    assert str(inspect.signature(fn)) == "(self, a, b='x', *, flag=False)"
    assert str(inspect.signature(S().named)) == "(a, b='x', *, flag=False)"
    assert str(inspect.signature(S.plain)) == "(self, arg1, arg2, /)"
    assert str(inspect.signature(S.fail)) == "(self)"  # a lone self is named, as in a def
    assert str(inspect.signature(S.variadic)) == "(self, *args)"
    assert str(inspect.signature(S.gather)) == "(self, first, *args, key=None, **kwargs)"
    assert str(inspect.signature(S.options)) == "(self, a, /, **kwargs)"
    assert str(inspect.signature(S.collect)) == "(*items)"
    assert S.gather.__doc__ == "Takes first, *args, key and **kwargs."

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__qualname__ == "Signatures.named" and wrapper.__wrapped__ is fn
    fn.marker = 1  # functions take attributes
    assert S.named.marker == 1
    del fn.marker
    # pickled and copied by reference, as Python functions are
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.deepcopy(fn) is fn
    obj = S(7)
    bound = pickle.loads(pickle.dumps(obj.named))
    assert bound.__func__ is fn


def test_overloads_are_typed_forms_that_leave_calls_alone():
    assert str(inspect.signature(S.same)) == "(self, v: 'int | str') -> 'int | str'"
    assert [str(form) for form in S.same.__overloads__] == ["(self, v: 'int') -> 'int'", "(self, v: 'str') -> 'str'"]
    assert S().same(1) == 1 and S().same(v="a") == "a" and S().same([]) == []
    assert S.named.__overloads__ == ()



async def test_coroutine_method_is_recognised_and_named():
    obj = S()

    async def source(key):
        await asyncio.sleep(0)
        return key * 2

    obj.source = source
    assert asyncio.iscoroutinefunction(obj.fetch)
    assert not asyncio.iscoroutinefunction(obj.named)
    coro = obj.fetch(3)
    assert coro.__qualname__ == "Signatures.fetch"
    assert await coro == 6
