"""Calls a decorated function is made again with: arguments whose default key
the decorator keeps (exact texts, exact integers) and arguments it does not
(bool, float, long texts, other kinds), mixed so that a key kept for one call
could wrongly answer another. Pairs of (positional, named)."""

REPEATED_CALLS = [
    ((1,), {}),
    ((True,), {}),
    (("1",), {}),
    ((1.0,), {}),
    ((1,), {"x": 2}),
    ((), {"x": 2, "y": "a"}),
    ((), {"y": "a", "x": 2}),
    ((), {"x": True}),
    ((10**40, -5), {}),
    (("é\n'\"",), {}),
    (("x" * 600,), {}),
    (([1],), {}),
    ((None, "a"), {"z": (1,)}),
]
