"""asyncify and syncify: results, errors, threads, arguments and context."""

import asyncio
import contextvars
import functools
import inspect
import threading

import pytest

from vorn_core import concurrency
from vorn_core.utils import asyncify, syncify
from vorn_core.utils.concurrency import asyncify as asyncify_from_module

request_id = contextvars.ContextVar("request_id", default="unset")


def blocking(a, b=0, *, scale=1):
    """Blocking work."""
    return (a + b) * scale, threading.current_thread() is threading.main_thread(), request_id.get()


async def async_work(a, b=0, *, scale=1):
    """Async work."""
    await asyncio.sleep(0)
    return (a + b) * scale, threading.current_thread() is threading.main_thread(), request_id.get()


def test_same_functions_under_every_path():
    assert asyncify is asyncify_from_module is concurrency.asyncify
    assert syncify is concurrency.syncify


async def test_asyncify_runs_in_worker_thread_with_arguments_and_context():
    request_id.set("r1")
    call = asyncify(blocking)
    awaitable = call(2, b=3, scale=10)
    assert inspect.isawaitable(awaitable)
    assert await awaitable == (50, False, "r1")


async def test_asyncify_raises_the_error_of_the_call():
    def fail():
        raise KeyError("missing")

    with pytest.raises(KeyError, match="missing"):
        await asyncify(fail)()


async def test_asyncify_calls_run_concurrently():
    barrier = threading.Barrier(3, timeout=5)
    wait = asyncify(barrier.wait)
    # Three calls can meet at the barrier only if they run at the same time.
    assert sorted(await asyncio.gather(wait(), wait(), wait())) == [0, 1, 2]


@pytest.mark.parametrize("adapter, func", [(asyncify, blocking), (syncify, async_work)])
def test_result_takes_identity_and_binds_as_method(adapter, func):
    wrapped = adapter(func)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == (func.__name__, func.__doc__, func)
    assert inspect.signature(wrapped) == inspect.signature(func)
    assert functools.wraps(len)(wrapped).__name__ == "len"

    class Holder:
        method = adapter(lambda self, x: x)

    assert isinstance(Holder.__dict__["method"], type(wrapped))


def test_syncify_runs_in_calling_thread_without_loop():
    request_id.set("s1")
    assert syncify(async_work)(1, 2, scale=3) == (9, True, "s1")
    assert not inspect.iscoroutinefunction(syncify(async_work))


async def test_syncify_inside_running_loop_uses_a_worker_thread():
    request_id.set("s2")
    assert syncify(async_work)(1) == (1, False, "s2")


def test_syncify_raises_the_error_of_the_coroutine():
    async def fail():
        raise ValueError("bad")

    with pytest.raises(ValueError, match="bad"):
        syncify(fail)()


def test_syncify_keeps_the_threads_event_loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        syncify(async_work)(1)
        assert asyncio.get_event_loop_policy().get_event_loop() is loop
    finally:
        asyncio.set_event_loop(None)
        loop.close()


@pytest.mark.parametrize("adapter", [asyncify, syncify])
def test_rejects_non_callables(adapter):
    with pytest.raises(TypeError, match="expects a callable"):
        adapter(42)
