"""Sliding-window fuzzy distance: the native function against what a rapidfuzz
user would write (`rapidfuzz.process.cdist` over the windows), against the
same algorithm calling rapidfuzz once per window, and a plain-Python baseline.
Windows are built inside each timed call, as a caller must.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_fuzzy.py [--quick] [--rounds N]
"""

from __future__ import annotations

import math
import random
import re

import numpy as np
from harness import Bench
from rapidfuzz import process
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


def windows(query, content):
    query_words = WORD.findall(query.lower())
    if not query_words:
        return None, []
    words = WORD.findall(content.lower())
    n = len(query_words)
    return query.lower(), [" ".join(words[i : i + n]) for i in range(len(words) - n + 1)]


def sliding_window(distance):
    """The algorithm in Python, each window measured by `distance`."""

    def measure(query, content):
        lowered, wins = windows(query, content)
        if not wins:
            return math.inf
        return min(float(distance(lowered, w)) for w in wins)

    return measure


def with_cdist(query, content):
    """What a rapidfuzz user writes: all windows in one cdist call."""
    lowered, wins = windows(query, content)
    if not wins:
        return math.inf
    return float(np.min(process.cdist([lowered], wins, scorer=Levenshtein.distance)))


per_window = sliding_window(Levenshtein.distance)
plain_python = sliding_window(plain_levenshtein)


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


def main():
    bench = Bench("Sliding-window fuzzy distance", libraries=["rapidfuzz", "numpy"])
    rng = random.Random(7)
    rows, plain_rows = [], []
    for name, query, content in cases(rng):
        expected = with_cdist(query, content)
        assert native(query, content) == expected == per_window(query, content) == plain_python(query, content), name
        rows.append(bench.compare(name, {
            "native": lambda: native(query, content),
            "rapidfuzz cdist": lambda: with_cdist(query, content),
            "rapidfuzz per window": lambda: per_window(query, content),
        }))
    bench.table(rows, baseline="native")
    for name, query, content in cases(random.Random(7))[:1]:
        plain_rows.append(bench.compare(name, {"native": lambda: native(query, content),
                                               "plain Python": lambda: plain_python(query, content)}))
    bench.note("## Plain-Python dynamic programming, for scale\n")
    bench.table(plain_rows, baseline="native")
    bench.finish()


if __name__ == "__main__":
    main()
