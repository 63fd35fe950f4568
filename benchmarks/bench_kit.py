"""Runtime kit: C++ coroutines and C++-bodied methods against their Python twins.

Side by side in one run, median of several repeats, time per operation:
- awaits inside a coroutine: a C++ coroutine awaiting Python awaitables n times
  against an `async def` doing the same;
- calling a C++ coroutine function or coroutine method from Python and
  awaiting it, against an `async def` doing the same;
- calling a method made by ClassBuilder against a plain Python method;
- calling a native function taking *args against a Python function doing the same;
- `await cap.retrieve()` and `await cap.create(chunks)` of a capability base on
  a trivial store (hooks that return at once) against the same steps written
  in Python (span, query checks, batch size, batches, encryption gate).

Without a tracer provider (the default here) the native bases make no span;
the two capability rows are then run again with the SDK's provider installed
(no exporter), a recording span on both sides. `--provider` installs it from
the start, for every row.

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

from vorn_core.schema import Chunk
from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability
from vorn_datastore.core.filters.schema import FilterOperator, QueryFeatureSupport, QueryOptionFeature
from vorn_datastore.observability.tracing import (
    SpanCapability,
    SpanOperation,
    datastore_span_attributes,
    datastore_span_name,
    get_tracer,
    set_span_error,
    set_span_success,
)
from vorn_datastore.utils.batching import validate_batch_size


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


class NativeStore(BaseFulltextCapability):
    """A trivial store on the native base."""

    async def _create(self, chunks, **kwargs):
        return None

    async def _retrieve(self, filters=None, options=None, **kwargs):
        return []

    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        return []

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        return None

    async def _delete(self, filters=None, options=None, **kwargs):
        return None

    async def _clear(self, **kwargs):
        return None


class PyBase:
    """The same steps as the native base, written in Python."""

    _observability_capability = SpanCapability.FULLTEXT
    _query_features = QueryFeatureSupport(
        filter_operators=set(FilterOperator), query_options=set(QueryOptionFeature)
    )

    def __init__(self, encryption=None, default_batch_size=None):
        self._encryption = encryption
        self._default_batch_size = default_batch_size

    @property
    def query_features(self):
        return self._query_features

    async def _run_observed_operation(self, span_operation, operation_fn, *, filters=None, options=None,
                                      input_count=None, batch_size=None, extra=None):
        getter = batch_size if callable(batch_size) else None
        capability = self._observability_capability
        attributes = datastore_span_attributes(
            self, capability, span_operation, filters=filters, options=options, input_count=input_count,
            batch_size=None if getter else batch_size, extra=extra,
        )
        with get_tracer().start_as_current_span(
            datastore_span_name(capability, span_operation), attributes=attributes,
            record_exception=False, set_status_on_exception=False,
        ) as span:
            try:
                result = await operation_fn()
            except Exception as error:
                set_span_error(span, error)
                raise
            if getter is not None and getter() is not None:
                span.set_attribute("vorn.datastore.batch_size", getter())
            set_span_success(span, result)
            return result

    def _resolve_batch_size(self, request, operation_default=None):
        if request is not None:
            if isinstance(request, bool) or not isinstance(request, int):
                raise TypeError("batch_size must be an int or None.")
            candidate = request
        else:
            candidate = operation_default if self._default_batch_size is None else self._default_batch_size
        if candidate is not None and candidate <= 0:
            raise ValueError(f"Invalid batch_size={candidate}.")
        return candidate

    def _encrypt_chunks(self, chunks):
        encryption = self._encryption
        if encryption is None or not encryption.is_enabled:
            return chunks
        return encryption.encrypt_chunks(chunks)

    def _decrypt_chunks(self, chunks):
        encryption = self._encryption
        if encryption is None or not encryption.is_enabled:
            return chunks
        return encryption.decrypt_chunks(chunks)

    async def _run_batched(self, items, batch_size, per_batch_fn):
        validate_batch_size(batch_size)
        if batch_size is None:
            await per_batch_fn(items)
            return
        for start in range(0, len(items), batch_size):
            await per_batch_fn(items[start:start + batch_size])

    async def _create_with_encryption(self, chunks, **kwargs):
        await self._create(self._encrypt_chunks(chunks), **kwargs)

    async def create(self, data, batch_size=None, **kwargs):
        chunks = [data] if isinstance(data, Chunk) else list(data)
        if not chunks:
            return

        resolved = [None]

        async def body():
            resolved[0] = self._resolve_batch_size(batch_size)

            async def step(batch):
                await self._create_with_encryption(batch, **kwargs)

            await self._run_batched(chunks, resolved[0], step)

        await self._run_observed_operation(SpanOperation.CREATE, body, input_count=len(chunks),
                                           batch_size=lambda: resolved[0])

    async def retrieve(self, filters=None, options=None, **kwargs):
        async def body():
            self.query_features.validate_query_inputs(filters, options, operation="retrieve")
            return self._decrypt_chunks(await self._retrieve(filters, options, **kwargs))

        return await self._run_observed_operation(SpanOperation.RETRIEVE, body, filters=filters, options=options)


class PyStore(PyBase):
    async def _create(self, chunks, **kwargs):
        return None

    async def _retrieve(self, filters=None, options=None, **kwargs):
        return []


async def retrieve_loop(store, n):
    for _ in range(n):
        await store.retrieve()


async def create_loop(store, chunks, n):
    for _ in range(n):
        await store.create(chunks)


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
    provider = "--provider" in sys.argv
    if provider:
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider

        trace.set_tracer_provider(TracerProvider())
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
    chunks = [Chunk(id=str(i), content="x") for i in range(4)]
    native_store, py_store = NativeStore(), PyStore()
    cpp_retrieve, py_retrieve = fresh(retrieve_loop), fresh(retrieve_loop)
    cpp_create, py_create = fresh(create_loop), fresh(create_loop)
    rows += [
        (
            "await cap.retrieve()",
            driven(lambda k: cpp_retrieve(native_store, k // 10)),
            driven(lambda k: py_retrieve(py_store, k // 10)),
            10,
        ),
        (
            "await cap.create(4 chunks)",
            driven(lambda k: cpp_create(native_store, chunks, k // 10)),
            driven(lambda k: py_create(py_store, chunks, k // 10)),
            10,
        ),
    ]
    print(f"{'operation':<44} {'C++ (ns)':>9} {'Python (ns)':>12} {'C++/Python':>11}")
    measure(rows, n, repeats)
    if not provider:
        # The same two operations with the SDK's provider installed (no
        # exporter): each makes a recording span, the native base through
        # start_span and the context directly, the Python twin through
        # start_as_current_span.
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider

        trace.set_tracer_provider(TracerProvider())
        traced = [(f"{row[0]}, SDK tracer", *row[1:]) for row in rows[-2:]]
        measure(traced, n, repeats)


def measure(rows, n, repeats):
    for name, cpp, py, *scale in rows:
        # rows that run one operation per `scale` units of n report per operation
        count = n // scale[0] if scale else n
        cpp(n // 10), py(n // 10)  # warm-up
        # interleaved, so that machine noise hits both sides alike
        cpp_ns, py_ns = [], []
        for _ in range(repeats):
            cpp_ns.append(per_op_ns(cpp, n) * n / count)
            py_ns.append(per_op_ns(py, n) * n / count)
        c, p = statistics.median(cpp_ns), statistics.median(py_ns)
        print(f"{name:<44} {c:>9.1f} {p:>12.1f} {c / p:>11.2f}")


if __name__ == "__main__":
    main()
