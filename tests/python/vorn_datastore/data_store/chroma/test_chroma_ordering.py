"""In-process ordering and paging of chunks read from Chroma: null and type
buckets, several order entries, stable ties, and the cut by offset and
limit. The operations read no instance state."""

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.data_store.chroma.fulltext import ChromaFulltextCapability, NullBucket, TypePriority

cap = ChromaFulltextCapability  # unbound: the ordering methods read no instance field


def chunks(*values, key="v"):
    out = []
    for i, v in enumerate(values):
        out.append(Chunk(id=f"c{i}", content=f"text {i}", metadata={} if v is MISSING else {key: v}))
    return out


MISSING = object()


def order(items, *specs, limit=None, offset=None):
    options = QueryOptions(order=[OrderSpec(field=f, direction=d, nulls=n) for f, d, n in specs], limit=limit,
                           offset=offset)
    return cap._apply_options(None, items, options)


def values(result, key="v"):
    return [c.metadata.get(key, "<missing>") for c in result]


MIXED = (3, None, "b", True, 1.5)


@pytest.mark.parametrize("direction, nulls, expected", [
    ("asc", None, [True, 1.5, 3, "b", None]),
    ("desc", None, [None, "b", 3, 1.5, True]),
    ("asc", "first", [None, True, 1.5, 3, "b"]),
    ("asc", "last", [True, 1.5, 3, "b", None]),
    ("desc", "first", [None, "b", 3, 1.5, True]),
    ("desc", "last", ["b", 3, 1.5, True, None]),
])
def test_buckets_place_kinds_and_nulls(direction, nulls, expected):
    assert values(order(chunks(*MIXED), ("metadata.v", direction, nulls))) == expected


def test_missing_and_null_values_share_the_null_group_in_incoming_order():
    result = order(chunks(None, MISSING, 2, None), ("metadata.v", "asc", None))
    assert [c.id for c in result] == ["c2", "c0", "c1", "c3"]


def test_several_order_entries_and_stable_ties():
    items = [Chunk(id=f"c{i}", content="x", metadata={"group": g, "rank": r}) for i, (g, r) in
             enumerate([("b", 1), ("a", 1), ("b", 3), ("a", 2), ("a", 2)])]
    result = order(items, ("metadata.group", "asc", None), ("metadata.rank", "desc", None))
    assert [c.id for c in result] == ["c3", "c4", "c1", "c2", "c0"]


@pytest.mark.parametrize("field", ["rank", "metadata.", "metadata.v.0", "Metadata.v", "ID"])
def test_unrecognised_fields_keep_the_order(field):
    items = chunks(3, 1, 2)
    assert [c.id for c in order(items, (field, "asc", None))] == ["c0", "c1", "c2"]


def test_within_a_kind_values_keep_their_own_order():
    assert values(order(chunks(1.0, 1, True, "a", "B", [1, "x"], [1]), ("metadata.v", "asc", None))) == [
        True, 1.0, 1, "B", "a", [1], [1, "x"]]


def test_scores_and_own_fields():
    items = [Chunk(id="b", content="2", score=0.5), Chunk(id="a", content="1"), Chunk(id="c", content="3", score=0.0)]
    assert [c.id for c in order(items, ("score", "asc", None))] == ["a", "c", "b"]
    assert [c.id for c in order(items, ("id", "desc", None))] == ["c", "b", "a"]
    assert [c.id for c in order(items, ("content", "asc", None))] == ["a", "b", "c"]


def test_nested_paths_end_on_values_mappings_or_null():
    items = [Chunk(id=f"c{i}", content="x", metadata=m) for i, m in enumerate(
        [{"a": {"b": 2}}, {"a": {"b": 1}}, {"a": 5}, {"a": {"b": None}}])]
    assert [c.id for c in order(items, ("metadata.a.b", "asc", None))] == ["c1", "c0", "c2", "c3"]
    assert cap._get_nested_value(None, {"a": {"": 1}}, "a.") == 1
    assert cap._get_nested_value(None, {"a": [1]}, "a.0") is None


def test_mappings_without_an_order_fail_and_equal_ones_do_not():
    with pytest.raises(TypeError):
        order(chunks({"x": 1}, {"y": 2}), ("metadata.v", "asc", None))
    assert len(order(chunks({"x": 1}, {"x": 1}), ("metadata.v", "asc", None))) == 2


@pytest.mark.parametrize("limit, offset, expected", [
    (2, 1, ["b", "c"]), (0, None, []), (5, 10, []), (3, None, ["a", "b", "c"]), (None, None, ["a", "b", "c", "d"]),
])
def test_paging_after_ordering(limit, offset, expected):
    items = [Chunk(id=i, content=i) for i in "abcd"]
    options = QueryOptions(limit=limit, offset=offset) if limit is not None else QueryOptions()
    assert [c.id for c in cap._apply_options(None, items, options)] == expected


def test_sort_keys_and_buckets():
    spec = OrderSpec(field="metadata.v", direction="desc", nulls="first")
    assert cap._get_sort_value(None, chunks(None)[0], spec) == (NullBucket.HIGHER, 0, 0)
    assert cap._get_sort_value(None, chunks("x")[0], spec) == (0, TypePriority.STRING, "x")
    assert [cap._get_type_bucket(None, v) for v in (True, 2, 2.5, "s", [1], None)] == [1, 2, 2, 3, 4, 4]
    assert [cap._get_null_bucket(None, OrderSpec(field="f", direction=d, nulls=n)) for d, n in
            [("asc", "first"), ("desc", "first"), ("asc", "last"), ("desc", "last"), ("asc", None)]] == [
        -1, 1, 1, -1, 1]
