"""The kit's function-like wrapper behaves as a function for wrapping and binding."""

import functools
import inspect

from _vorn_native import _Function


def target(a, b=2):
    """Target doc."""
    return (a, b)


def test_calls_through_and_binds_as_method():
    fn = _Function(target)
    assert fn(1) == (1, 2)

    class Holder:
        method = fn

    holder = Holder()
    assert holder.method(b=5) == (holder, 5)
    assert Holder.method is fn


def test_takes_identity_and_attributes_like_a_function():
    fn = functools.wraps(target)(_Function(len))
    assert (fn.__name__, fn.__doc__, fn.__wrapped__) == ("target", "Target doc.", target)
    assert str(inspect.signature(fn)) == "(a, b=2)"
    fn.extra = 1
    assert fn.extra == 1
