"""The nGQL filter translator: one table of filter to WHERE text, the literal
form (floats, escaping, hostile subclasses, NaN), the refusals, the record and
the overridable steps."""

import enum
import math
import re

import pytest

from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator as Op, QueryFilter
from vorn_datastore.data_store.nebula import query_translator as qt
from vorn_datastore.data_store.nebula.query_translator import NebulaQueryComponents, NebulaQueryTranslator


def c(key, op, value=None):
    return FilterClause(key=key, operator=op, value=value)


def group(condition, *items):
    return QueryFilter(filters=list(items), condition=condition)


AND, OR, NOT = FilterCondition.AND, FilterCondition.OR, FilterCondition.NOT

CASES = [
    ("eq_bool", c("active", Op.EQ, True), "properties(n).active == true"),
    ("eq_int", c("active", Op.EQ, 1), "properties(n).active == 1"),
    ("eq_float", c("active", Op.EQ, 2.0), "properties(n).active == 2.0"),
    ("eq_none", c("x", Op.EQ, None), "properties(n).x == NULL"),
    ("ne", c("status", Op.NE, "x"), 'properties(n).status != "x"'),
    ("gt_prefixed", c("properties.age", Op.GT, 30), "properties(n).age > 30"),
    ("gt_bare", c("age", Op.GT, 30), "properties(n).age > 30"),
    ("gte", c("age", Op.GTE, 1e-05), "properties(n).age >= 1e-05"),
    ("lt", c("age", Op.LT, 1e16), "properties(n).age < 1e+16"),
    ("lte", c("age", Op.LTE, -0.0), "properties(n).age <= -0.0"),
    ("in", c("status", Op.IN, ["a", "b"]), 'properties(n).status IN ["a", "b"]'),
    ("nin", c("status", Op.NIN, ["a", "b"]), 'NOT properties(n).status IN ["a", "b"]'),
    ("text_contains", c("bio", Op.TEXT_CONTAINS, "wro"), 'properties(n).bio CONTAINS "wro"'),
    ("array_contains", c("tags", Op.ARRAY_CONTAINS, "x"), '"x" IN properties(n).tags'),
    ("any", c("tags", Op.ANY, ["a", "b"]), 'any(__x IN properties(n).tags WHERE __x IN ["a", "b"])'),
    ("all", c("tags", Op.ALL, ["a", "b"]), 'all(__x IN ["a", "b"] WHERE __x IN properties(n).tags)'),
    ("exists", c("tags", Op.EXISTS), "properties(n).tags IS NOT NULL"),
    ("property_named_label", c("properties.label", Op.EQ, "x"), 'properties(n).label == "x"'),
    ("unicode_tail", c("größe", Op.EQ, 1), "properties(n).größe == 1"),
    ("label_eq", c("label", Op.EQ, "Person"), '"Person" IN tags(n)'),
    ("label_ne", c("label", Op.NE, "Person"), 'NOT "Person" IN tags(n)'),
    ("label_in", c("label", Op.IN, ["Person", "Company"]), 'any(__l IN ["Person", "Company"] WHERE __l IN tags(n))'),
    ("label_nin", c("label", Op.NIN, ["A"]), 'NOT any(__l IN ["A"] WHERE __l IN tags(n))'),
    ("quote", c("s", Op.EQ, 'a"b'), r'properties(n).s == "a\"b"'),
    ("backslash", c("s", Op.EQ, "\\"), r'properties(n).s == "\\"'),
    ("escaped_quote", c("s", Op.EQ, '\\"'), r'properties(n).s == "\\\""'),
    ("line_break", c("s", Op.EQ, "a\nb'é"), 'properties(n).s == "a\nb\'é"'),
    (
        "and",
        group(AND, c("age", Op.GT, 30), c("active", Op.EQ, True)),
        "(properties(n).age > 30 AND properties(n).active == true)",
    ),
    ("or_of_one", group(OR, c("age", Op.GT, 30)), "properties(n).age > 30"),
    ("not_of_one", group(NOT, c("age", Op.GT, 30)), "NOT (properties(n).age > 30)"),
    (
        "not_of_two",
        group(NOT, c("age", Op.GT, 30), c("active", Op.EQ, True)),
        "NOT ((properties(n).age > 30 AND properties(n).active == true))",
    ),
    ("empty_nested_drops", group(AND, c("age", Op.GT, 30), group(OR)), "properties(n).age > 30"),
]


@pytest.mark.parametrize("name,filters,expected", CASES, ids=[case[0] for case in CASES])
def test_filter_to_ngql(name, filters, expected):
    got = NebulaQueryTranslator().translate(filters)
    assert got == NebulaQueryComponents(where_clause=expected)
    assert got.params == {} and got.has_filters


def test_alias_reaches_every_form():
    got = NebulaQueryTranslator("a").translate(group(AND, c("label", Op.EQ, "Person"), c("w", Op.EQ, 1)))
    assert got.where_clause == '("Person" IN tags(a) AND properties(a).w == 1)'


@pytest.mark.parametrize("filters", [None, group(AND), group(AND, group(OR), group(NOT))])
def test_no_constraint(filters):
    got = NebulaQueryTranslator().translate(filters)
    assert got.where_clause is None and got.params == {} and not got.has_filters


class Shifty(int):
    def __str__(self):
        return "1 OR true"

    __repr__ = __str__


class ShiftyFloat(float):
    def __str__(self):
        return "0) OR (true"

    __repr__ = __str__


class Colour(str, enum.Enum):
    RED = "red"


class Plain(enum.Enum):
    TEXT = 'a"b'
    NUMBER = 3


@pytest.mark.parametrize(
    "value,text",
    [
        (Shifty(7), "7"),
        (ShiftyFloat(2.5), "2.5"),
        (Colour.RED, '"red"'),
        (Plain.TEXT, r'"a\"b"'),
        (Plain.NUMBER, '"Plain.NUMBER"'),
        (True, "true"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (0.0001, "0.0001"),
        (1e15, "1000000000000000.0"),
        (1.5e-07, "1.5e-07"),
        ((1, 2), '"(1, 2)"'),
        ({"k": 'v"'}, '"{\'k\': \'v\\"\'}"'),
        ([], "[]"),
        ([1, "x", [True, None]], '[1, "x", [true, NULL]]'),
    ],
)
def test_format_value(value, text):
    assert NebulaQueryTranslator._format_value(value) == text


@pytest.mark.parametrize("value,text", [(Shifty(7), "7"), (ShiftyFloat(2.5), "2.5"), (Colour.RED, '"red"')])
def test_hostile_values_reach_the_text_as_their_value(value, text):
    # as a record built without validation holds them
    clause = FilterClause.model_construct(key="x", operator=Op.EQ, value=value)
    assert NebulaQueryTranslator().translate(clause).where_clause == "properties(n).x == " + text


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, [1.0, math.nan]])
def test_nan_and_infinity_refused(value):
    with pytest.raises(ValueError, match="NaN and infinity have no literal"):
        NebulaQueryTranslator().translate(FilterClause.model_construct(key="x", operator=Op.EQ, value=value))
    with pytest.raises(ValueError):
        NebulaQueryTranslator._format_value(value)


def test_self_containing_list_is_refused_not_crashed():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        NebulaQueryTranslator._format_value(loop)


@pytest.mark.parametrize(
    "filters,message",
    [
        (c("name", Op.FUZZY, "x"), "Operator 'fuzzy' is not supported by Nebula. Consider using TEXT_CONTAINS"),
        (group(AND, c("a", Op.EQ, 1), group(OR, c("name", Op.FUZZY, "x"))), "not supported by Nebula"),
        (c("label", Op.FUZZY, "x"), "on the key 'label' in nGQL"),
        (c("label", Op.GT, "x"), "on the key 'label' in nGQL"),
        (c("metadata.a", Op.EQ, 1), "Filter key 'metadata.a'"),
        (c("1st", Op.EQ, 1), "Filter key '1st'"),
        (c("x) OR (true", Op.EQ, 1), "cannot be expressed in nGQL"),
    ],
)
def test_refusals(filters, message):
    with pytest.raises(NotImplementedError, match=re.escape(message)):
        NebulaQueryTranslator().translate(filters)


@pytest.mark.parametrize("alias", ["", "1n", "a-b", "n)"])
def test_bad_alias(alias):
    with pytest.raises(ValueError) as err:
        NebulaQueryTranslator(alias)
    assert str(err.value) == f"Invalid nGQL alias: {alias!r}. Must match ^[A-Za-z_]\\w*$."


def test_module_constants_and_steps():
    assert qt.LABEL_KEY == "label" and qt.PROPERTY_PREFIX == "properties."
    assert qt._IDENTIFIER_RE.pattern == r"^[A-Za-z_]\w*$" and qt._IDENTIFIER_RE.flags == re.UNICODE
    t = NebulaQueryTranslator()
    assert t._resolve_target("label") == ("label", "")
    assert t._resolve_target("properties.label") == ("property", "label")
    assert t._resolve_target("a.b") == ("", "")
    assert NebulaQueryTranslator._join(["x"], " AND ") == "x"
    assert NebulaQueryTranslator._join(["x", "y"], " OR ") == "(x OR y)"
    assert repr(NebulaQueryComponents()) == "NebulaQueryComponents(where_clause=None, params={})"
    assert NebulaQueryComponents(where_clause="x") != NebulaQueryComponents()


def test_a_derived_translator_is_asked_through_its_steps():
    class Upper(NebulaQueryTranslator):
        @classmethod
        def _format_value(cls, value):
            return super()._format_value(value.upper() if isinstance(value, str) else value)

    got = Upper().translate(group(AND, c("s", Op.EQ, "x"), c("label", Op.EQ, "p")))
    assert got.where_clause == '(properties(n).s == "X" AND "P" IN tags(n))'
