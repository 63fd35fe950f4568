"""Cosine similarity of one query against stored vectors.

`vorn_core.utils.similarity.cosine` against what a user would write instead:
NumPy on the `ndarray` a NumPy user already holds (float64 and float32), and
NumPy on Python lists (converting them, as a caller holding lists must);
plain Python for scale. Then throughput of four threads calling `cosine`
together against one thread, on calls large enough to gain from it (3x the
goal) and on small ones, around the size from which the GIL is released,
where four threads must not lose (1x).

Run (OpenBLAS's core-type override slows a current NumPy; unset it for this
command alone):

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=src:build/dev python3 benchmarks/bench_cosine.py
"""

from __future__ import annotations

import contextlib
import hashlib
import math
import os
import random
import threading

import numpy as np
from harness import Bench

from vorn_core.utils.similarity import cosine


def numpy_cosine(q: np.ndarray, m: np.ndarray) -> np.ndarray:
    """What a NumPy user writes: one query row against the rows of `m`."""
    q = q.reshape(-1)
    norms = np.linalg.norm(m, axis=1) * np.linalg.norm(q)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(norms == 0, 0.0, (m @ q) / norms)


def numpy_on_lists(query, vectors):
    return numpy_cosine(np.asarray(query, dtype=float), np.asarray(vectors, dtype=float)).tolist()


def python_cosine(query, vectors):
    q = query[0]
    qn = math.sqrt(sum(x * x for x in q))
    out = []
    for v in vectors:
        vn = math.sqrt(sum(x * x for x in v))
        out.append(0.0 if qn == 0 or vn == 0 else sum(a * b for a, b in zip(q, v)) / (qn * vn))
    return out


def blas_note() -> str:
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS: threadpoolctl not installed"
    infos = [f"{i.get('internal_api')} {i.get('version')} {i.get('architecture')} x{i.get('num_threads')}"
             for i in threadpool_info()]
    return "BLAS: " + ("; ".join(infos) or "none found") + (
        f"; OPENBLAS_CORETYPE={os.environ['OPENBLAS_CORETYPE']}" if "OPENBLAS_CORETYPE" in os.environ else "")


class Threads:
    """`workers` threads that each run `fn` `calls` times per batch, started together."""

    def __init__(self, fn, workers: int, calls: int):
        self.fn, self.workers, self.calls = fn, workers, calls

    def __call__(self):
        barrier = threading.Barrier(self.workers)

        def work():
            barrier.wait()
            for _ in range(self.calls):
                self.fn()

        threads = [threading.Thread(target=work) for _ in range(self.workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def one_blas_thread():
    """A context limiting NumPy to one BLAS thread (a loaded machine punishes
    eight); entered around whole batches, since switching costs about 25 µs."""
    try:
        from threadpoolctl import ThreadpoolController
    except ImportError:
        return contextlib.nullcontext
    controller = ThreadpoolController()
    return lambda: controller.limit(limits=1, user_api="blas")


def main():
    bench = Bench("Cosine similarity", libraries=["numpy", "threadpoolctl"])
    bench.note(blas_note() + "\n")
    one_thread = {"numpy, 1 BLAS thread": one_blas_thread()}
    rng = random.Random(1)
    shapes = [(1_000, 384), (10_000, 384), (2_000, 1536)]
    small_shapes = [(100, 384), (300, 384)]
    np_rng = np.random.default_rng(1)
    user_cases, list_cases, thread_cases = [], [], []
    # The control: a call known to release the GIL for all its work, run in
    # the same rounds, shows what the machine's load leaves to four threads.
    block = os.urandom(4 << 20)

    def thread_case(label, q, m, calls):
        # Batches of some 50 ms on one thread: starting four threads and
        # meeting at the barrier take a few milliseconds on this machine (a
        # pure-Python loop, no GIL released, "scaled" 0.71x on 4 ms batches and
        # 0.96x on 56 ms ones), which shorter batches would count as the call's.
        return bench.compare(f"{label}, ndarray, {4 * calls} calls", {
            "4 threads": Threads(lambda: cosine(q, m), 4, calls),
            "1 thread": Threads(lambda: cosine(q, m), 1, 4 * calls),
            "control, 4 threads": Threads(lambda: hashlib.sha256(block).digest(), 4, 6),
            "control, 1 thread": Threads(lambda: hashlib.sha256(block).digest(), 1, 24)})

    for count, dim in shapes:
        vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(count)]
        query = [[rng.gauss(0, 1) for _ in range(dim)]]
        m64, q64 = np.asarray(vectors), np.asarray(query)
        m32, q32 = m64.astype(np.float32), q64.astype(np.float32)
        expected = numpy_cosine(q64, m64)
        for q, m in ((query, vectors), (q64, m64), (q32, m32)):
            assert np.allclose(cosine(q, m), expected, atol=1e-5)
        label = f"{count:,} x {dim}"
        user_cases.append(bench.compare(f"{label}, float64 ndarray", {
            "native": lambda: cosine(q64, m64), "numpy": lambda: numpy_cosine(q64, m64),
            "numpy, 1 BLAS thread": lambda: numpy_cosine(q64, m64)}, around=one_thread))
        user_cases.append(bench.compare(f"{label}, float32 ndarray", {
            "native": lambda: cosine(q32, m32), "numpy": lambda: numpy_cosine(q32, m32),
            "numpy, 1 BLAS thread": lambda: numpy_cosine(q32, m32)}, around=one_thread))
        variants = {"native": lambda: cosine(query, vectors), "numpy": lambda: numpy_on_lists(query, vectors)}
        if count <= 1_000:
            variants["plain Python"] = lambda: python_cosine(query, vectors)
        list_cases.append(bench.compare(f"{label}, lists", variants))
        thread_cases.append(thread_case(label, q64, m64, {1_000: 100, 10_000: 4}.get(count, 20)))
    # Small calls, where four threads gain nothing: they must lose nothing either.
    for count, dim in small_shapes:
        m64, q64 = np_rng.normal(size=(count, dim)), np_rng.normal(size=(1, dim))
        thread_cases.append(thread_case(f"{count:,} x {dim}", q64, m64, 1_000 if count <= 100 else 400))
    bench.note("## NumPy user: vectors held in an ndarray\n")
    bench.table(user_cases, baseline="native")
    bench.note("## Vectors held as Python lists\n")
    bench.table(list_cases, baseline="native")
    bench.note("## Four threads calling cosine together against one thread doing the same calls\n\n"
               "Each round also runs the control, hashlib.sha256 of 4 MiB (24 calls), which releases the "
               "GIL for all its work: its speed-up is what the machine's load leaves to four threads.\n")
    bench.table(thread_cases, baseline="4 threads", others=["1 thread"])
    for case in user_cases:
        bench.target(f"{case.name}: numpy / native", case.ratio("numpy", "native"), at_least=1.0)
        bench.target(f"{case.name}: numpy (1 BLAS thread) / native", case.ratio("numpy, 1 BLAS thread", "native"),
                     at_least=1.0)
    for i, case in enumerate(thread_cases):
        small = i >= len(shapes)
        bench.target(f"{case.name}: 4-thread speed-up", case.ratio("1 thread", "4 threads"),
                     at_least=1.0 if small else 3.0)
        bench.target(f"{case.name}: the control's 4-thread speed-up",
                     case.ratio("control, 1 thread", "control, 4 threads"), at_least=3.0)
        if small:
            continue
        bench.target(f"{case.name}: speed-up relative to the control's", case.per_round(
            lambda t: (t["1 thread"] / t["4 threads"]) / (t["control, 1 thread"] / t["control, 4 threads"])),
            at_least=1.0)
    bench.finish()


if __name__ == "__main__":
    main()
