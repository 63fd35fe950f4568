"""Runtime kit: C++ coroutines and C++-bodied methods against their Python twins.

Side by side in one run, median of several repeats, time per operation:
- awaits inside a coroutine: a C++ coroutine awaiting Python awaitables n times
  against an `async def` doing the same;
- calling a coroutine from Python (make it, await it) and calling a method made
  by ClassBuilder, against the same in Python.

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
    """Awaitable that suspends once, like a future that is not done yet."""
    yield
    return 1


async def py_drain(fn, n):
    for _ in range(n):
        await fn()
    return n


async def py_echo(awaitable):
    return await awaitable


async def call_loop(make, n):
    for _ in range(n):
        await make(immediate())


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


def method_loop(obj, n):
    f = obj.identity
    for _ in range(n // 10):
        obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1)  # noqa: E702
        obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1); obj.identity(1)  # noqa: E702
    return f


def fresh(fn):
    """A copy of `fn` with its own code object, so that the interpreter's
    per-instruction specialisation is not shared between the two sides."""
    return types.FunctionType(fn.__code__.replace(), fn.__globals__, fn.__name__, fn.__defaults__, fn.__closure__)


def per_op_ns(fn, n, repeats):
    """Median over `repeats` runs of fn(n), in nanoseconds per operation."""
    fn(n // 10)  # warm-up
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(n)
        samples.append((time.perf_counter() - t0) / n * 1e9)
    return statistics.median(samples)


def main():
    quick = "--quick" in sys.argv
    n = 20_000 if quick else 200_000
    repeats = 5 if quick else 9
    cpp_fetcher, py_fetcher = st.Fetcher(source), PyFetcher(source)
    def side(loop, *args):
        loop, run = fresh(loop), fresh(drive)
        if loop is None:
            return None
        return loop, run, args

    rows = [
        ("await (returns at once)", py_drain, (st.drain, immediate), (py_drain, immediate)),
        ("await (suspends once)", py_drain, (st.drain, tick), (py_drain, tick)),
        ("make + await a coroutine", call_loop, (st.echo,), (py_echo,)),
        ("await obj.fetch(key)", fetch_loop, (cpp_fetcher,), (py_fetcher,)),
        ("method call obj.identity(x)", method_loop, (cpp_fetcher,), (py_fetcher,)),
    ]

    def bench(loop, args):
        """fn(n) running `loop` with `args`, with fresh copies of the helpers."""
        run, body = fresh(drive), fresh(loop)
        if loop is py_drain:  # the C++ side calls st.drain itself
            target = args[0] if args[0] is st.drain else body
            return lambda k: run(target(args[1], k))
        if loop is method_loop:
            return lambda k: body(args[0], k)
        return lambda k: run(body(args[0], k))

    rows = [(name, bench(loop, cpp), bench(loop, py)) for name, loop, cpp, py in rows]
    print(f"{'operation':<30} {'C++ (ns)':>10} {'Python (ns)':>12} {'ratio':>7}")
    for name, cpp, py in rows:
        # interleave the two sides so that machine noise hits both alike
        cpp_ns, py_ns = [], []
        for _ in range(repeats):
            cpp_ns.append(per_op_ns(cpp, n, 1))
            py_ns.append(per_op_ns(py, n, 1))
        c, p = statistics.median(cpp_ns), statistics.median(py_ns)
        print(f"{name:<30} {c:>10.1f} {p:>12.1f} {c / p:>7.2f}")


if __name__ == "__main__":
    main()
