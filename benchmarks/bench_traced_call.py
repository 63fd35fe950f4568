"""A capability's public `retrieve()` with the OpenTelemetry SDK's tracer
provider installed (no exporter) against the same span opened from Python
around the capability's own hook: `start_as_current_span` with the same name
and attributes (exceptions neither recorded nor made a status, as the
library's spans), the caller's filter clause made a `QueryFilter` (as the
public call does) and the hook `_retrieve` awaited inside it, then the
result count and status Ok set on the span. The store is the in-memory one with
100 chunks; the lookup is one id, 10 at most. Both variants give the same
chunks, checked before timing. One timed call is 100 awaited operations in
one run of the event loop; the "hook alone" row shows what the span adds.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_traced_call.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio

from harness import Bench
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.trace import Status, StatusCode

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.observability.tracing import get_tracer

PER_CALL = 100


def main():
    trace.set_tracer_provider(TracerProvider())
    bench = Bench("A traced capability call against the same span opened from Python",
                  libraries=["opentelemetry-sdk", "opentelemetry-api"])
    loop = asyncio.new_event_loop()
    store = InMemoryDataStore()
    store.with_fulltext()
    capability = store.fulltext
    loop.run_until_complete(capability.create([Chunk(id=f"c{i}", content=f"text {i}", metadata={"i": i})
                                               for i in range(100)]))
    tracer = get_tracer()
    clause = F.eq("id", "c5")
    query_filter = clause.to_query_filter()
    options = QueryOptions(limit=10)
    attributes = {
        "vorn.datastore.backend": type(capability).__name__, "vorn.datastore.capability": "fulltext",
        "vorn.datastore.operation": "retrieve", "vorn.datastore.filter_present": True,
        "vorn.datastore.options_limit": 10,
    }

    async def ours():
        for _ in range(PER_CALL):
            got = await capability.retrieve(clause, options)
        return got

    async def python_span():
        for _ in range(PER_CALL):
            with tracer.start_as_current_span("vorn.datastore.fulltext.retrieve", attributes=attributes,
                                              record_exception=False, set_status_on_exception=False) as span:
                got = await capability._retrieve(clause.to_query_filter(), options)
                span.set_attribute("vorn.datastore.result_count", len(got))
                span.set_status(Status(StatusCode.OK))
        return got

    async def hook_alone():
        for _ in range(PER_CALL):
            got = await capability._retrieve(query_filter, options)
        return got

    def run(make):
        return lambda: loop.run_until_complete(make())

    ours_got, theirs_got = run(ours)(), run(python_span)()
    assert [c.id for c in ours_got] == [c.id for c in theirs_got] == ["c5"]
    case = bench.compare(f"retrieve by id with the SDK tracer, {PER_CALL} calls",
                         {"capability": run(ours), "Python-opened span": run(python_span),
                          "hook alone": run(hook_alone)})
    bench.table(case, baseline="capability")
    bench.target(f"{case.name}: Python span / capability", case.ratio("Python-opened span", "capability"),
                 at_least=1.0)
    loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
