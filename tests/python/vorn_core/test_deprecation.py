"""The stand-in `deprecated` class decorator: the class stays itself, each
construction warns, and the constructor keeps its signature."""

import inspect

import pytest

from vorn_core.utils import deprecated


def test_decorated_class_warns_at_each_construction_and_stays_itself():
    class Store:
        def __init__(self, name, size=1):
            self.name, self.size = name, size

    decorated = deprecated(deprecated_in="1.0", removed_in="2.0", current_version="1.0", details="Use New.")(Store)
    assert decorated is Store and "Use New." in Store.__deprecated__
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match=r"^Store is deprecated as of 1\.0 and will be removed in 2\.0\. Use New\.$") as caught:
            made = Store("a", size=3)
        assert caught[0].filename == __file__  # reported at the caller
    assert (made.name, made.size) == ("a", 3)
    assert list(inspect.signature(Store).parameters) == ["name", "size"]


def test_refuses_what_is_not_a_class():
    decorate = deprecated(deprecated_in="1.0", removed_in="2.0")
    with pytest.raises(TypeError, match="decorates a class"):
        decorate(len)
    with pytest.raises(TypeError):
        deprecated("1.0", "2.0")  # keyword-only
