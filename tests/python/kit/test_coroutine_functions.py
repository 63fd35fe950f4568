"""Native coroutine functions read as coroutine functions to asyncio and inspect
(and so to pydoc and to frameworks that dispatch on them), with their signatures
as they are; native functions that are not coroutines do not."""

import asyncio
import inspect
import pathlib
import pydoc
import re
import sys

import pytest
from _vorn_native import _selftest_task as st
from vorn_core.schema import Chunk

from vorn_datastore.cache.base import BaseCache
from vorn_datastore.data_store.in_memory import InMemoryDataStore, InMemoryVectorCapability
from vorn_datastore.utils.fuzzy import compute_sliding_window_levenshtein_distance
from vorn_inference.em_invoker.em_invoker import BaseEMInvoker

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from fake_invokers import FakeEMInvoker  # noqa: E402


def vector_store():
    return InMemoryDataStore().with_vector(em_invoker=FakeEMInvoker(8))


# (what it is, the object, its signature as inspect gives it)
COROUTINES = [
    ("module function", lambda: st.echo, "(awaitable)"),
    ("method of a kit class", lambda: st.Signatures.fetch, None),
    ("bound method of a kit class", lambda: st.Signatures().fetch, None),
    ("class method", lambda: st.Signatures.make_later, "(value)"),
    ("class method through an instance", lambda: st.Signatures().make_later, "(value)"),
    ("static method", lambda: st.Signatures.twice_later, "(x)"),
    ("capability method", lambda: InMemoryVectorCapability.retrieve, None),
    ("bound capability method", lambda: vector_store().vector.retrieve, None),
    ("bound store method", lambda: vector_store().get_size, None),
    ("abstract coroutine hook", lambda: BaseCache.retrieve, None),
    ("abstract hook of an invoker", lambda: BaseEMInvoker.invoke, None),
]

NOT_COROUTINES = [
    ("module function", lambda: compute_sliding_window_levenshtein_distance),
    ("method", lambda: st.Signatures.named),
    ("bound method", lambda: st.Signatures().named),
    ("store method", lambda: vector_store().with_vector),
]


@pytest.mark.parametrize(("kind", "get", "signature"), COROUTINES, ids=[c[0] for c in COROUTINES])
def test_native_coroutine_functions_read_as_coroutine_functions(kind, get, signature):
    fn = get()
    assert inspect.iscoroutinefunction(fn), kind
    assert asyncio.iscoroutinefunction(fn), kind
    assert not inspect.isgeneratorfunction(fn) and not inspect.isasyncgenfunction(fn)
    assert not inspect.isfunction(fn)  # still what it is, only read as a coroutine function
    if signature is not None:
        assert str(inspect.signature(fn)) == signature


@pytest.mark.parametrize(("kind", "get"), NOT_COROUTINES, ids=[c[0] for c in NOT_COROUTINES])
def test_native_functions_that_return_no_coroutine_do_not(kind, get):
    fn = get()
    assert not inspect.iscoroutinefunction(fn), kind
    assert not asyncio.iscoroutinefunction(fn), kind
    for name in ("__code__", "__defaults__", "__kwdefaults__", "_is_coroutine_marker"):
        assert not hasattr(inspect.unwrap(getattr(fn, "__func__", fn)), name), name


async def test_class_and_static_coroutine_methods_run():
    made = await st.Signatures.make_later(4)
    assert type(made) is st.Signatures and made.value == 4
    assert await st.Signatures().twice_later(21) == 42


def test_signatures_are_the_declared_ones():
    # inspect reads __signature__ before anything that makes an object function-like
    method = st.Signatures.fetch
    assert inspect.signature(method) == method.__signature__
    bound = st.Signatures().fetch
    assert list(inspect.signature(bound).parameters) == list(method.__signature__.parameters)[1:]
    retrieve = InMemoryVectorCapability.retrieve
    assert inspect.signature(retrieve) == retrieve.__signature__
    assert list(inspect.signature(retrieve).parameters)[:2] == ["self", "query"]


def signature_text(text):
    """pydoc's text as older releases print it: 3.13 wraps a long signature over
    several lines and leaves a text annotation unquoted."""
    text = re.sub(r"\n \|", "\n", text)  # a class's members are shown behind " |"
    text = re.sub(r"\(\s+", "(", re.sub(r",\s*\n\s*", ", ", text))
    return re.sub(r"(: )str\b(?!')", r"\1'str'", text)


@pytest.mark.parametrize(
    ("get", "line"),
    [
        (lambda: st.echo, "async echo(awaitable)"),
        (lambda: InMemoryVectorCapability.retrieve, "async retrieve(self, query: 'str'"),
        (lambda: BaseCache.retrieve, "async retrieve("),
    ],
    ids=["function", "method", "hook"],
)
def test_help_shows_async(get, line):
    text = pydoc.render_doc(get(), renderer=pydoc.plaintext)
    assert line in signature_text(text)


def test_help_of_a_class_shows_its_coroutine_methods_as_async():
    text = signature_text(pydoc.render_doc(InMemoryVectorCapability, renderer=pydoc.plaintext))
    assert "async retrieve(self, query: 'str'" in text
    assert "async create(" in text


async def test_a_framework_dispatching_on_inspect_awaits_them():
    from langchain_core.runnables import RunnableLambda

    store = vector_store()
    await store.vector.create([Chunk(id="a", content="alpha"), Chunk(id="b", content="beta")])
    found = await RunnableLambda(store.vector.retrieve).ainvoke("alpha")
    assert isinstance(found, list) and {c.id for c in found} == {"a", "b"}
    assert found[0].id == "a"
