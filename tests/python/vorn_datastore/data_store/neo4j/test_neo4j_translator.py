"""The Cypher filter translator bound for Neo4j: one table of filter to
WHERE text and parameters, the refusals, the record, and each WHERE run on a
small graph so that the text means what the filter says."""

import re

import pytest

from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator as Op, QueryFilter
from vorn_datastore.data_store.neo4j import Neo4jQueryComponents, Neo4jQueryTranslator
from vorn_datastore.data_store.neo4j import query_translator as qt


def c(key, op, value=None):
    return FilterClause(key=key, operator=op, value=value)


def group(condition, *items):
    return QueryFilter(filters=list(items), condition=condition)


AND, OR, NOT = FilterCondition.AND, FilterCondition.OR, FilterCondition.NOT

CASES = [
    ("eq", c("age", Op.EQ, 30), "n.age = $p0", {"p0": 30}),
    ("eq_prefixed", c("properties.age", Op.EQ, 30), "n.age = $p0", {"p0": 30}),
    ("ne", c("status", Op.NE, "x"), "n.status <> $p0", {"p0": "x"}),
    ("gt", c("age", Op.GT, 1), "n.age > $p0", {"p0": 1}),
    ("gte", c("age", Op.GTE, 1.5), "n.age >= $p0", {"p0": 1.5}),
    ("lt", c("age", Op.LT, 1), "n.age < $p0", {"p0": 1}),
    ("lte", c("age", Op.LTE, 1), "n.age <= $p0", {"p0": 1}),
    ("in", c("status", Op.IN, ["a", "b"]), "n.status IN $p0", {"p0": ["a", "b"]}),
    ("nin", c("status", Op.NIN, ["a"]), "NOT n.status IN $p0", {"p0": ["a"]}),
    ("text_contains", c("bio", Op.TEXT_CONTAINS, "wro"), "n.bio CONTAINS $p0", {"p0": "wro"}),
    ("array_contains", c("tags", Op.ARRAY_CONTAINS, "x"), "$p0 IN n.tags", {"p0": "x"}),
    ("any", c("tags", Op.ANY, ["a", "b"]), "any(__x IN n.tags WHERE __x IN $p0)", {"p0": ["a", "b"]}),
    ("all", c("tags", Op.ALL, ["a", "b"]), "all(__x IN $p0 WHERE __x IN n.tags)", {"p0": ["a", "b"]}),
    ("exists", c("tags", Op.EXISTS), "n.tags IS NOT NULL", {}),
    ("property_named_label", c("properties.label", Op.EQ, "x"), "n.label = $p0", {"p0": "x"}),
    ("label_eq", c("label", Op.EQ, "Person"), "$p0 IN labels(n)", {"p0": "Person"}),
    ("label_ne", c("label", Op.NE, "Person"), "NOT $p0 IN labels(n)", {"p0": "Person"}),
    ("label_in", c("label", Op.IN, ["A", "B"]), "any(__l IN $p0 WHERE __l IN labels(n))", {"p0": ["A", "B"]}),
    ("label_nin", c("label", Op.NIN, ["A"]), "NOT any(__l IN $p0 WHERE __l IN labels(n))", {"p0": ["A"]}),
    ("and", group(AND, c("a", Op.EQ, 1), c("b", Op.EQ, 2)), "(n.a = $p0 AND n.b = $p1)", {"p0": 1, "p1": 2}),
    ("or", group(OR, c("a", Op.EQ, 1), c("b", Op.EQ, 2)), "(n.a = $p0 OR n.b = $p1)", {"p0": 1, "p1": 2}),
    ("or_of_one", group(OR, c("a", Op.EQ, 1)), "n.a = $p0", {"p0": 1}),
    ("not_one", group(NOT, c("a", Op.EQ, 1)), "NOT (n.a = $p0)", {"p0": 1}),
    ("not_two", group(NOT, c("a", Op.EQ, 1), c("b", Op.EQ, 2)), "NOT ((n.a = $p0 AND n.b = $p1))", {"p0": 1, "p1": 2}),
    (
        "nested",
        group(AND, group(OR, c("a", Op.EQ, 1), c("b", Op.EQ, 2)), c("c", Op.EQ, 3)),
        "((n.a = $p0 OR n.b = $p1) AND n.c = $p2)",
        {"p0": 1, "p1": 2, "p2": 3},
    ),
    ("empty_not_vanishes", group(AND, c("a", Op.EQ, 1), group(NOT)), "n.a = $p0", {"p0": 1}),
    ("exists_keeps_its_number", group(AND, c("t", Op.EXISTS), c("b", Op.EQ, 1)), "(n.t IS NOT NULL AND n.b = $p1)", {"p1": 1}),
]


@pytest.fixture(params=["native", "through_the_instance"])
def translator_class(request):
    """The class itself (its native walk) and a subclass (every step through the instance)."""
    if request.param == "native":
        return Neo4jQueryTranslator

    class Derived(Neo4jQueryTranslator):
        pass

    return Derived


@pytest.mark.parametrize(("name", "filters", "where", "params"), CASES, ids=[case[0] for case in CASES])
def test_translation_table(translator_class, name, filters, where, params):
    got = translator_class().translate(filters)
    assert got == Neo4jQueryComponents(where_clause=where, params=params)
    assert got.has_filters


def test_values_are_bound_as_given_and_numbering_restarts(translator_class):
    filters = group(AND, *[c(f"k{i}", Op.EQ, i) for i in range(11)], c("v", Op.IN, [3, 1, 2]))
    values = filters.filters[-1].value
    translator = translator_class()
    first, second = translator.translate(filters), translator.translate(filters)
    assert first == second and first.params is not second.params
    assert "n.k10 = $p10" in first.where_clause and first.params["p11"] is values


@pytest.mark.parametrize("filters", [None, QueryFilter(filters=[]), group(AND, group(OR))])
def test_no_constraint_gives_empty_components(translator_class, filters):
    got = translator_class().translate(filters)
    assert got == Neo4jQueryComponents() and not got.has_filters and got.params == {}


REFUSED = [
    ("fuzzy_property", c("name", Op.FUZZY, "x"), "Operator 'fuzzy' is not supported by Neo4j. Consider using TEXT_CONTAINS"),
    ("label_gt", c("label", Op.GT, "x"), "Operator '>' cannot be expressed on the key 'label'"),
    ("label_contains", c("label", Op.TEXT_CONTAINS, "x"), "Operator 'text_contains' cannot be expressed"),
    ("label_any", c("label", Op.ANY, ["x"]), "Operator 'any' cannot be expressed"),
    ("label_all", c("label", Op.ALL, ["x"]), "Operator 'all' cannot be expressed"),
    ("label_array_contains", c("label", Op.ARRAY_CONTAINS, "x"), "Operator 'array_contains' cannot be expressed"),
    ("label_exists", c("label", Op.EXISTS), "Operator 'exists' cannot be expressed"),
    ("label_fuzzy", c("label", Op.FUZZY, "x"), "Operator 'fuzzy' cannot be expressed"),
    ("nested_path", c("a.b", Op.EQ, 1), "Filter key 'a.b' (operator '==')"),
    ("prefixed_nested", c("properties.a.b", Op.GT, 1), "Filter key 'properties.a.b' (operator '>')"),
    ("bare_prefix", c("properties.", Op.EQ, 1), "Filter key 'properties.'"),
    ("leading_digit", c("1st", Op.EQ, 1), "Filter key '1st'"),
    ("injection", c("x = 1 OR true //", Op.EQ, 1), "cannot be expressed in Cypher"),
    ("trailing_line_break", c("name\n", Op.EQ, 1), "cannot be expressed in Cypher"),
]


@pytest.mark.parametrize(("name", "clause", "message"), REFUSED, ids=[r[0] for r in REFUSED])
def test_unexpressible_clauses_are_refused_not_dropped(translator_class, name, clause, message):
    # a dropped clause would widen the filter: counts too large, deletes too wide
    with pytest.raises(NotImplementedError, match=re.escape(message)):
        translator_class().translate(group(OR, c("ok", Op.EQ, 1), group(AND, clause)))


def test_hostile_values_stay_out_of_the_text(translator_class):
    evil = "x' OR 1=1 //`) DETACH DELETE n"
    got = translator_class().translate(group(AND, c("name", Op.EQ, evil), c("label", Op.IN, [evil])))
    assert evil not in got.where_clause and list(got.params.values()) == [evil, [evil]]


@pytest.mark.parametrize("alias", ["", "1n", "n-1", "a b", "a.b", "n\n", "ß", 5])
def test_alias_check(alias):
    with pytest.raises(ValueError, match=re.escape(f"Invalid Cypher alias: {alias!r}. Must match ^[A-Za-z_]\\w*$.")):
        Neo4jQueryTranslator(alias)


def test_alias_in_every_form_and_unicode_names():
    got = Neo4jQueryTranslator(alias="r_1").translate(group(AND, c("größe", Op.EQ, 1), c("label", Op.EQ, "K")))
    assert got.where_clause == "(r_1.größe = $p0 AND $p1 IN labels(r_1))"


def test_module_constants_and_steps():
    assert (qt.LABEL_KEY, qt.PROPERTY_PREFIX) == ("label", "properties.")
    assert isinstance(qt._IDENTIFIER_RE, re.Pattern) and qt._IDENTIFIER_RE.pattern == r"^[A-Za-z_]\w*$"
    t = Neo4jQueryTranslator()
    assert [t._resolve_target(k) for k in ("label", "properties.label", "a.b")] == [
        ("label", ""), ("property", "label"), ("", "")]
    counter = [0]
    assert [Neo4jQueryTranslator._next_param(counter) for _ in range(2)] == ["p0", "p1"] and counter == [2]
    assert Neo4jQueryTranslator._join(["a"], " OR ") == "a" and Neo4jQueryTranslator._join(["a", "b"], " OR ") == "(a OR b)"


def test_an_overridden_step_is_used():
    class Upper(Neo4jQueryTranslator):
        def _build_property_expr(self, property_name, operator, value, counter):
            text, params = super()._build_property_expr(property_name, operator, value, counter)
            return text.upper(), params

    assert Upper().translate(c("a", Op.EQ, 1)).where_clause == "N.A = $P0"


def test_components_record():
    a, b = Neo4jQueryComponents(), Neo4jQueryComponents()
    assert a.params == {} and a.params is not b.params and a == b and not a.has_filters
    assert Neo4jQueryComponents("", {"p0": 1}).has_filters  # presence, not truth
    assert repr(Neo4jQueryComponents("x", {})) == "Neo4jQueryComponents(where_clause='x', params={})"
    assert Neo4jQueryComponents.__hash__ is None and Neo4jQueryComponents("x") != Neo4jQueryComponents("y")


# --- each WHERE on the engine ------------------------------------------------------

FOUR_NODES = [
    ("A", {"key": "a", "tags": ["x", "y"], "age": 10, "bio": "graph theory"}),
    ("B", {"key": "b", "tags": ["y"], "age": 20, "bio": "number theory"}),
    ("A", {"key": "c", "tags": ["z"], "age": 30}),
    ("C", {"key": "d", "age": 40, "bio": "graphs"}),
]
ON_ENGINE = [
    (c("tags", Op.ANY, ["x", "z"]), {"a", "c"}),
    (c("tags", Op.ALL, ["y", "x"]), {"a"}),
    (c("tags", Op.ARRAY_CONTAINS, "y"), {"a", "b"}),
    (c("tags", Op.EXISTS), {"a", "b", "c"}),
    (c("bio", Op.TEXT_CONTAINS, "graph"), {"a", "d"}),
    (c("label", Op.IN, ["B", "C"]), {"b", "d"}),
    (c("label", Op.NIN, ["A"]), {"b", "d"}),
    (group(NOT, c("label", Op.EQ, "A"), c("age", Op.GT, 15)), {"a", "b", "d"}),
    (group(OR, c("age", Op.LT, 15), group(AND, c("age", Op.GTE, 30), c("key", Op.NE, "d"))), {"a", "c"}),
]


@pytest.mark.engine("neo4j")
async def test_each_where_selects_what_the_filter_says(neo4j_driver):
    for label, props in FOUR_NODES:
        await neo4j_driver.execute_query(f"CREATE (n:{label}) SET n = $p", p=props)
    for filters, expected in ON_ENGINE:
        got = Neo4jQueryTranslator().translate(filters)
        records, _, _ = await neo4j_driver.execute_query(
            f"MATCH (n) WHERE {got.where_clause} RETURN n.key AS key", parameters_=got.params)
        assert {r["key"] for r in records} == expected, got.where_clause
