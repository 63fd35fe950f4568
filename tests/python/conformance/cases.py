"""The filter conformance table: one small fixture of twelve chunks and, per
case, the ids every back end must select. Where an engine differs, the case
names the engine and the reason (a documented gap of that engine or the
query shape it is given); nothing else may differ."""

from dataclasses import dataclass, field

from vorn_core.schema import Chunk
from vorn_datastore.core.filters import FilterClause, FilterOperator, QueryFilter
from vorn_datastore.core.filters import filter as F

FIXTURE = [
    Chunk(id="c01", content="the quick brown fox", metadata={
        "author": "ann", "rank": 1, "price": 9.5, "active": True, "tags": ["red", "blue"], "code": "007",
        "title": "hello world", "name": "alpha", "info": {"lang": "en", "pages": 10}}),
    Chunk(id="c02", content="lazy dogs sleep", metadata={
        "author": "bob", "rank": 2, "price": 20.5, "active": False, "tags": ["blue"], "code": "42",
        "title": "hello there", "name": "beta", "info": {"lang": "de", "pages": 250}}),
    Chunk(id="c03", content="brown bears fish", metadata={
        "author": "ann", "rank": 3, "price": 15.25, "active": True, "tags": ["green"], "code": "100",
        "info": {"lang": "en"}}),
    Chunk(id="c04", content="quick thinking", metadata={
        "author": "cy", "rank": 4, "active": False, "tags": ["red", "green", "blue"], "sign": "a+b:(c)*?"}),
    Chunk(id="c05", content="hello world", metadata={}),
    Chunk(id="c06", content="empty tags here", metadata={"author": "dee", "rank": 6, "price": 0.5, "tags": []}),
    Chunk(id="c07", content="seven is a number", metadata={
        "author": "Ann", "rank": 7, "price": 7.5, "code": "7", "active": True}),
    Chunk(id="c08", content="space cadet", metadata={
        "author": "ann smith", "rank": 8, "title": "hello  world", "info": {"lang": "en", "pages": 8}}),
    Chunk(id="c09", content="c++ & rust: (fast) [yes]", metadata={
        "sign": '"quoted" \\ back/slash', "rank": 9, "author": "o'neil"}),
    Chunk(id="c10", content="deep nesting", metadata={"info": {"lang": "fr", "meta": {"level": 2}}, "rank": 10}),
    Chunk(id="c11", content="true facts", metadata={"active": True, "rank": 11, "price": 110.5}),
    Chunk(id="c12", content="last one", metadata={"author": "eve", "rank": 12, "tags": ["red"], "code": "0042"}),
]
ALL_IDS = frozenset(c.id for c in FIXTURE)

ELASTIC_LIKE = ("elasticsearch", "opensearch")

# Why an engine differs, once per reason.
NEGATION = "NIN is a must_not query: documents without the field match"
EMPTY_BOOL = "ALL of an empty list is a bool query without clauses, which matches every document"
SCALAR_AS_LIST = "the engines index a scalar like a one-element list"
EMPTY_LIST_UNINDEXED = "an empty list indexes no value, so the field does not exist"
NUMBER_AS_TEXT = "a number matched against a text field is compared as its text"
IDS_EXACT = "document ids match exactly only; a range on the id is refused"
# the SQL store on each database, the PostgreSQL store and its vector capability
SQL = ("sqlite", "postgres", "mariadb", "postgresql", "postgresql_vector")
SQL_NULL = "SQL's three-valued logic: a missing key is NULL, which neither a comparison nor its negation selects"
SQL_EMPTY_NIN = "NOT IN an empty list is true on every row, missing key included"
SQL_NUMBER_CAST = "a JSON element compared with a number is cast to a number, so the text \"0042\" is 42"
# Redis (the query layer and the Redis store)
TEXT_WORDS = "a text field matches the words of the value, in any case and order"
TEXT_SIGNS = "a text field keeps words only: signs split the value and stop words are dropped"
STOP_WORDS = "stop words are not indexed in text fields (an index made with the default stop-word list)"
TOP_LEVEL_ONLY = "only top-level metadata keys are index fields"
NO_ID_FIELD = "the chunk id is the hash key, not an index field"
UNINDEXED = "a metadata key without an index field (only top-level keys have one) is refused"
ID_TAG = "the chunk id is a TAG field: ranges take numeric fields only"
RANGES_ON_NUMBERS = "range operators take numbers on numeric fields only"
# (the store's full-text delete compares a TEXT field with a text value on the
# server, in text order: what the time-to-live eviction's expiry filter needs)
NEGATED_WORDS = "NIN negates the words match, so documents without the field match too"
# Milvus: a comparison on a JSON key the record lacks is unknown, so it matches
# nothing, negated or not; milvus-lite refuses in/not in on a JSON key (a
# Milvus server takes them); ANY is declared and refused by the translator.
JSON_MISSING_UNKNOWN = "a comparison on a missing JSON key is unknown: neither it nor its negation matches"
IN_ON_JSON_GAP = "milvus-lite refuses in/not in on a JSON path (docs/engines.md)"
ANY_REFUSED = "ANY is declared by the full-text capability and refused by the expression translator"
# Cypher (Neo4j, FalkorDB) and nGQL (NebulaGraph), kept as the translators state
# it: over nodes holding these metadata as properties, a comparison with a
# property the node lacks is null, and so is its negation, so NOT and != over a
# missing property exclude the node, as SQL does. The graph stores hold no
# chunks this table can load; their translators' own cases run beside their
# modules (tests/python/vorn_datastore/data_store/).
GRAPH = ("neo4j", "falkordb", "nebula")
GRAPH_NULL = "a comparison with a missing property is null, and so is its negation: NOT and != exclude the node"


@dataclass(frozen=True)
class Refused:
    """The operation fails with this error type and a message containing `text`."""

    error: type
    text: str


@dataclass(frozen=True)
class Case:
    name: str
    filters: object
    expected: frozenset | Refused
    # engine -> (what that engine gives instead, why)
    differs: dict = field(default_factory=dict)
    # what the case runs by; an empty filter is no delete of everything
    modes: tuple = ("retrieve", "size", "delete")

    def operators(self) -> set:
        return set(_operators(self.filters))

    def expected_for(self, engine: str):
        return self.differs[engine][0] if engine in self.differs else self.expected


def _operators(f):
    if isinstance(f, FilterClause):
        yield f.operator
    else:
        for child in f.filters:
            yield from _operators(child)


def ids(*names):
    return frozenset(names)


def all_but(*names):
    return ALL_IDS - set(names)


def _elastic(result, why):
    return {engine: (result, why) for engine in ELASTIC_LIKE}


# Chroma: metadata keeps scalars only (lists and mappings are stored as one
# tagged JSON text), ids select only, and its client checks operands.
CHROMA_FLAT = "Chroma stores a nested mapping as one JSON text: a dotted path names a flat key"
CHROMA_RANGE = Refused(ValueError, "Expected operand value to be an int or a float")
CHROMA_EMPTY_LIST = Refused(ValueError, "Expected where operand value to be a non-empty list")
CHROMA_NIN = "Chroma's $nin matches records without the field"
CHROMA_ID = Refused(NotImplementedError, "only EQ and IN are allowed")


def _chroma(result, why):
    return {"chroma": (result, why)}


def _redis(result, why):
    # "redis": the query layer on an index of its own; "redis_store" and
    # "redis_vector": the data store's full-text and vector capabilities, whose
    # index keeps no stop words
    return {"redis": (result, why), "redis_store": (result, why), "redis_vector": (result, why)}


def _redis_without_id_field(result, why):
    # the store's capabilities hold the chunk id as a TAG field of their index;
    # the query layer's own index has none
    return {"redis": (result, why)}


def _redis_unindexed(key, query_layer_result=None):
    # the store's capabilities refuse a metadata key their index has no field
    # for; the query layer on its own matches nothing on it
    refused = Refused(ValueError, f"Filter key '{key}' is not a field of Redis index")
    differs = {"redis_store": (refused, UNINDEXED), "redis_vector": (refused, UNINDEXED)}
    if query_layer_result is not None:
        differs["redis"] = (query_layer_result, TOP_LEVEL_ONLY)
    return differs


def _sql(result, why, engines=SQL):
    return {engine: (result, why) for engine in engines}


def _milvus(result, why):
    return {"milvus": (result, why)}


def _graph(result, why):
    return {engine: (result, why) for engine in GRAPH}


MILVUS_IN_GAP = _milvus(Refused(Exception, "left side of 'in' must be a field reference"), IN_ON_JSON_GAP)
MILVUS_ANY = _milvus(
    Refused(Exception, "Operator <FilterOperator.ANY: 'any'> is not directly supported by Milvus"), ANY_REFUSED)


NOT_TWO = Refused(ValueError, "NOT condition must have exactly one filter, got 2")

# None as a filter value. The in-memory store, the SQL stores and Milvus test
# EQ and NE for a missing or null value; an order against None matches nothing.
NULL_REFUSED = "the engine's filters hold no null value: the translator refuses None"
MILVUS_NULL_ORDER = "Milvus tests EQ and NE with None for nullness; an order against None is refused"
SQL_NULL_ORDER = "SQL's three-valued logic: an order against NULL is unknown, and so is its negation"


def _none_refused(symbol, milvus_member=None):
    refused = Refused(ValueError, f"Filter value cannot be None for operator {symbol}")
    differs = {**_elastic(refused, NULL_REFUSED), **_redis(refused, NULL_REFUSED), **_chroma(refused, NULL_REFUSED)}
    if milvus_member:
        differs.update(_milvus(Refused(ValueError, f"Filter value cannot be None for {milvus_member} operator"),
                               MILVUS_NULL_ORDER))
    return differs

CASES = [
    # comparisons
    Case("eq_text", F.eq("metadata.author", "ann"), ids("c01", "c03"), _redis(ids("c01", "c03", "c07", "c08"), TEXT_WORDS)),
    Case("eq_int", F.eq("metadata.rank", 3), ids("c03")),
    Case("eq_float", F.eq("metadata.price", 15.25), ids("c03")),
    Case("eq_true", F.eq("metadata.active", True), ids("c01", "c03", "c07", "c11")),
    Case("eq_false", F.eq("metadata.active", False), ids("c02", "c04")),
    Case("eq_spaces", F.eq("metadata.author", "ann smith"), ids("c08")),
    Case("eq_double_space", F.eq("metadata.title", "hello  world"), ids("c08"), _redis(ids("c01", "c08"), TEXT_WORDS)),
    Case("eq_reserved_signs", F.eq("metadata.sign", "a+b:(c)*?"), ids("c04"), _redis(ids(), TEXT_SIGNS)),
    Case("eq_quotes_backslash", F.eq("metadata.sign", '"quoted" \\ back/slash'), ids("c09"), _redis(ids(), TEXT_SIGNS)),
    Case("eq_apostrophe", F.eq("metadata.author", "o'neil"), ids("c09")),
    Case("eq_numeric_text", F.eq("metadata.code", "42"), ids("c02")),
    Case("eq_number_on_numeric_text", F.eq("metadata.code", 42), ids(),
         {**_elastic(ids("c02"), NUMBER_AS_TEXT), **_redis(ids("c02"), NUMBER_AS_TEXT),
          **_sql(ids("c02", "c12"), SQL_NUMBER_CAST, SQL[:3])}),
    Case("eq_nested", F.eq("metadata.info.lang", "en"), ids("c01", "c03", "c08"),
         {**_redis_unindexed("metadata.info.lang", ids()), **_chroma(ids(), CHROMA_FLAT)}),
    Case("eq_deeply_nested", F.eq("metadata.info.meta.level", 2), ids("c10"),
         {**_redis_unindexed("metadata.info.meta.level", ids()), **_chroma(ids(), CHROMA_FLAT)}),
    Case("eq_missing_field", F.eq("metadata.nothing", "x"), ids(), _redis_unindexed("metadata.nothing")),
    Case("ne_text", F.ne("metadata.author", "ann"), all_but("c01", "c03"),
         {**_redis(all_but("c01", "c03", "c07", "c08"), TEXT_WORDS),
          **_milvus(all_but("c01", "c03", "c05", "c10", "c11"), JSON_MISSING_UNKNOWN),
          **_sql(ids("c02", "c04", "c06", "c07", "c08", "c09", "c12"), SQL_NULL),
          **_graph(ids("c02", "c04", "c06", "c07", "c08", "c09", "c12"), GRAPH_NULL)}),
    Case("ne_bool", F.ne("metadata.active", True), all_but("c01", "c03", "c07", "c11"),
         {**_milvus(ids("c02", "c04"), JSON_MISSING_UNKNOWN), **_sql(ids("c02", "c04"), SQL_NULL),
          **_graph(ids("c02", "c04"), GRAPH_NULL)}),
    Case("gt_int", F.gt("metadata.rank", 9), ids("c10", "c11", "c12")),
    Case("gte_int", F.gte("metadata.rank", 9), ids("c09", "c10", "c11", "c12")),
    Case("lt_float", F.lt("metadata.price", 10), ids("c01", "c06", "c07")),
    Case("lte_float", F.lte("metadata.price", 15.25), ids("c01", "c03", "c06", "c07")),
    Case("gt_numeric_text", F.gt("metadata.code", "050"), ids("c02", "c03", "c07"),
         {**_redis(Refused(ValueError, "can only be used with NUMERIC fields"), RANGES_ON_NUMBERS),
          **_chroma(CHROMA_RANGE, "Chroma's range operators take numbers only")}, modes=("retrieve", "size")),
    Case("gt_numeric_text_delete", F.gt("metadata.code", "050"), ids("c02", "c03", "c07"),
         {"redis": (Refused(ValueError, "can only be used with NUMERIC fields"), RANGES_ON_NUMBERS),
          "redis_vector": (Refused(ValueError, "can only be used with NUMERIC fields"), RANGES_ON_NUMBERS),
          **_chroma(CHROMA_RANGE, "Chroma's range operators take numbers only")}, modes=("delete",)),
    Case("gt_nested", F.gt("metadata.info.pages", 9), ids("c01", "c02"),
         {**_redis_unindexed("metadata.info.pages", ids()), **_chroma(ids(), CHROMA_FLAT)}),
    # None: equality tests for a missing or null value, an order matches nothing
    Case("eq_none", F.eq("metadata.price", None), ids("c04", "c05", "c08", "c09", "c10", "c12"), _none_refused("==")),
    Case("ne_none", F.ne("metadata.price", None), ids("c01", "c02", "c03", "c06", "c07", "c11"), _none_refused("!=")),
    Case("gt_none", F.gt("metadata.price", None), ids(), _none_refused(">", "GT")),
    Case("not_lte_none", F.not_(F.lte("metadata.rank", None)), ALL_IDS,
         {**_none_refused("<=", "LTE"), **_sql(ids(), SQL_NULL_ORDER)}),
    # lists
    Case("in_text", F.in_("metadata.author", ["bob", "cy"]), ids("c02", "c04"), MILVUS_IN_GAP),
    Case("in_int", F.in_("metadata.rank", [1, 12]), ids("c01", "c12"), MILVUS_IN_GAP),
    Case("in_empty", F.in_("metadata.author", []), ids(),
         {**MILVUS_IN_GAP, **_chroma(CHROMA_EMPTY_LIST, "Chroma refuses an empty list")}),
    Case("nin_text", F.nin("metadata.author", ["ann", "bob"]), ids("c04", "c06", "c07", "c08", "c09", "c12"),
         {**_elastic(all_but("c01", "c02", "c03"), NEGATION),
          **_redis(all_but("c01", "c02", "c03", "c07", "c08"), NEGATED_WORDS), **MILVUS_IN_GAP,
          **_chroma(all_but("c01", "c02", "c03"), CHROMA_NIN)}),
    Case("nin_empty", F.nin("metadata.author", []), all_but("c05", "c10", "c11"),
         {**_elastic(ALL_IDS, NEGATION), **_redis(ALL_IDS, NEGATION), **MILVUS_IN_GAP, **_sql(ALL_IDS, SQL_EMPTY_NIN),
          **_chroma(CHROMA_EMPTY_LIST, "Chroma refuses an empty list")}),
    Case("any_list", F.any_("metadata.tags", ["green", "yellow"]), ids("c03", "c04"), MILVUS_ANY),
    Case("any_empty", F.any_("metadata.tags", []), ids(), MILVUS_ANY),
    Case("any_on_scalar", F.any_("metadata.author", ["bob"]), ids(),
         {**_elastic(ids("c02"), SCALAR_AS_LIST), **MILVUS_ANY}),
    Case("all_list", F.all_("metadata.tags", ["red", "blue"]), ids("c01", "c04")),
    Case("all_empty", F.all_("metadata.tags", []), ids("c01", "c02", "c03", "c04", "c06", "c12"),
         _elastic(ALL_IDS, EMPTY_BOOL)),
    Case("array_contains", F.array_contains("metadata.tags", "green"), ids("c03", "c04"),
         _chroma(Refused(NotImplementedError, "array membership"), "Chroma metadata holds no lists")),
    Case("array_contains_shared", F.array_contains("metadata.tags", "blue"), ids("c01", "c02", "c04"),
         _chroma(Refused(NotImplementedError, "array membership"), "Chroma metadata holds no lists")),
    # text
    Case("text_contains_word", F.text_contains("content", "brown"), ids("c01", "c03")),
    Case("text_contains_words", F.text_contains("content", "quick brown"), ids("c01")),
    Case("text_contains_among_signs", F.text_contains("content", "rust"), ids("c09")),
    Case("text_contains_metadata", F.text_contains("metadata.title", "there"), ids("c02"), {"redis": (ids(), STOP_WORDS)}),
    Case("fuzzy_one_edit", F.fuzzy("metadata.name", "alpho"), ids("c01")),
    Case("fuzzy_exact", F.fuzzy("metadata.name", "beta"), ids("c02")),
    # exists
    Case("exists_nested", F.exists("metadata.info.lang"), ids("c01", "c02", "c03", "c08", "c10")),
    Case("exists_false_value", F.exists("metadata.active"), ids("c01", "c02", "c03", "c04", "c07", "c11")),
    Case("exists_empty_list", F.exists("metadata.tags"), ids("c01", "c02", "c03", "c04", "c06", "c12"),
         _elastic(ids("c01", "c02", "c03", "c04", "c12"), EMPTY_LIST_UNINDEXED)),
    # the chunk's own fields
    Case("id_eq", F.eq("id", "c03"), ids("c03"), _redis_without_id_field(ids(), NO_ID_FIELD)),
    Case("id_ne", F.ne("id", "c12"), all_but("c12"),
         {**_redis_without_id_field(ALL_IDS, NO_ID_FIELD), **_chroma(CHROMA_ID, "a Chroma request keeps listed ids only")}),
    Case("id_in", F.in_("id", ["c01", "c05", "zz"]), ids("c01", "c05"), _redis_without_id_field(ids(), NO_ID_FIELD)),
    Case("id_nin", F.nin("id", ["c01", "c02"]), all_but("c01", "c02"),
         {**_redis_without_id_field(ALL_IDS, NO_ID_FIELD), **_chroma(CHROMA_ID, "a Chroma request keeps listed ids only")}),
    Case("id_range", F.gt("id", "c10"), ids("c11", "c12"),
         {**_elastic(Refused(ValueError, 'Operator > is not supported on the "id" field'), IDS_EXACT),
          **_redis_without_id_field(Refused(TypeError, "Operator > requires numeric value, got str"), NO_ID_FIELD),
          "redis_store": (Refused(ValueError, "field 'id' is of type TAG"), ID_TAG),
          "redis_vector": (Refused(ValueError, "field 'id' is of type TAG"), ID_TAG),
          **_chroma(CHROMA_ID, "a Chroma request keeps listed ids only")}),
    Case("content_eq", F.eq("content", "hello world"), ids("c05"),
         _chroma(Refused(NotImplementedError, "Unsupported content filter operator"), "Chroma matches substrings only")),
    Case("content_exists", F.exists("content"), ALL_IDS),
    # combinations
    Case("and", F.and_(F.eq("metadata.author", "ann"), F.eq("metadata.active", True)), ids("c01", "c03"),
         _redis(ids("c01", "c03", "c07"), TEXT_WORDS)),
    Case("or", F.or_(F.lt("metadata.rank", 2), F.gt("metadata.rank", 11)), ids("c01", "c12")),
    Case("not", F.not_(F.exists("metadata.active")), ids("c05", "c06", "c08", "c09", "c10", "c12")),
    Case("nested_and_or_not",
         F.and_(F.or_(F.eq("metadata.info.lang", "en"), F.eq("metadata.author", "bob")),
                F.not_(F.gt("metadata.price", 10))),
         ids("c01", "c08"), {**_redis_unindexed("metadata.info.lang", ids()),
                             **_milvus(ids("c01"), JSON_MISSING_UNKNOWN),
                             **_sql(ids("c01"), SQL_NULL), **_chroma(ids(), CHROMA_FLAT)}),
    Case("or_of_and_and_id",
         F.or_(F.and_(F.gte("metadata.rank", 11), F.eq("metadata.active", True)), F.eq("id", "c05")),
         ids("c05", "c11"),
         {**_redis_without_id_field(ids("c11"), NO_ID_FIELD),
          **_chroma(Refused(NotImplementedError, "ChromaDB cannot express an OR across id, content and metadata"),
                    "a Chroma request restricts by its id list and its where filter together")}),
    Case("not_of_two", QueryFilter(filters=[F.eq("metadata.rank", 1), F.eq("metadata.rank", 2)], condition="not"),
         NOT_TWO),
    Case("not_of_two_nested",
         F.or_(F.eq("id", "c01"),
               QueryFilter(filters=[F.eq("metadata.rank", 1), F.exists("metadata.tags")], condition="not")),
         NOT_TWO),
    Case("empty_filter", QueryFilter(filters=[]), ALL_IDS, modes=("retrieve", "size")),
]

# Every operator and condition is exercised.
assert {op for case in CASES for op in case.operators()} == set(FilterOperator)


# Ordering by a metadata number, among the chunks a range selects. The SQL
# stores cast an ordered JSON element by its key's name: integers and
# floating-point numbers for the numeric names ("price", "score", "count" ...),
# text for every other key.
SQL_TEXT_ORDER = "a metadata key outside the numeric names orders as text: \"10\" before \"9\""


@dataclass(frozen=True)
class OrderCase:
    name: str
    filters: object
    order_by: str
    expected: tuple
    differs: dict = field(default_factory=dict)

    def expected_for(self, engine: str):
        return self.differs[engine][0] if engine in self.differs else self.expected


ORDER_CASES = [
    OrderCase("rank_ascending", F.gte("metadata.rank", 8), "metadata.rank", ("c08", "c09", "c10", "c11", "c12"),
              _sql(("c10", "c11", "c12", "c08", "c09"), SQL_TEXT_ORDER, SQL[:4])),
    # "price" is one of the numeric names: the SQL stores order it as a number
    OrderCase("price_ascending", F.gte("metadata.price", 7), "metadata.price", ("c07", "c01", "c03", "c02", "c11")),
]

