"""Sliding-window fuzzy distance: the native function against the same algorithm
in Python over rapidfuzz, and against a plain-Python baseline, side by side.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_fuzzy.py [--quick]
Prints the median time per call of each and the ratios to the native one.
"""

from __future__ import annotations

import math
import random
import re
import statistics
import sys
import timeit

from rapidfuzz.distance import Levenshtein

from vorn_datastore.utils.fuzzy import compute_sliding_window_levenshtein_distance as native

WORD = re.compile(r"\w+")


def plain_levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        diag, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            diag, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diag + (ca != cb))
    return row[-1]


def sliding_window(distance):
    """The algorithm in Python, each window measured by `distance`."""

    def measure(query, content, query_words=None):
        if query_words is None:
            query_words = WORD.findall(query.lower())
        if not query_words:
            return math.inf
        words = WORD.findall(content.lower())
        n, m = len(query_words), len(words)
        if m < n:
            return math.inf
        lowered = query.lower()
        return min(float(distance(lowered, " ".join(words[i : i + n]))) for i in range(m - n + 1))

    return measure


with_rapidfuzz = sliding_window(Levenshtein.distance)  # each window measured by rapidfuzz
plain_python = sliding_window(plain_levenshtein)  # a dynamic-programming edit distance


def make_text(rng, vocabulary, count):
    return " ".join(rng.choice(vocabulary) for _ in range(count))


def cases(rng):
    latin = "the quick brown fox jumps over lazy dog while data stores keep chunks".split()
    accented = "café crème naïve façade Straße Ärger über élève ΟΔΟΣ Καλός İstanbul".split()
    paragraph = make_text(rng, latin, 120) + "."
    return [
        ("2-word query, 120-word text", "quick brwn", paragraph),
        ("10-word query (>64 chars), 120-word text", make_text(rng, latin, 10), paragraph),
        ("2-word query, 1000-word text", "lazy dgo", make_text(rng, latin, 1000)),
        ("accented/Greek, 120-word text", "Crème Naive", make_text(rng, accented + latin, 120)),
    ]


def median_per_call(fn, query, content, number, repeat):
    timer = timeit.Timer(lambda: fn(query, content))
    return statistics.median(t / number for t in timer.repeat(repeat=repeat, number=number))


def main():
    quick = "--quick" in sys.argv
    rng = random.Random(7)
    print(f"{'case':44} {'native':>10} {'rapidfuzz':>10} {'plain':>10} {'rf/native':>10} {'plain/native':>12}")
    for name, query, content in cases(rng):
        expected = with_rapidfuzz(query, content)
        assert native(query, content) == expected == plain_python(query, content), name
        t_native = median_per_call(native, query, content, 200 if quick else 2000, 5 if quick else 9)
        t_rf = median_per_call(with_rapidfuzz, query, content, 20 if quick else 200, 5 if quick else 9)
        t_plain = median_per_call(plain_python, query, content, 1, 3 if quick else 5)
        print(
            f"{name:44} {t_native * 1e6:9.1f}µ {t_rf * 1e6:9.1f}µ {t_plain * 1e6:9.0f}µ "
            f"{t_rf / t_native:9.1f}x {t_plain / t_native:11.0f}x"
        )


if __name__ == "__main__":
    main()
