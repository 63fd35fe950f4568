"""Runtime kit: C++ coroutines and C++-bodied methods against their Python twins.

Side by side in one run, median of several repeats, time per operation:
- awaits inside a coroutine: a C++ coroutine awaiting Python awaitables n times
  against an `async def` doing the same;
- calling a C++ coroutine function or coroutine method from Python and
  awaiting it, against an `async def` doing the same;
- calling a method made by ClassBuilder against a plain Python method;
- calling a native function taking *args against a Python function doing the same.

Coroutines are driven with send(None) as an event loop drives them, so the
figures hold the cost of the bridge and not of the loop.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_kit.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import time
import types

from _vorn_native import _selftest_task as st


async def immediate():
    return 1


@types.coroutine
def tick():
    """Bare awaitable that suspends once, like a future that is not done yet."""
    yield
    return 1


async def suspends():
    await tick()
    return 1


async def py_drain(fn, n):
    for _ in range(n):
        await fn()
    return n


async def py_echo(awaitable):
    return await awaitable


async def echo_loop(echo, n):
    for _ in range(n):
        await echo(immediate())


class PyFetcher:
    def __init__(self, source):
        self.source = source

    async def fetch(self, key):
        return await self.source(key)

    def identity(self, x):
        return x


async def source(key):
    return key


async def fetch_loop(obj, n):
    for _ in range(n):
        await obj.fetch(1)


def drive(coro):
    """Runs a coroutine to its end the way a task does: send(None) until it returns."""
    send = coro.send
    try:
        while True:
            send(None)
    except StopIteration as stop:
        return stop.value


def collect(*items):
    return items


def variadic_loop(fn, n):
    for _ in range(n // 10):
        fn(1, 2); fn(1, 2); fn(1, 2); fn(1, 2); fn(1, 2)  # noqa: E702
        fn(1, 2); fn(1, 2); fn(1, 2); fn(1, 2); fn(1, 2)  # noqa: E702


def method_loop(obj, n):
    for _ in range(n // 10):
        obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1)  # noqa: E702
        obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1)  # noqa: E702


def fresh(fn):
    """A copy of `fn` with its own code object, so that the interpreter's
    per-instruction specialisation is not shared between the two sides."""
    return types.FunctionType(fn.__code__.replace(), fn.__globals__, fn.__name__, fn.__defaults__, fn.__closure__)


def driven(make):
    """fn(n) driving the coroutine make(n) with its own copy of `drive`."""
    run = fresh(drive)
    return lambda n: run(make(n))


def per_op_ns(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t0) / n * 1e9


def main():
    quick = "--quick" in sys.argv
    n = 20_000 if quick else 200_000
    repeats = 5 if quick else 9
    cpp_fetcher, py_fetcher = st.Fetcher(source), PyFetcher(source)
    rows = []
    for name, awaited in [
        ("await coroutine (returns at once)", immediate),
        ("await coroutine (suspends once)", suspends),
        ("await bare awaitable (suspends)", tick),
    ]:
        py_loop = fresh(py_drain)
        rows.append(
            (
                name,
                driven(lambda k, a=awaited: st.drain(a, k)),
                driven(lambda k, a=awaited, loop=py_loop: loop(a, k)),
            )
        )
    cpp_echo, py_echo_loop = fresh(echo_loop), fresh(echo_loop)
    cpp_fetch, py_fetch = fresh(fetch_loop), fresh(fetch_loop)
    cpp_methods, py_methods = fresh(method_loop), fresh(method_loop)
    cpp_variadic, py_variadic = fresh(variadic_loop), fresh(variadic_loop)
    rows += [
        (
            "call + await coroutine function",
            driven(lambda k: cpp_echo(st.echo, k)),
            driven(lambda k: py_echo_loop(py_echo, k)),
        ),
        (
            "call + await coroutine method",
            driven(lambda k: cpp_fetch(cpp_fetcher, k)),
            driven(lambda k: py_fetch(py_fetcher, k)),
        ),
        ("method call", lambda k: cpp_methods(cpp_fetcher, k), lambda k: py_methods(py_fetcher, k)),
        (
            "function call with *args",
            lambda k: cpp_variadic(st.Signatures.collect, k),
            lambda k: py_variadic(collect, k),
        ),
    ]
    print(f"{'operation':<34} {'C++ (ns)':>9} {'Python (ns)':>12} {'C++/Python':>11}")
    for name, cpp, py in rows:
        cpp(n // 10), py(n // 10)  # warm-up
        # interleaved, so that machine noise hits both sides alike
        cpp_ns, py_ns = [], []
        for _ in range(repeats):
            cpp_ns.append(per_op_ns(cpp, n))
            py_ns.append(per_op_ns(py, n))
        c, p = statistics.median(cpp_ns), statistics.median(py_ns)
        print(f"{name:<34} {c:>9.1f} {p:>12.1f} {c / p:>11.2f}")


if __name__ == "__main__":
    main()
