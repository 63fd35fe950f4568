"""Update by filter on the in-memory data store, the one operation alone:
100,000 chunks of dimension 384 (the data of bench_in_memory.py), about 2%
of them updated by one metadata key (category == "c3" and year >= 2020), the
same chunks again at every call, against the loop a LangChain
InMemoryVectorStore user writes for it, side by side in one run, with the
collector on (as users run) and off. Then how many collections each side's
calls started, and the time they took per call (the full collections of a
store this size take a large part of a second each, so a side that starts
them pays for them on average though not in the median).

    PYTHONPATH=src:build/dev python3 benchmarks/bench_in_memory_update.py [--quick] [--rounds N] [--size N]
"""

import asyncio
import gc
import sys
import time

import bench_in_memory as shared
from harness import Bench
from vorn_datastore.core.filters.filter import and_, eq, gte


def main():
    bench = Bench("In-memory update by filter, one key, 100k x 384", libraries=["langchain-core"])
    texts, metas, matrix, _, _ = shared.make_data()
    vectors = [r.tolist() for r in matrix]
    vorn = shared.build_vorn(texts, metas, vectors, indexed=True)
    langchain = shared.build_langchain(texts, metas, vectors)
    del vectors, matrix
    gc.collect()
    flt = and_(eq("metadata.category", "c3"), gte("metadata.year", 2020))
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete
    counter = iter(range(1 << 30))

    def vorn_update():
        run(vorn.fulltext.update({"metadata": {"flag": next(counter)}}, filters=flt))

    def lc_update():
        shared.langchain_update(langchain, next(counter))

    cases = [bench.compare(f"update by filter (~2%, one key), collector {state}", gc_on=state == "on",
                           variants={"vorn": vorn_update, "langchain": lc_update})
             for state in ("on", "off")]
    matched = sum(1 for m in metas if m["category"] == "c3" and m["year"] >= 2020)
    found = run(vorn.fulltext.retrieve(filters=flt))
    assert len(found) == matched and all("flag" in c.metadata for c in found)
    bench.table(cases, baseline="vorn")

    started = {"seconds": 0.0, "count": 0, "at": 0.0}

    def watch(phase, info):
        if phase == "start":
            started["at"] = time.perf_counter()
        else:
            started["seconds"] += time.perf_counter() - started["at"]
            started["count"] += 1

    gc.callbacks.append(watch)
    calls = 5 if bench.quick else 40
    print("| side | collections per call | collection time per call |\n|---|---|---|")
    for name, fn in (("vorn", vorn_update), ("langchain", lc_update)):
        started.update(seconds=0.0, count=0)
        for _ in range(calls):
            fn()
        print(f"| {name} | {started['count'] / calls:.2f} | {started['seconds'] / calls * 1e3:.2f} ms |")
    gc.callbacks.remove(watch)
    bench.target("update by filter vs LangChain", cases[0].ratio("langchain", "vorn"), at_least=2)
    loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
