"""C++ coroutines (pyrt::Task) behave as Python coroutines under asyncio."""

import asyncio
import collections.abc
import contextvars
import gc
import inspect
import os
import sys
import threading
import warnings
import weakref

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

from _vorn_native import _selftest_task as st

request_id = contextvars.ContextVar("request_id", default=None)


async def leaf(value=1):
    await asyncio.sleep(0)
    return value


async def immediate(value=1):
    return value


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


class Suspend:
    """Awaitable that yields `times` values and records what reaches it."""

    def __init__(self, times=1, result="done", recover=False):
        self.times, self.result, self.recover = times, result, recover
        self.events = []

    def __await__(self):
        try:
            for i in range(self.times):
                sent = yield f"y{i}"
                self.events.append(("sent", sent))
            return self.result
        except GeneratorExit:
            self.events.append("closed")
            raise
        except BaseException as exc:
            self.events.append(("thrown", type(exc).__name__))
            if self.recover:
                return "recovered"
            raise


# --- asyncio accepts it ----------------------------------------------------


def test_asyncio_run_and_type_checks():
    coro = st.echo(leaf(5))
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    assert asyncio.run(coro) == 5


async def test_create_task_gather_and_nesting():
    task = asyncio.create_task(st.echo(leaf("t")))
    assert await task == "t"
    results = await asyncio.gather(*(st.echo(leaf(i)) for i in range(300)))
    assert results == list(range(300))
    # C++ Tasks awaited directly from C++, each awaiting Python
    assert await st.nested(leaf(1), leaf(2)) == 4
    assert await st.nested_error(fail(KeyError("k"))) == ("caught", "KeyError")
    # Python awaiting a C++ coroutine awaiting a C++ coroutine object
    assert await st.echo(st.echo(st.echo(immediate(7)))) == 7


@pytest.mark.parametrize(
    ("kind", "expected"),
    [("int", 42), ("str", "text"), ("tuple", (1, 2)), ("none", None), ("null", None)],
)
async def test_co_return_values(kind, expected):
    assert await st.returns(kind) == expected


async def test_await_of_futures_tasks_and_dunder_await():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_soon(fut.set_result, "fut")
    assert await st.echo(fut) == "fut"
    assert await st.echo(asyncio.ensure_future(leaf("task"))) == "task"
    assert await st.echo(Suspend(times=0, result="plain")) == "plain"
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await st.echo(42)


async def test_coroutine_method_made_by_class_builder():
    async def source(key):
        await asyncio.sleep(0)
        return key.upper()

    fetcher = st.Fetcher(source)
    assert await fetcher.fetch("k") == "K"
    assert fetcher.identity(3) == 3


async def test_async_iterator_and_context_manager_written_in_cpp():
    assert [n async for n in st.Countdown(3)] == [3, 2, 1]
    async with st.Countdown(0) as cm:
        assert cm.entered
    assert cm.exited is None
    async with st.Countdown(0) as cm:
        raise KeyError("swallowed by __aexit__")
    assert cm.exited is KeyError
    with pytest.raises(ValueError):
        async with st.Countdown(0):
            raise ValueError("not swallowed")


# --- cancellation ----------------------------------------------------------


async def test_wait_for_timeout_cancels_inner_await_and_cpp_sees_it():
    inner_events = []

    async def sleeper():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            inner_events.append("inner cancelled")
            raise

    log = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(st.guarded(sleeper(), log), 0.01)
    assert inner_events == ["inner cancelled"]
    assert log == ["cancelled", "guard"]
    # through a C++ Task awaited directly by another
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(st.nested(sleeper(), Suspend()), 0.01)
    assert inner_events == ["inner cancelled"] * 2


async def test_task_cancel_propagates_as_cancelled_error():
    log = []
    task = asyncio.create_task(st.guarded(asyncio.sleep(10), log))
    await asyncio.sleep(0)
    task.cancel("stop")
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["cancelled", "guard"]


async def test_cancellation_swallowed_in_cpp_finishes_the_task():
    task = asyncio.create_task(st.swallow(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "recovered"


# --- exceptions --------------------------------------------------------------


@pytest.mark.parametrize(
    ("kind", "exc_type", "message"),
    [
        ("value_error", ValueError, "bad value"),
        ("key_error", KeyError, "'bad value'"),
        ("runtime_error", RuntimeError, "bad value"),
        ("invalid_argument", ValueError, "bad value"),
        ("stop_iteration", RuntimeError, "coroutine raised StopIteration"),
    ],
)
async def test_cpp_exception_reaches_python_with_type_and_message(kind, exc_type, message):
    with pytest.raises(exc_type) as info:
        await st.raise_native(leaf(), kind, "bad value")
    assert str(info.value) == message
    assert type(info.value) is exc_type


async def test_python_error_caught_in_cpp():
    assert await st.catch_error(fail(KeyError("nope"))) == ("caught", "KeyError", "'nope'")
    assert await st.catch_error(leaf("fine")) == ("ok", "fine")


async def test_raise_from_sets_cause_context_and_traceback():
    with pytest.raises(ValueError, match="^wrapped$") as info:
        await st.chain_error(fail(KeyError("k")), ValueError, "wrapped")
    exc = info.value
    assert isinstance(exc.__cause__, KeyError)
    assert exc.__context__ is exc.__cause__
    assert exc.__suppress_context__
    frames = [f.name for f in __import__("traceback").extract_tb(exc.__cause__.__traceback__)]
    assert "fail" in frames


async def test_raise_inside_catch_sets_context_only():
    with pytest.raises(LookupError, match="^lookup$") as info:
        await st.context_error(fail(KeyError("k")), LookupError, "lookup")
    assert info.value.__cause__ is None
    assert isinstance(info.value.__context__, KeyError)
    assert not info.value.__suppress_context__


async def test_raise_from_none_suppresses_context():
    with pytest.raises(LookupError) as info:
        await st.raise_native(leaf(), "from_none", "hidden")
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__


# --- contextvars and tracing -------------------------------------------------


async def test_contextvars_and_current_span_visible_to_python_code():
    tracer = TracerProvider().get_tracer("test")

    async def probe():
        await asyncio.sleep(0)
        return request_id.get(), trace.get_current_span()

    def probe_sync():
        return request_id.get(), trace.get_current_span()

    async def run():
        request_id.set("req-1")
        with tracer.start_as_current_span("outer") as span:
            awaited = await st.echo(probe())
            called = await st.call(probe_sync)
            threaded = await st.thread(probe_sync)
        return span, awaited, called, threaded

    span, awaited, called, threaded = await asyncio.create_task(run())
    for seen in (awaited, called, threaded):
        assert seen == ("req-1", span)
    assert request_id.get() is None


# --- worker threads ----------------------------------------------------------


async def test_to_thread_runs_off_the_loop_thread():
    loop_thread = threading.get_ident()
    assert await st.thread(lambda a, b: (a + b, threading.get_ident()), 2, 3) != (5, loop_thread)
    value, tid = await st.thread(lambda a, b: (a + b, threading.get_ident()), 2, 3)
    assert value == 5 and tid != loop_thread

    def boom():
        raise ValueError("in thread")

    with pytest.raises(ValueError, match="in thread"):
        await st.thread(boom)


async def test_run_native_runs_off_the_loop_without_the_gil():
    tid, gil_held, doubled = await st.native(21)
    assert doubled == 42
    assert tid != threading.get_native_id()
    assert gil_held is False
    assert await st.native_concat("ab" * 20, "cd") == "ab" * 20 + "cd"
    results = await asyncio.gather(*(st.native(i, 0.01) for i in range(8)))
    assert [r[2] for r in results] == [2 * i for i in range(8)]


async def test_run_native_errors_reach_the_coroutine():
    assert await st.native_error("boom", True) == "caught: boom"
    with pytest.raises(IndexError, match="boom"):  # std::out_of_range, mapped by pybind11
        await st.native_error("boom", False)


async def test_run_native_cancelled_while_work_runs():
    log = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(st.native_cancel(0.2, log), 0.01)
    assert log == ["guard"]
    await asyncio.sleep(0.3)  # the abandoned work finishes without touching the frame


async def test_a_wake_resumes_on_the_loop_and_leaves_it_free_meanwhile():
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.001)
            ticks += 1

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    try:
        resumed_on = await st.wake_after(0.05)
    finally:
        tick.cancel()
    assert resumed_on == threading.get_native_id()
    assert ticks >= 10  # the loop ran while the work did
    assert st.kept_alive() == 0


async def test_a_wake_cancelled_keeps_what_the_work_uses_until_it_signals():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(st.wake_after(0.1), 0.01)
    assert st.kept_alive() == 1  # the work still runs
    await asyncio.sleep(0.2)
    assert st.kept_alive() == 0


def test_a_wake_whose_loop_is_closed_first_waits_for_its_work():
    loop = asyncio.new_event_loop()
    task = loop.create_task(st.wake_after(0.05))
    loop.run_until_complete(asyncio.sleep(0.005))
    task.cancel()
    loop.run_until_complete(asyncio.sleep(0))
    assert st.kept_alive() == 1
    signals = st.signals()
    del task
    loop.close()  # drops the loop's side: it waits for the signal before letting go
    assert st.signals() == signals + 1
    gc.collect()
    assert st.kept_alive() == 0


class NoReaders(asyncio.SelectorEventLoop):
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_a_wake_on_a_loop_that_cannot_watch_descriptors():
    loop = NoReaders()
    try:
        assert loop.run_until_complete(st.wake_after(0.01)) != 0
    finally:
        loop.close()
    assert st.kept_alive() == 0


# --- coroutine protocol --------------------------------------------------------


def test_close_before_start_then_send_raises():
    coro = st.echo(Suspend())
    assert not coro.cr_running and not coro.cr_suspended
    assert coro.close() is None
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_close_while_suspended_closes_inner_and_runs_cleanup():
    log = []
    inner = Suspend(times=2)
    coro = st.guarded(inner, log)
    assert coro.send(None) == "y0"
    assert coro.cr_suspended and not coro.cr_running
    assert coro.cr_await is not None
    assert coro.close() is None
    assert inner.events == ["closed"]
    assert log == ["exit", "guard"]
    assert not coro.cr_suspended and coro.cr_await is None


def test_send_passes_values_and_finishes_with_stop_iteration():
    inner = Suspend(times=2, result="end")
    coro = st.echo(inner)
    with pytest.raises(TypeError, match="non-None value to a just-started"):
        coro.send("x")
    assert coro.send(None) == "y0"
    assert coro.send("a") == "y1"
    with pytest.raises(StopIteration) as info:
        coro.send("b")
    assert info.value.value == "end"
    assert inner.events == [("sent", "a"), ("sent", "b")]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_await_returns_itself_and_next_drives_it():
    coro = st.echo(Suspend(times=1, result=(1, 2)))
    assert coro.__await__() is coro
    assert next(coro) == "y0"
    with pytest.raises(StopIteration) as info:
        next(coro)
    assert info.value.value == (1, 2)  # a tuple result is not unpacked


@pytest.mark.parametrize("form", ["instance", "type", "type_value"])
def test_throw_is_forwarded_to_the_awaited_object(form):
    inner = Suspend(times=1)
    coro = st.catch_error(inner)
    coro.send(None)
    args = {
        "instance": (KeyError("x"),),
        "type": (KeyError,),
        "type_value": (KeyError, "x"),
    }[form]
    with pytest.raises(StopIteration) as info:
        coro.throw(*args)
    assert info.value.value[:2] == ("caught", "KeyError")
    assert inner.events == [("thrown", "KeyError")]


def test_throw_recovered_by_inner_resumes_cpp_with_its_result():
    coro = st.echo(Suspend(times=1, recover=True))
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.throw(ValueError("x"))
    assert info.value.value == "recovered"


def test_throw_before_start_and_after_finish_raises_it():
    coro = st.echo(Suspend())
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    with pytest.raises(KeyError):
        coro.throw(KeyError("late"))
    coro = st.echo(Suspend())
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        coro.throw(42)
    coro.close()


def test_ignoring_generator_exit_is_an_error():
    coro = st.ignore_exit(Suspend(), Suspend())
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    coro.close()  # still suspended on the second await: closes for good now
    assert not coro.cr_suspended


async def test_coroutine_awaited_twice_is_refused():
    inner = st.echo(asyncio.sleep(0.01))
    first = asyncio.create_task(st.echo(inner))
    await asyncio.sleep(0)  # inner is now suspended under `first`
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await inner
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await st.echo(inner)
    await first


def test_reentrant_send_is_refused():
    def reenter():
        return coro.send(None)

    coro = st.call(reenter)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)


def test_names_and_repr():
    coro = st.echo(Suspend())
    assert coro.__name__ == "echo"
    assert coro.__qualname__.endswith("echo")
    assert "native coroutine object" in repr(coro)
    coro.__qualname__ = "Store.get"
    assert "Store.get" in repr(coro)
    with pytest.raises(TypeError):
        coro.__name__ = 3
    coro.close()
    coro = st.lambda_task(Suspend())
    assert coro.__name__ == "<lambda>"
    coro.close()


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="coroutine '.*echo' was never awaited"):
        st.echo(Suspend())
        gc.collect()


class Node:
    """Awaitable whose iterator refers back to the node."""

    def __init__(self):
        self.inner = Suspend()

    def __await__(self):
        return self.inner.__await__()


CYCLES = {
    "parameter": lambda node: st.hold(node.inner, node),  # frame parameter -> node -> coroutine
    "eighth parameter": lambda node: st.hold_eighth(node.inner, *[None] * 6, node),
    "held local": lambda node: st.hold_local(lambda: node),
    "held optional": lambda node: st.hold_local_as(lambda: node, "optional"),
    "held vector": lambda node: st.hold_local_as(lambda: node, "vector"),
    "held outcome": lambda node: st.hold_local_as(lambda: node, "outcome"),
    "nested frame": lambda node: st.hold_nested(node.inner, node),
    "awaited object": lambda node: st.echo(node),  # awaited iterator -> node -> coroutine
}


@pytest.mark.parametrize("through", list(CYCLES))
def test_suspended_coroutine_in_a_cycle_is_collected_and_closed(through):
    node = Node()
    inner = node.inner
    node.coro = CYCLES[through](node)
    node.coro.send(None)
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None
    assert inner.events == ["closed"]  # finalisation closed the suspended coroutine


def test_deep_chains_of_native_coroutines_fail_cleanly():
    coro = Suspend(times=0)
    for _ in range(100_000):
        coro = st.echo(coro)
    with pytest.raises(RecursionError, match="while running a native coroutine"):
        asyncio.run(coro)
    unstarted = None
    for _ in range(100_000):
        unstarted = st.swallow(unstarted)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never awaited, each of them
        del unstarted  # freed without exhausting the C stack


# --- resources -------------------------------------------------------------------


def _rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import resource

    return pages * resource.getpagesize() // 1024


def test_no_leak_over_100k_awaits():
    sentinel = object()

    async def give():
        return sentinel

    async def fails():
        raise KeyError("x")

    async def workload(n):
        await st.drain(give, n)  # n awaits inside one C++ coroutine
        for _ in range(n // 10):  # C++ coroutine objects made and awaited from Python
            await st.echo(give())
        for _ in range(n // 100):  # the error path: Python error caught in C++
            await st.catch_error(fails())
        for _ in range(n // 1000):  # cancellation, native work, threads
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(st.guarded(asyncio.get_running_loop().create_future(), []), 0)
            await st.native(1)
            await st.thread(len, "ab")

    asyncio.run(workload(10_000))  # warm-up
    gc.collect()
    refs, objects, rss = sys.getrefcount(sentinel), len(gc.get_objects()), _rss_kib()
    asyncio.run(workload(100_000))
    gc.collect()
    assert sys.getrefcount(sentinel) == refs
    assert len(gc.get_objects()) <= objects + 50
    if not os.environ.get("VORN_SANITIZED"):  # the sanitizer keeps freed memory in quarantine
        assert _rss_kib() - rss < 4096


@pytest.mark.parametrize("nested", [False, True])
async def test_try_await_returns_the_result_or_the_very_error(nested):
    async def ok():
        return 5

    error = KeyError("k")

    async def fail():
        await asyncio.sleep(0)
        raise error

    assert await st.try_echo(ok(), nested, False) == ("value", 5)
    kind, caught = await st.try_echo(fail(), nested, False)
    assert kind == "error" and caught is error and caught.__traceback__ is not None
    with pytest.raises(KeyError) as info:
        await st.try_echo(fail(), nested, True)
    assert info.value is error
