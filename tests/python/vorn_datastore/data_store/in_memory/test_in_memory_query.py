"""Filter evaluation, listing, ordering, paging and similarity search of the
in-memory query module, checked against a plain-Python reading of the
filter rules (the same answer with and without the equality index)."""

import asyncio
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from rapidfuzz.distance import Levenshtein
from vorn_core.schema import Chunk

from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter, QueryOptions
from vorn_datastore.data_store.in_memory import query as q
from vorn_datastore.data_store.in_memory.index import InMemoryIndex

Op = FilterOperator


def clause(key, op, value=None):
    return FilterClause(key=key, value=value, operator=op)


def group(condition, *members):
    return QueryFilter(filters=list(members), condition=condition)


def chunk(cid, metadata=None, content="text", score=None):
    return Chunk(id=cid, content=content, metadata=metadata, score=score)


# --- a plain reading of the rules, for comparison ----------------------------------------

_MISSING = object()


def _field(c, key):
    if key in ("id", "content", "score"):
        return getattr(c, key)
    meta = c.metadata or {}
    if key.startswith("metadata."):
        cur = meta
        for seg in key[len("metadata.") :].split("."):
            if not isinstance(cur, dict) or seg not in cur:
                return None
            cur = cur[seg]
        return cur
    return meta.get(key)


def _multi(v):
    return isinstance(v, (list, tuple, set, dict))


def _ordered(f, v, op):
    try:
        return {"gt": f > v, "lt": f < v, "gte": f >= v, "lte": f <= v}[op]
    except (TypeError, ValueError):
        return False


def _reference_clause(c, cl):
    f, v, op = _field(c, cl.key), cl.value, cl.operator
    if op == Op.EXISTS:
        return f is not None
    if f is None and v is None:
        return op == Op.EQ
    if f is None or v is None:
        return op == Op.NE
    if op == Op.EQ:
        return f == v
    if op == Op.NE:
        return f != v
    if op in (Op.GT, Op.LT, Op.GTE, Op.LTE):
        return _ordered(f, v, {Op.GT: "gt", Op.LT: "lt", Op.GTE: "gte", Op.LTE: "lte"}[op])
    if op == Op.IN:
        return _multi(v) and f in v
    if op == Op.NIN:
        return not (_multi(v) and f in v)
    if op == Op.ANY:
        return _multi(f) and _multi(v) and any(e in v for e in f)
    if op == Op.ALL:
        return _multi(f) and _multi(v) and all(e in f for e in v)
    if op == Op.ARRAY_CONTAINS:
        if not _multi(f):
            raise TypeError("array")
        return v in f
    if op == Op.TEXT_CONTAINS:
        if not isinstance(f, str) or not isinstance(v, str):
            raise TypeError("text")
        return v in f
    if op == Op.FUZZY:
        if not isinstance(f, str) or not isinstance(v, str):
            return False
        return Levenshtein.distance(f.lower(), v.lower()) <= max(1, len(v) // 4)
    raise AssertionError(op)


def reference(c, node):
    if isinstance(node, FilterClause):
        return _reference_clause(c, node)
    results = [reference(c, m) for m in node.filters]
    if not results:
        return True
    if node.condition == FilterCondition.AND:
        return all(results)
    if node.condition == FilterCondition.OR:
        return any(results)
    return not results[0]


def reference_ids(chunks, node):
    try:
        return [c.id for c in chunks if reference(c, node)]
    except TypeError:
        return TypeError


def engine_ids(fn):
    try:
        return [c.id for c in fn()]
    except TypeError:
        return TypeError


# --- the operator table ----------------------------------------------------------------

TABLE = [
    # (field value or _MISSING, operator, filter value, expected)
    (_MISSING, Op.EQ, None, True),
    ("x", Op.NE, None, True),
    (_MISSING, Op.NE, "archived", True),
    (_MISSING, Op.NIN, ["archived"], False),
    (_MISSING, Op.GT, 1, False),
    (_MISSING, Op.TEXT_CONTAINS, "x", False),
    (_MISSING, Op.ARRAY_CONTAINS, "x", False),
    (None, Op.EXISTS, None, False),
    (0, Op.EXISTS, None, True),
    (1, Op.EQ, 1.0, True),
    (1, Op.EQ, True, True),
    (1, Op.EQ, "1", False),
    (True, Op.GT, 1, False),
    (True, Op.GTE, 1, True),
    ("abc", Op.GT, 10, False),
    ("c", Op.GT, "b", True),
    ([5], Op.GT, 1, False),
    (["a", "b"], Op.EQ, "a", False),
    (["a", "b"], Op.EQ, ["a", "b"], True),
    (["a", "b"], Op.EQ, ["b", "a"], False),
    (["a", "b"], Op.ARRAY_CONTAINS, "a", True),
    (["a", "b"], Op.ANY, ["b", "z"], True),
    (["a", "b"], Op.ALL, ["a"], True),
    (["a", "b"], Op.ALL, [], True),
    (["a", "b"], Op.IN, ["a", "b"], False),
    ("a", Op.IN, ["a", "b"], True),
    ("a", Op.IN, "abc", False),
    ("a", Op.NIN, "abc", True),
    # membership compares as the list scan does, across number kinds and beyond doubles
    (True, Op.IN, [1, 5], True),
    (1.0, Op.IN, [0, 1], True),
    (-0.0, Op.IN, [0], True),
    (0, Op.NIN, [-0.0, 3.5], False),
    (2.0**60, Op.IN, [2**60], True),
    (2**60, Op.IN, [2.0**60], True),
    (2**60 + 1, Op.IN, [2.0**60], False),
    (2**60 + 1, Op.IN, [7, 2**60 + 1], True),
    (float("nan"), Op.IN, [1.5], False),
    (1, Op.IN, ["1", "a"], False),
    ("1", Op.IN, [1, 2], False),
    ("b", Op.IN, ("a", "b"), True),
    ("zz", Op.NIN, ["a", "b"], True),
    (["a"], Op.IN, ["a"], False),
    (None, Op.NIN, ["a"], False),
    ("a", Op.ALL, ["a"], False),
    ("a", Op.ANY, ["a"], False),
    ("machine learning", Op.TEXT_CONTAINS, "Machine", False),
    ("machine learning", Op.TEXT_CONTAINS, "learning", True),
    ("x", Op.TEXT_CONTAINS, "", True),
    ("Machine Learning", Op.FUZZY, "machine lerning", True),
    ("Ünïcode Straße", Op.FUZZY, "ÜNICODE STRASE", True),
    ("Unicode Strasse", Op.FUZZY, "ünïcöde straße", False),
    ("ABCDEFGH", Op.FUZZY, "abcdefgh", True),
    ("dog", Op.FUZZY, "cat", False),
    ("a", Op.FUZZY, "", True),
    ("", Op.FUZZY, "ab", False),
    (5, Op.FUZZY, "5", False),
    ("AI contains machine learning", Op.FUZZY, "machine learning", False),
    ({"name": 1}, Op.ARRAY_CONTAINS, "name", True),
]


@pytest.mark.parametrize("field, op, value, expected", TABLE)
def test_operator_table_with_and_without_index(field, op, value, expected):
    meta = {} if field is _MISSING else {"f": field}
    c = chunk("c1", meta)
    f = clause("metadata.f", op, value)
    assert q.evaluate_filter(c, f.to_query_filter()) is expected
    assert reference(c, f) is expected
    index = InMemoryIndex(["metadata.f"])
    index.index_chunk(c)  # a list or mapping value is not recorded, and does not fail
    store = {"c1": c}
    for idx in (None, index):
        found = q.get_chunks_from_store(store, group(FilterCondition.AND, f), index=idx)
        assert [x.id for x in found] == (["c1"] if expected else [])


@pytest.mark.parametrize(
    "field, op, value, message",
    [
        (
            "machine learning",
            Op.ARRAY_CONTAINS,
            "learning",
            "ARRAY_CONTAINS operator requires an array field value, got str. Use TEXT_CONTAINS for string fields.",
        ),
        (
            ["a"],
            Op.TEXT_CONTAINS,
            "a",
            "TEXT_CONTAINS operator requires a string field value, got list. Use ARRAY_CONTAINS for array fields.",
        ),
        ("text", Op.TEXT_CONTAINS, 5, "TEXT_CONTAINS operator requires a string filter value, got int."),
        ((1, 2), Op.TEXT_CONTAINS, "a", "TEXT_CONTAINS operator requires a string field value, got tuple. Use ARRAY_CONTAINS for array fields."),
    ],
)
def test_type_errors_name_the_kinds(field, op, value, message):
    c = chunk("c1", {"f": field})
    with pytest.raises(TypeError) as err:
        q.apply_filters([c], clause("metadata.f", op, value).to_query_filter())
    assert str(err.value) == message


def test_groups_evaluate_every_entry_and_refuse_a_not_of_several():
    c = chunk("c1", {"category": "x", "n": 5})
    for condition in FilterCondition:
        assert q.apply_filters([c], group(condition)) == [c]
    # A decided AND still evaluates the clause that raises.
    with pytest.raises(TypeError):
        q.evaluate_filter(c, group("and", clause("metadata.category", Op.EQ, "no"), clause("metadata.n", Op.TEXT_CONTAINS, "5")))
    assert q.evaluate_filter(c, group("not", clause("metadata.category", Op.EQ, "no"))) is True
    two = group("not", clause("id", Op.EQ, "c1"), clause("id", Op.EQ, "c2"))
    with pytest.raises(ValueError, match="^NOT condition must have exactly one filter, got 2$"):
        q.evaluate_filter(c, two)
    with pytest.raises(ValueError, match="got 2"):
        q.get_chunks_from_store({}, two)


def test_field_paths():
    c = chunk("c1", {"user": {"name": "ann"}, "a.b": 1, "metadata": "m", "tags": ["x"]})
    assert q._get_field_value(c, "metadata.user.name") == "ann"
    assert q._get_field_value(c, "a.b") == 1
    assert q._get_field_value(c, "metadata") == "m"
    assert q._get_field_value(c, "metadata.tags.0") is None
    assert q._get_field_value(c, "score") is None
    assert q.get_nested_value({"a": {"": 2}}, "a.") == 2
    assert q.evaluate_filter(c, clause("metadata.user", Op.ARRAY_CONTAINS, "name").to_query_filter())
    assert q._get_field_value(chunk("c2", None), "x") is None


# --- property: engine == reference, with and without the index, across writes -------------

# Numbers of every kind that compare equal across kinds (True == 1 == 1.0, -0.0 == 0, 2**60 == 2.0**60)
# and integers no double holds exactly, so set membership is checked against the list scan.
_scalars = st.one_of(
    st.integers(-2, 2),
    st.sampled_from([0.5, 1.0, 2.0, -0.0, 2**60, 2**60 + 1, 2.0**60, -(2**53) - 1]),
    st.booleans(),
    st.sampled_from(["a", "b", "ab", ""]),
)
_values = st.one_of(_scalars, st.none(), st.lists(_scalars, max_size=3))
_metadata = st.dictionaries(st.sampled_from(["k", "j"]), _values, max_size=2)
_filter_lists = st.one_of(
    st.lists(st.integers(-2, 2), max_size=3),
    st.lists(st.sampled_from(["a", "b"]), max_size=3),
    st.lists(st.one_of(st.integers(-2, 2), st.sampled_from([0.5, 1.0, -0.0, 2**60, 2**60 + 1, 2.0**60, -(2**53) - 1])), max_size=6),
    st.lists(st.booleans(), max_size=2),
    st.lists(st.sampled_from(["a", "b", "ab", "", "zz"]), max_size=5).map(tuple),
)
_filter_values = st.one_of(_scalars, st.none(), _filter_lists)
_ops = st.sampled_from([o for o in Op if o not in (Op.TEXT_CONTAINS, Op.ARRAY_CONTAINS)])
_keys = st.sampled_from(["metadata.k", "metadata.j", "k"])


@st.composite
def _clauses(draw):
    op = draw(_ops)
    value = None if op == Op.EXISTS else draw(_filter_values)
    if op == Op.FUZZY and value is not None and not isinstance(value, str):
        value = "ab"
    if op in (Op.IN, Op.NIN, Op.ANY, Op.ALL) and draw(st.booleans()):
        value = draw(_filter_lists)
    return clause(draw(_keys), op, value)


_trees = st.recursive(
    _clauses(),
    lambda inner: st.one_of(
        st.builds(lambda c, m: group(c, *m), st.sampled_from(["and", "or"]), st.lists(inner, max_size=3)),
        st.builds(lambda m: group("not", m), inner),
    ),
    max_leaves=5,
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(_metadata, min_size=1, max_size=8),
    st.lists(st.tuples(st.integers(0, 7), _metadata), max_size=4),
    st.lists(st.integers(0, 7), max_size=2),
    _trees,
    st.sampled_from([1, 70]),
)
def test_listing_matches_the_reference_with_and_without_index(metas, updates, deletes, tree, copies):
    # With 70 copies of the rows the columns are read in several blocks, and
    # deletes leave holes in the positions the blocks read.
    node = tree if isinstance(tree, QueryFilter) else tree.to_query_filter()
    index = InMemoryIndex(["metadata.k", "metadata.j", "k"])
    metas = [dict(m) for m in metas] * copies
    plain = {f"c{i}": chunk(f"c{i}", m) for i, m in enumerate(metas)}
    indexed = dict(plain)
    index.rebuild(indexed)

    def check():
        expected = reference_ids(list(plain.values()), node)
        assert engine_ids(lambda: q.get_chunks_from_store(plain, node)) == expected
        assert engine_ids(lambda: q.get_chunks_from_store(indexed, node, index=index)) == expected
        assert engine_ids(lambda: q.apply_filters(list(plain.values()), node)) == expected

    check()
    for i, meta in updates:  # replaced records, index kept in step by the writer
        cid = f"c{i}"
        if cid in plain:
            plain[cid] = indexed[cid] = chunk(cid, meta)
            index.index_chunk(indexed[cid])
    check()
    for i in deletes:
        cid = f"c{i}"
        if cid in plain:
            del plain[cid]
            assert q.delete_chunks_by_filters(indexed, clause("id", Op.EQ, cid), index=index) == 1
    check()
    index.rebuild(indexed)
    check()


_store_fields = ["metadata.k", "metadata.j", "k"]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(_metadata, min_size=1, max_size=6),
    _trees,
    _clauses(),
    _metadata,
    st.booleans(),
    st.sampled_from([1, 90]),
)
def test_store_reads_match_the_reference_across_writes(metas, tree, written, meta, indexed, copies):
    """The store's own reads (retrieve, get_size) against the plain reading of
    its dictionary, after creates, an update and a delete by filter, and a
    chunk changed in place and read again (rebuild_indexes) or written again."""
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    node = tree if isinstance(tree, QueryFilter) else tree.to_query_filter()
    by = written.to_query_filter()
    store = InMemoryDataStore(indexed=indexed, indexed_fields=_store_fields if indexed else None).with_fulltext()

    async def scenario():
        async def check():
            expected = reference_ids(list(store.store.values()), node)
            assert [c.id for c in await store.fulltext.retrieve(filters=node)] == expected
            assert await store.get_size(node) == len(expected)

        await store.fulltext.create([chunk(f"c{i}", dict(m)) for i, m in enumerate(metas * copies)])
        await check()
        await store.fulltext.update({"metadata": dict(meta)}, filters=by)
        await check()
        await store.fulltext.delete(filters=by)
        await check()
        if store.store:
            first = next(iter(store.store.values()))
            if indexed:
                first.metadata = dict(meta)
                store.rebuild_indexes()
            else:
                await store.fulltext.create([chunk(first.id, dict(meta))])
            await check()

    asyncio.run(scenario())


# --- an equality with a text few rows hold ----------------------------------------------------

# 400 rows: "rare" in every 10th row's "cat" (its text held by a tenth of the
# rows: only those rows are scanned), "common" in half of them (every row
# scanned), "none" in no row; the others hold numbers, lists, None, a text of
# another field or nothing there, and "year" is mixed the same way.
_CATS = ["rare", 7, "common", ["rare"], "common", None, "common", "RARE", "common", "x"]


def _few_rows_meta(i):
    meta = {"year": [2019, 2021, "2021", None, 2024.5, [2021]][i % 6], "nested": {"cat": "rare" if i % 10 == 3 else "y"}}
    if i % 13:  # every 13th row has no "cat" at all
        meta["cat"] = "rare" if i % 10 == 0 else _CATS[i % 10]
    return meta


_FEW_ROWS_FILTERS = [
    group("and", clause("metadata.cat", Op.EQ, "rare"), clause("metadata.year", Op.GTE, 2020)),
    group("and", clause("metadata.year", Op.LT, 2024), clause("metadata.cat", Op.EQ, "rare")),
    group("and", clause("metadata.cat", Op.EQ, "rare")),
    group("and", clause("metadata.cat", Op.EQ, "rare"), clause("metadata.cat", Op.EQ, "common")),
    group("and", clause("metadata.cat", Op.EQ, "common"), clause("metadata.nested.cat", Op.EQ, "rare")),
    group("and", clause("metadata.nested.cat", Op.EQ, "rare"), clause("metadata.cat", Op.NE, "rare"),
          clause("metadata.year", Op.IN, [2019, 2021])),
    group("and", clause("metadata.cat", Op.EQ, "none"), clause("metadata.year", Op.EXISTS)),
    group("and", clause("metadata.cat", Op.EQ, "rare"), group("or", clause("metadata.year", Op.EQ, 2019),
                                                             clause("metadata.year", Op.NIN, [2021, 2024.5]))),
    group("and", clause("metadata.cat", Op.EQ, "rare"), group("not", clause("metadata.year", Op.GT, 2020))),
    group("or", clause("metadata.cat", Op.EQ, "rare"), clause("metadata.year", Op.EQ, 2024.5)),
]


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("node", _FEW_ROWS_FILTERS, ids=range(len(_FEW_ROWS_FILTERS)))
def test_equality_with_a_text_few_rows_hold_matches_the_reference(node, indexed):
    """The rows an equality with a text names (read from that field's
    postings, in table order) and the rest of the filter over them give the
    same rows, in the same order, as the reference: after creates, after an
    update that moves rows into and out of the text, after deletes that leave
    holes, and after rows written again at the end."""
    from vorn_datastore.data_store.in_memory import InMemoryDataStore

    store = InMemoryDataStore(indexed=indexed, indexed_fields=["metadata.cat"] if indexed else None).with_fulltext()

    async def scenario():
        async def check():
            expected = reference_ids(list(store.store.values()), node)
            assert [c.id for c in await store.fulltext.retrieve(filters=node)] == expected
            assert await store.get_size(node) == len(expected)
            assert engine_ids(lambda: q.get_chunks_from_store(store.store, node)) == expected

        await store.fulltext.create([chunk(f"c{i}", _few_rows_meta(i)) for i in range(400)])
        await check()
        await store.fulltext.update({"metadata": {"cat": "rare"}}, filters=clause("metadata.year", Op.EQ, 2024.5))
        await store.fulltext.update({"metadata": {"cat": "gone"}}, filters=clause("id", Op.IN, ["c0", "c10", "c390"]))
        await check()
        await store.fulltext.delete(filters=clause("id", Op.IN, [f"c{i}" for i in range(0, 400, 7)]))
        await check()
        await store.fulltext.create([chunk(f"c{i}", _few_rows_meta(i + 1)) for i in range(0, 400, 21)])
        await check()

    asyncio.run(scenario())


# --- ordering and paging --------------------------------------------------------------------


def _ids(chunks):
    return [c.id for c in chunks]


def test_multi_key_stable_ordering_and_paging():
    chunks = [
        chunk("c1", {"group": "b", "rank": 2}),
        chunk("c2", {"group": "a", "rank": 1}),
        chunk("c3", {"group": "b", "rank": 1}),
        chunk("c4", {"group": "a", "rank": 1}),
    ]
    order = [("metadata.group", "asc"), ("metadata.rank", "desc")]
    assert _ids(q.apply_query_options(chunks, QueryOptions(order=order))) == ["c2", "c4", "c1", "c3"]
    assert _ids(q.apply_query_options(chunks, QueryOptions(order=order, limit=2, offset=1))) == ["c4", "c1"]
    store = {c.id: c for c in chunks}
    assert _ids(q.get_chunks_from_store(store, options=QueryOptions(order_by="id", order_desc=True))) == ["c4", "c3", "c2", "c1"]
    assert q.apply_query_options(chunks, QueryOptions(order_desc=True)) is chunks
    assert q.apply_query_options(chunks, QueryOptions(limit=0)) == []
    assert _ids(q.apply_query_options(chunks, QueryOptions(limit=9, offset=3))) == ["c4"]


def test_ordering_places_absent_values_and_mixed_kinds_without_error():
    chunks = [chunk("n5", {"v": 5}), chunk("none", {}), chunk("txt", {"v": "a"}), chunk("n1", {"v": 1.5})]
    asc = QueryOptions(order=[("metadata.v", "asc")])
    desc = QueryOptions(order=[("metadata.v", "desc")])
    first = QueryOptions(order=[("metadata.v", "asc", "first")])
    assert _ids(q.apply_query_options(chunks, asc)) == ["n1", "n5", "txt", "none"]
    assert _ids(q.apply_query_options(chunks, desc)) == ["txt", "n5", "n1", "none"]
    assert _ids(q.apply_query_options(chunks, first)) == ["none", "n1", "n5", "txt"]
    # Paths outside the sortable ones: every key absent, order kept.
    assert _ids(q.apply_query_options(chunks, QueryOptions(order=[("other", "asc")]))) == _ids(chunks)
    # A missing score counts as 0.
    scored = [chunk("s", score=-0.5), chunk("none"), chunk("t", score=0.25)]
    assert _ids(q.apply_query_options(scored, QueryOptions(order=[("score", "asc")]))) == ["s", "none", "t"]
    assert q.get_sort_value(chunk("x"), "score") == 0
    assert q.get_sort_value(chunk("x", {}), "metadata.v") is None


# --- matching, deleting, candidate selection -----------------------------------------------


def test_matching_and_deleting_by_filter():
    store = {c.id: c for c in (chunk("a", {"k": 1}, score=0.9), chunk("b", {"k": 2}), chunk("c", {"k": 1}))}
    index = InMemoryIndex(["metadata.k"])
    index.rebuild(store)
    f = clause("metadata.k", Op.EQ, 1)
    assert q.find_matching_chunk_ids(store, f) == ["a", "c"]
    assert q.delete_chunks_by_filters(store, None, index) == 0
    assert q.delete_chunks_by_filters(store, f, index) == 2
    assert q.delete_chunks_by_filters(store, f, index) == 0
    assert list(store) == ["b"]
    assert index.get_candidate_ids_for_eq("metadata.k", 1) == set()
    assert q.delete_chunks_by_filters(store, QueryFilter(filters=[]), index) == 1
    assert store == {}


def test_collect_and_intersect_equality_clauses():
    a, b = clause("metadata.a", Op.EQ, 1), clause("metadata.b", Op.EQ, "x")
    nested = group("and", a)
    assert q._collect_eq_clauses(group("and", a, clause("metadata.c", Op.GT, 1), b, nested)) == [a, b]
    assert q._collect_eq_clauses(group("or", a)) == [a]
    assert q._collect_eq_clauses(group("or", a, b)) == []
    assert q._collect_eq_clauses(group("not", a)) == []
    index = InMemoryIndex(["metadata.a", "metadata.b"])
    for c in (chunk("c1", {"a": 1, "b": "x"}), chunk("c2", {"a": 1, "b": "y"})):
        index.index_chunk(c)
    assert q._intersect_candidate_ids(index, []) is None
    assert q._intersect_candidate_ids(index, [clause("metadata.z", Op.EQ, 1)]) is None
    ids = q._intersect_candidate_ids(index, [a])
    assert ids == {"c1", "c2"}
    ids.add("zz")
    assert index.get_candidate_ids_for_eq("metadata.a", 1) == {"c1", "c2"}
    assert q._intersect_candidate_ids(index, [a, b]) == {"c1"}


# --- similarity search ------------------------------------------------------------------------


def test_similarity_search_ranks_copies_with_scores():
    store = {
        "far": chunk("far", {"vector": [0.0, 1.0]}),
        "tie1": chunk("tie1", {"vector": [1.0, 0.0], "k": 1}),
        "tie2": chunk("tie2", {"vector": [2.0, 0.0], "k": 2}),
        "tuple": chunk("tuple", {"vector": (1.0, 0.0)}),
        "none": chunk("none"),
    }
    found = q.similarity_search([1.0, 0.0], store, None)
    assert _ids(found) == ["tie1", "tie2", "far"]
    assert found[0].score == pytest.approx(1.0) and found[2].score == pytest.approx(0.0)
    assert store["tie1"].score is None and found[0] is not store["tie1"]
    assert _ids(q.similarity_search([1.0, 0.0], store, None, QueryOptions(limit=1))) == ["tie1"]
    assert _ids(q.similarity_search([1.0, 0.0], store, None, QueryOptions(limit=1, offset=1))) == ["tie2"]
    assert q.similarity_search([1.0, 0.0], store, None, QueryOptions(limit=0)) == []
    assert q.similarity_search([1.0, 0.0], store, None, QueryOptions(limit=2, offset=5)) == []
    only = q.similarity_search([1.0, 0.0], store, clause("metadata.k", Op.EQ, 2).to_query_filter())
    assert _ids(only) == ["tie2"]
    with pytest.raises(ValueError, match="order is not supported for vector similarity retrieval."):
        q.similarity_search([1.0, 0.0], store, None, QueryOptions(order_by="id"))
    assert q.similarity_search([1.0, 0.0], {"none": chunk("none")}, None, QueryOptions(order_by="id")) == []
    with pytest.raises(ValueError, match="same length"):
        q.similarity_search([1.0, 0.0, 0.0], store, None)


def test_similarity_matches_double_precision_cosine():
    import random

    rng = random.Random(5)
    vectors = {f"c{i}": [rng.gauss(0, 1) for _ in range(33)] for i in range(200)}
    store = {cid: chunk(cid, {"vector": v}) for cid, v in vectors.items()}
    query = [rng.gauss(0, 1) for _ in range(33)]

    def cos(a, b):
        return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))

    found = q.similarity_search(query, store, None, QueryOptions(limit=10))
    expected = sorted(vectors, key=lambda cid: -cos(query, vectors[cid]))[:10]
    assert _ids(found) == expected
    for c in found:
        assert c.score == pytest.approx(cos(query, vectors[c.id]), abs=1e-5)
