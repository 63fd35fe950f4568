"""Cosine similarity of one query against stored vectors held as Python lists.

Compares vorn_core.utils.similarity.cosine with NumPy (converting the lists, as
a caller holding lists must) and with plain Python, side by side in one run.

    PYTHONPATH=src:build/dev python3 benchmarks/bench_cosine.py
"""

import math
import random
import timeit

import numpy as np

from vorn_core.utils.similarity import cosine


def numpy_cosine(queries, vectors):
    q = np.asarray(queries[0], dtype=float)
    m = np.asarray(vectors, dtype=float)
    norms = np.linalg.norm(m, axis=1) * np.linalg.norm(q)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(norms == 0, 0.0, m @ q / norms).tolist()


def python_cosine(queries, vectors):
    q = queries[0]
    qn = math.sqrt(sum(x * x for x in q))
    out = []
    for v in vectors:
        vn = math.sqrt(sum(x * x for x in v))
        out.append(0.0 if qn == 0 or vn == 0 else sum(a * b for a, b in zip(q, v)) / (qn * vn))
    return out


def main():
    rng = random.Random(1)
    for count, dim in [(1_000, 384), (10_000, 384), (2_000, 1536)]:
        vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(count)]
        query = [[rng.gauss(0, 1) for _ in range(dim)]]
        assert np.allclose(cosine(query, vectors), numpy_cosine(query, vectors))
        times = {}
        for name, fn, reps in [("native", cosine, 20), ("numpy", numpy_cosine, 20), ("python", python_cosine, 2)]:
            times[name] = min(timeit.repeat(lambda: fn(query, vectors), number=1, repeat=reps))
        print(
            f"{count:>6} x {dim:<5} native {times['native'] * 1e3:7.2f} ms   "
            f"numpy {times['numpy'] * 1e3:7.2f} ms ({times['numpy'] / times['native']:.1f}x)   "
            f"python {times['python'] * 1e3:8.1f} ms ({times['python'] / times['native']:.0f}x)"
        )


if __name__ == "__main__":
    main()
