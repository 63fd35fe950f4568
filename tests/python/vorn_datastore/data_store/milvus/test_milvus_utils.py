"""The Milvus record utilities: the metadata merge of updates, hit field
reads, nested lookups, and the bucketed in-process ordering and paging."""

import pytest

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import OrderSpec, QueryOptions
from vorn_datastore.data_store.milvus import query, utils


@pytest.mark.parametrize(("current", "updates", "expected"), [
    ({"a": 1, "n": {"x": 1}}, {"n": {"y": 2}}, {"a": 1, "n": {"y": 2}}),
    ({"a": 1, "b": 2}, {"c": 3, "a": 9}, {"a": 9, "b": 2, "c": 3}),
    ({"a": 1}, {"a": None}, {"a": None}),
    ({"a": 1}, {}, {"a": 1}),
])
def test_merge_metadata(current, updates, expected):
    before = dict(current)
    merged = utils.merge_metadata(current, updates)
    assert merged == expected and list(merged) == list(expected)
    assert current == before and merged is not current


@pytest.mark.parametrize(("values", "expected"), [
    ({"content": "new"}, {}),
    ({"metadata": {"a": 1, "b": 2}, "b": 3, "c": 4}, {"a": 1, "b": 3, "c": 4}),
    ({"vector": [0.1], "tag": "x"}, {"tag": "x"}),
    ({"id": "c1"}, {"id": "c1"}),
])
def test_prepare_metadata_updates(values, expected):
    assert utils.prepare_metadata_updates(values) == expected


def test_prepare_metadata_updates_refuses_metadata_that_is_no_map():
    with pytest.raises(TypeError):
        utils.prepare_metadata_updates({"metadata": None})


def test_field_reads():
    class Hit:
        content = None

    assert utils.extract_entity_field(Hit(), "content", "d") == "d"
    assert utils.extract_entity_field({"content": None}, "content", "") is None
    assert utils.extract_entity_field({}, "content", "d") == "d"
    nested = {"user": {"profile": {"color": "blue"}}}
    assert utils.get_nested_value(nested, "user.profile.color") == "blue"
    assert utils.get_nested_value(nested, "user.age") is None
    assert utils.get_nested_value(nested, "user.profile.color.shade") is None
    assert utils.get_nested_value({"a.b": 1}, "a.b") is None


PRIORITIES = [3, None, "high", True, 1.5]  # c1..c5; c2 has no key


def priority_chunks():
    return [Chunk(id=f"c{i + 1}", content="x", metadata={} if p is None else {"priority": p})
            for i, p in enumerate(PRIORITIES)]


@pytest.mark.parametrize(("direction", "nulls", "expected"), [
    ("asc", None, ["c4", "c5", "c1", "c3", "c2"]),
    ("desc", None, ["c3", "c1", "c5", "c4", "c2"]),
    ("asc", "first", ["c2", "c4", "c5", "c1", "c3"]),
    ("desc", "first", ["c2", "c3", "c1", "c5", "c4"]),
])
def test_bucketed_ordering(direction, nulls, expected):
    options = QueryOptions(order=[OrderSpec(field="metadata.priority", direction=direction, nulls=nulls)])
    assert [c.id for c in query.apply_query_options(priority_chunks(), options)] == expected


def test_ordering_is_stable_and_the_first_spec_leads():
    rows = [("A", "x", 1), ("B", "y", 2), ("C", "x", 3), ("D", "y", None)]
    chunks = [Chunk(id=i, content="", metadata={"group": g} | ({} if r is None else {"rank": r})) for i, g, r in rows]
    options = QueryOptions(order=[OrderSpec(field="metadata.group", direction="asc"),
                                  OrderSpec(field="metadata.rank", direction="desc")])
    assert [c.id for c in query.apply_query_options(chunks, options)] == ["C", "A", "B", "D"]
    ties = [Chunk(id=i, content="", metadata={"k": k}) for i, k in (("a", 1), ("b", 1), ("c", 2))]
    desc = QueryOptions(order=[OrderSpec(field="metadata.k", direction="desc")])
    assert [c.id for c in query.apply_query_options(ties, desc)] == ["c", "a", "b"]


def test_mixed_kinds_and_scores():
    chunks = [Chunk(id=str(i), content="", metadata={"v": v}) for i, v in enumerate([[1], "s", {"a": 1}, 2, [0]])]
    asc = QueryOptions(order=[OrderSpec(field="metadata.v", direction="asc")])
    assert [c.id for c in query.apply_query_options(chunks, asc)] == ["3", "1", "2", "4", "0"]
    scored = [Chunk(id="a", content="", score=0.5), Chunk(id="b", content=""), Chunk(id="c", content="", score=-0.2)]
    by_score = QueryOptions(order=[OrderSpec(field="score", direction="asc")])
    assert [c.id for c in query.apply_query_options(scored, by_score)] == ["c", "b", "a"]
    unknown = QueryOptions(order=[OrderSpec(field="priority", direction="desc")])
    assert [c.id for c in query.apply_query_options(priority_chunks(), unknown)] == ["c1", "c2", "c3", "c4", "c5"]


@pytest.mark.parametrize(("options", "expected"), [
    (QueryOptions(offset=1, limit=2), ["b", "c"]),
    (QueryOptions(limit=0), []),
    (QueryOptions(offset=5, limit=2), []),
])
def test_paging(options, expected):
    chunks = [Chunk(id=i, content="") for i in "abcd"]
    assert [c.id for c in query.apply_query_options(chunks, options)] == expected


def test_nothing_to_apply_returns_the_list_itself():
    chunks = [Chunk(id=i, content="") for i in "abcd"]
    assert query.apply_query_options(chunks, QueryOptions()) is chunks


def test_sort_key_buckets():
    spec = OrderSpec(field="metadata.v", direction="asc")
    assert utils._get_sort_key(Chunk(id="a", content="", metadata={"v": True}), spec) == (0, 1, "", True)
    assert utils._get_sort_key(Chunk(id="a", content="", metadata={}), spec) == (1, 0, "", 0)
    assert utils._get_sort_key(Chunk(id="a", content="", metadata={"v": [1]}), spec) == (0, 4, "list", "[1]")
    assert utils.get_null_bucket(OrderSpec(field="x", direction="desc", nulls="first")) == utils.NullBucket.HIGHER
    assert utils.get_type_bucket(1) == utils.TypePriority.NUMBER
