"""The Cypher filter translator bound again for FalkorDB: the Neo4j binding's
tables of cases (loaded from its test module, not copied) give the same texts
and parameters, the same refusals with the FalkorDB FUZZY message, and on the
engine each WHERE selects what the filter says."""

import importlib.util
import pathlib
import re

import pytest

from vorn_datastore.data_store.falkordb import FalkorDBQueryComponents, FalkorDBQueryTranslator
from vorn_datastore.data_store.falkordb import query_translator as qt
from vorn_datastore.data_store.neo4j import Neo4jQueryTranslator


def _neo4j_tables():
    path = pathlib.Path(__file__).parents[1] / "neo4j" / "test_neo4j_translator.py"
    spec = importlib.util.spec_from_file_location("_neo4j_translator_tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


T = _neo4j_tables()
FUZZY = (
    "Operator 'fuzzy' is not supported by FalkorDB. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer."
)


@pytest.mark.parametrize(("name", "filters", "where", "params"), T.CASES, ids=[case[0] for case in T.CASES])
def test_translation_table(name, filters, where, params):
    got = FalkorDBQueryTranslator().translate(filters)
    assert got == FalkorDBQueryComponents(where_clause=where, params=params) and got.has_filters
    other = Neo4jQueryTranslator().translate(filters)
    assert (other.where_clause, other.params) == (got.where_clause, got.params)


@pytest.mark.parametrize(("name", "clause", "message"), T.REFUSED, ids=[r[0] for r in T.REFUSED])
def test_unexpressible_clauses_are_refused(name, clause, message):
    if name == "fuzzy_property":
        message = FUZZY
    with pytest.raises(NotImplementedError, match=re.escape(message)):
        FalkorDBQueryTranslator().translate(T.group(T.OR, T.c("ok", T.Op.EQ, 1), T.group(T.AND, clause)))


def test_fuzzy_message_in_full_and_empty_filters():
    with pytest.raises(NotImplementedError) as info:
        FalkorDBQueryTranslator().translate(T.c("name", T.Op.FUZZY, "x"))
    assert str(info.value) == FUZZY
    assert FalkorDBQueryTranslator().translate(None) == FalkorDBQueryComponents()


@pytest.mark.parametrize("alias", ["", "1n", "a b", "n\n", 5])
def test_alias_check(alias):
    with pytest.raises(ValueError, match=re.escape(f"Invalid Cypher alias: {alias!r}. Must match ^[A-Za-z_]\\w*$.")):
        FalkorDBQueryTranslator(alias)


def test_constants_and_components_record():
    assert (qt.LABEL_KEY, qt.PROPERTY_PREFIX, qt._IDENTIFIER_RE.pattern) == ("label", "properties.", r"^[A-Za-z_]\w*$")
    assert FalkorDBQueryTranslator(alias="m").translate(T.c("a", T.Op.EQ, 1)).where_clause == "m.a = $p0"
    a, b = FalkorDBQueryComponents(), FalkorDBQueryComponents()
    assert a == b and a.params is not b.params and not a.has_filters
    assert FalkorDBQueryComponents("", {}).has_filters
    assert repr(FalkorDBQueryComponents("x", {"p0": 1})) == "FalkorDBQueryComponents(where_clause='x', params={'p0': 1})"
    assert FalkorDBQueryComponents("x") != FalkorDBQueryComponents("y")


@pytest.mark.engine("falkordb")
async def test_each_where_selects_what_the_filter_says(falkordb_client):
    graph = falkordb_client.select_graph("translator_where")
    for label, props in T.FOUR_NODES:
        await graph.query(f"CREATE (n:{label}) SET n = $p", {"p": props})
    for filters, expected in T.ON_ENGINE:
        got = FalkorDBQueryTranslator().translate(filters)
        result = await graph.ro_query(f"MATCH (n) WHERE {got.where_clause} RETURN n.key", got.params)
        assert {row[0] for row in result.result_set} == expected, got.where_clause
