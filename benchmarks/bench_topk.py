"""Vector top-10 on the in-memory data store, the one operation alone:
100,000 chunks of dimension 384 (the data of bench_in_memory.py), the query
of bench_in_memory.py, against NumPy's floor (`matrix @ q` over the float32
matrix with the norms prepared in advance, then argpartition of the top 10)
on all of its BLAS threads, on the thread count where it runs fastest on
this machine (found first: on many cores all of them are often slower) and
on one, side by side in one run, interleaved rounds, the collector on (as
users run):

- top-10 over every chunk;
- top-10 over the chunks of one category (about 10%, through the store's
  equality index; NumPy over the row numbers of that category, found in
  the timed call).

Answers are checked equal first. Runs in about a minute.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_topk.py [--quick] [--rounds N] [--size N]
"""

import asyncio
import gc
import os
import statistics
import time

import bench_in_memory as shared
import numpy as np
from harness import Bench
from threadpoolctl import threadpool_info, threadpool_limits
from vorn_datastore.core.filters.filter import eq
from vorn_datastore.core.filters import QueryOptions


def fastest_threads(fn, most):
    """The BLAS thread count (of 1, 2, 4, 6, 8, 12, 16 and all) at which fn
    runs fastest, by the median of interleaved rounds."""
    counts = sorted({c for c in (1, 2, 4, 6, 8, 12, 16) if c < most} | {max(most, 1)})
    times = {c: [] for c in counts}
    for _ in range(7):
        for c in counts:
            with threadpool_limits(c):
                fn()
                start = time.perf_counter()
                for _ in range(5):
                    fn()
                times[c].append(time.perf_counter() - start)
    return min(counts, key=lambda c: statistics.median(times[c]))


def main():
    bench = Bench(f"In-memory vector top-10, {shared.SIZE:,} x {shared.DIM}", libraries=["numpy", "threadpoolctl"],
                  rounds=21)
    texts, metas, matrix, cats, _ = shared.make_data()
    vectors = [r.tolist() for r in matrix]
    vorn = shared.build_vorn(texts, metas, vectors, indexed=True)
    del vectors, texts, metas
    gc.collect()
    norms = np.linalg.norm(matrix, axis=1)
    query = np.random.default_rng(11).standard_normal(shared.DIM, dtype=np.float32)
    q = query.tolist()
    top10 = QueryOptions(limit=10)
    c3 = shared.CATEGORIES.index("c3")
    by_cat = eq("metadata.category", "c3")
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete

    def numpy_topk(rows=None):
        return shared.numpy_top10(matrix, norms, query, rows)

    def numpy_filtered():
        return numpy_topk(np.nonzero(cats == c3)[0])

    def ids(chunks):
        return [int(c.id) for c in chunks]

    assert ids(run(vorn.vector.retrieve_by_vector(q, options=top10))) == [int(i) for i in numpy_topk()]
    assert ids(run(vorn.vector.retrieve_by_vector(q, filters=by_cat, options=top10))) == [
        int(i) for i in numpy_filtered()]
    blas = sum(p.get("num_threads", 0) for p in threadpool_info() if p.get("user_api") == "blas")
    bench.note(f"NumPy's BLAS threads (threadpoolctl): {blas}; cores this process may use: "
               f"{len(os.sched_getaffinity(0))}; load average before: {os.getloadavg()[0]:.2f}\n")
    fastest = fastest_threads(numpy_topk, blas)
    best = f"numpy, {fastest} threads"
    bench.note(f"NumPy's fastest thread count here: {fastest}\n")
    limits = {"numpy, 1 thread": lambda: threadpool_limits(1), best: lambda: threadpool_limits(fastest)}
    cases = [
        bench.compare("vector top-10", gc_on=True, around=limits, variants={
            "vorn": lambda: run(vorn.vector.retrieve_by_vector(q, options=top10)),
            "numpy": numpy_topk,
            best: numpy_topk,
            "numpy, 1 thread": numpy_topk}),
        bench.compare("vector top-10, category filter (10%)", gc_on=True, around=limits, variants={
            "vorn": lambda: run(vorn.vector.retrieve_by_vector(q, filters=by_cat, options=top10)),
            "numpy": numpy_filtered,
            best: numpy_filtered,
            "numpy, 1 thread": numpy_filtered}),
    ]
    bench.table(cases, baseline="vorn")
    bench.note(f"load average after: {os.getloadavg()[0]:.2f}\n")
    bench.target("vector top-10 vs NumPy", cases[0].ratio("numpy", "vorn"), at_least=1)
    bench.target("vector top-10 vs NumPy at its fastest thread count", cases[0].ratio(best, "vorn"), at_least=1)
    bench.target("vector top-10 vs NumPy on one thread", cases[0].ratio("numpy, 1 thread", "vorn"), at_least=1)
    bench.target("filtered vector top-10 vs NumPy", cases[1].ratio("numpy", "vorn"), at_least=1)
    loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
