"""The shared filter translator: the native walk and the step-by-step walk of a
subclass agree on every conformance case, builders and steps replaced by a
subclass are honoured, the engines' query objects come out as the JSON the
core produces, errors are wrapped and logged, and options shape a search."""

import logging

import pytest

from conformance.cases import CASES, Refused
from elastic_dict_translator import DictQueryTranslator
from vorn_datastore.core.filters import FilterClause, OrderSpec, QueryFilter, QueryOptions
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator

LOGGER = "DictQueryTranslator"


class StepTranslator(DictQueryTranslator):
    """Replaces a step (calling on through super), so translate walks step by step."""

    def _translate_filter_clause(self, clause):
        return super()._translate_filter_clause(clause)


class DslTranslator(ElasticLikeQueryTranslator):
    """Builders on the Elasticsearch client's query classes, as an engine subclass writes them."""

    def __init__(self):
        super().__init__()
        from elasticsearch.dsl import query

        self.q = query

    def _create_term_query(self, field, value):
        return self.q.Term(**{field: value})

    def _create_terms_query(self, field, values):
        return self.q.Terms(**{field: values})

    def _create_range_query(self, field, gt=None, gte=None, lt=None, lte=None):
        return self.q.Range(**{field: {k: v for k, v in dict(gt=gt, gte=gte, lt=lt, lte=lte).items() if v is not None}})

    def _create_match_query(self, field, value, operator="and"):
        return self.q.Match(**{field: {"query": value, "operator": operator}})

    def _create_fuzzy_query(self, field, value):
        return self.q.Match(**{field: {"query": value, "fuzziness": "AUTO"}})

    def _create_exists_query(self, field):
        return self.q.Exists(field=field)

    def _create_ids_query(self, values):
        return self.q.Ids(values=values)

    def _create_bool_query(self, must=None, should=None, must_not=None, filter=None, minimum_should_match=None):
        parts = dict(must=must, should=should, must_not=must_not, filter=filter)
        parts = {k: v for k, v in parts.items() if v}
        if minimum_should_match is not None:
            parts["minimum_should_match"] = minimum_should_match
        return self.q.Bool(**parts)


def outcome(translator, filters):
    try:
        return translator.translate(filters)
    except Exception as exc:
        return (type(exc), str(exc), type(exc.__cause__))


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_native_and_stepwise_walks_agree(case):
    assert outcome(DictQueryTranslator(), case.filters) == outcome(StepTranslator(), case.filters)


@pytest.mark.parametrize("case", [c for c in CASES if not isinstance(c.expected_for("elasticsearch"), Refused)], ids=lambda c: c.name)
def test_client_query_objects_carry_the_same_json(case):
    pytest.importorskip("elasticsearch")
    expected = DictQueryTranslator().translate(case.filters)
    query = DslTranslator().translate(case.filters)
    assert (query.to_dict() if query is not None else None) == expected


def test_builders_are_called_innermost_first_and_replaced_builders_are_honoured():
    calls = []

    class Recording(DictQueryTranslator):
        def _create_term_query(self, field, value):
            calls.append(("term", field, value))
            return {"term": {field: {"value": value, "boost": 2}}}

        def _create_bool_query(self, **parts):
            calls.append(("bool", sorted(parts)))
            return super()._create_bool_query(**parts)

    f = F.or_(F.eq("metadata.a", "x"), F.not_(F.eq("metadata.b", 1)))
    query = Recording().translate(f)
    assert calls == [("term", "metadata.a.keyword", "x"), ("term", "metadata.b", 1), ("bool", ["must_not"]),
                     ("bool", ["minimum_should_match", "should"])]
    assert query["bool"]["should"][0] == {"term": {"metadata.a.keyword": {"value": "x", "boost": 2}}}


def test_a_replaced_step_is_used():
    class Raw(DictQueryTranslator):
        def _get_field_name(self, key, value):
            return key + ".raw"

    class Upper(DictQueryTranslator):
        def _create_text_contains_query(self, key, value):
            return super()._create_text_contains_query(key, value.upper())

    assert Raw().translate(F.in_("metadata.k", ["a", "b"]).to_query_filter()) == {
        "terms": {"metadata.k.raw": ["a", "b"]}}
    assert Upper().translate(F.text_contains("content", "hi").to_query_filter()) == {
        "match": {"text": {"query": "HI", "operator": "and"}}}


def test_content_addresses_the_query_field():
    f = F.and_(F.eq("content", "x"), F.exists("content"))
    assert DictQueryTranslator(query_field="body").translate(f) == {
        "bool": {"must": [{"term": {"body.keyword": "x"}}, {"exists": {"field": "body"}}]}}


@pytest.mark.parametrize("translator", [DictQueryTranslator, StepTranslator])
def test_a_lone_clause_is_a_one_clause_filter(translator):
    assert translator().translate(F.eq("id", "c1")) == {"ids": {"values": ["c1"]}}


@pytest.mark.parametrize("filters", [None, QueryFilter(filters=[]), F.and_(), F.not_(F.and_())])
def test_nothing_to_filter_on(filters, caplog):
    with caplog.at_level(logging.ERROR):
        assert DictQueryTranslator().translate(filters) is None
    assert not caplog.records


ERRORS = [
    ("not_two", QueryFilter(filters=[F.eq("k", 1), F.eq("k", 2)], condition="not"), ValueError,
     "NOT condition must have exactly one filter, got 2"),
    ("gt_list", F.gt("k", [1]).to_query_filter() if False else QueryFilter(filters=[
        FilterClause(key="k", value=[1], operator=">")]), TypeError,
     "Operator > requires numeric or string value, got list"),
    ("in_text", QueryFilter(filters=[FilterClause(key="k", value="a", operator="in")]), TypeError,
     "Operator IN requires list value, got str"),
    ("fuzzy_int", QueryFilter(filters=[FilterClause(key="k", value=5, operator="fuzzy")]), TypeError,
     "FUZZY operator requires string value, got int"),
    ("text_contains_int", QueryFilter(filters=[FilterClause(key="k", value=5, operator="text_contains")]), TypeError,
     "TEXT_CONTAINS operator requires string value, got int"),
    ("none_value", QueryFilter(filters=[FilterClause(key="k", value=None, operator="==")]), ValueError,
     "Filter value cannot be None for operator =="),
    ("id_range", QueryFilter(filters=[FilterClause(key="id", value="a", operator="<")]), NotImplementedError,
     'Operator < is not supported on the "id" field; ids match exactly only'),
    ("unknown_operator", QueryFilter(filters=[FilterClause.model_construct(key="k", value=1, operator="~")]),
     ValueError, "Unknown operator: ~"),
    ("invalid_filter_type", QueryFilter.model_construct(filters=[{"key": "k"}], condition="and"), ValueError,
     "Invalid filter type: <class 'dict'>"),
    ("unknown_condition", QueryFilter.model_construct(filters=[F.eq("k", 1)], condition="xor"), ValueError,
     "Unknown condition: xor"),
]


@pytest.mark.parametrize("translator", [DictQueryTranslator, StepTranslator])
@pytest.mark.parametrize("name,filters,cause,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_are_logged_and_wrapped(translator, name, filters, cause, message, caplog):
    with caplog.at_level(logging.ERROR):
        with pytest.raises(ValueError) as info:
            translator().translate(filters)
    assert str(info.value) == "Invalid filter structure: " + message
    assert type(info.value.__cause__) is cause
    assert [r.getMessage() for r in caplog.records] == ["Failed to translate filter: " + message]
    assert caplog.records[0].name == translator.__name__


def test_a_builder_error_is_wrapped_too():
    class Broken(DictQueryTranslator):
        def _create_exists_query(self, field):
            raise KeyError(field)

    with pytest.raises(ValueError, match=r"^Invalid filter structure: 'metadata.x'$"):
        Broken().translate(F.exists("metadata.x").to_query_filter())


def test_the_base_needs_its_builders():
    with pytest.raises(TypeError, match="abstract"):
        ElasticLikeQueryTranslator()

    class NoIds(ElasticLikeQueryTranslator):
        _create_term_query = _create_terms_query = _create_range_query = DictQueryTranslator._create_term_query
        _create_match_query = _create_fuzzy_query = _create_exists_query = DictQueryTranslator._create_term_query
        _create_bool_query = DictQueryTranslator._create_bool_query

    with pytest.raises(ValueError, match="Invalid filter structure"):
        NoIds().translate(F.eq("id", "x").to_query_filter())
    assert NoIds()._logger.name == "NoIds"


class RecordingSearch:
    def __init__(self, calls=()):
        self.calls = list(calls)

    def _then(self, *call):
        return RecordingSearch(self.calls + [call])

    def __getitem__(self, item):
        return self._then("slice", item.start, item.stop)

    def source(self, **kwargs):
        return self._then("source", kwargs)

    def sort(self, *specs, **kwargs):
        return self._then("sort", specs)

    def query(self, query):
        return self._then("query", query)


OPTION_CASES = [
    ("none", None, []),
    ("limit", QueryOptions(limit=10), [("slice", 0, 10)]),
    ("limit_offset", QueryOptions(limit=10, offset=20), [("slice", 20, 30)]),
    ("empty_page", QueryOptions(limit=0, offset=5), [("slice", 5, 5)]),
    ("fields", QueryOptions(include_fields=["text", "metadata"]), [("source", {"includes": ["text", "metadata"]})]),
    ("no_fields", QueryOptions(include_fields=[]), []),
    ("order", QueryOptions(order=[OrderSpec(field="metadata.age", direction="desc")]),
     [("sort", ({"metadata.age": {"order": "desc"}},))]),
    ("order_nulls", QueryOptions(order=[OrderSpec(field="a", direction="asc", nulls="first"),
                                        OrderSpec(field="b", direction="desc", nulls="last")]),
     [("sort", ({"a": {"order": "asc", "missing": "_first"}}, {"b": {"order": "desc", "missing": "_last"}}))]),
    ("legacy_order", QueryOptions(order_by="created_at", order_desc=True),
     [("sort", ({"created_at": {"order": "desc"}},))]),
    ("search_fields_ignored", QueryOptions(search_fields=["x"]), []),
    ("all", QueryOptions(limit=2, offset=1, include_fields=["text"], order=[OrderSpec(field="a", direction="asc")]),
     [("slice", 1, 3), ("source", {"includes": ["text"]}), ("sort", ({"a": {"order": "asc"}},))]),
]


@pytest.mark.parametrize("name,options,calls", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_apply_options(name, options, calls):
    assert DictQueryTranslator().apply_options(RecordingSearch(), options).calls == calls


def test_apply_filters_and_options():
    t = DictQueryTranslator()
    search = t.apply_filters_and_options(RecordingSearch(), F.eq("metadata.a", 1).to_query_filter(),
                                         QueryOptions(limit=1))
    assert search.calls == [("query", {"term": {"metadata.a": 1}}), ("slice", 0, 1)]
    assert t.apply_filters_and_options(RecordingSearch(), QueryFilter(filters=[])).calls == []
    with pytest.raises(ValueError, match="Invalid filter structure"):
        t.apply_filters_and_options(RecordingSearch(), QueryFilter(filters=[FilterClause(key="k", value=1,
                                                                                         operator="in")]),
                                    QueryOptions(limit=1))


def test_options_on_the_clients_search_object():
    dsl = pytest.importorskip("elasticsearch.dsl")
    options = QueryOptions(limit=5, offset=10, include_fields=["text"], order=[
        OrderSpec(field="metadata.rank", direction="desc", nulls="last")])
    search = DictQueryTranslator().apply_filters_and_options(dsl.AsyncSearch(index="i"), F.eq("metadata.a", "x"),
                                                             options)
    assert search.to_dict() == {"query": {"term": {"metadata.a.keyword": "x"}}, "from": 10, "size": 5,
                                "_source": {"includes": ["text"]},
                                "sort": [{"metadata.rank": {"order": "desc", "missing": "_last"}}]}
