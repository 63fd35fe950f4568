"""The shared core of the Elasticsearch-like engines against the raw clients.

- Translation: a 20-clause filter becomes the Elasticsearch client's query
  objects through the shared translator (native walk, the engine's builders
  wrapping each JSON node) against the same translation steps written in
  Python (keyword rule, list, range and text checks) on the same builders.
- Filtered count and filtered search on the Elasticsearch node (200 documents):
  through the core (translate, `get_index_count_with_filters`; translate and
  apply options to the client's search object, `safe_execute`,
  `create_chunks_from_hits`) against the raw client sending the same request
  bodies (and turning the same hits into the same chunks); the search also
  against the client's own search object sending that body without the core,
  which shows what the client's search layer itself costs.
- Update by query of 10,000 documents on the OpenSearch node: the core's
  `_update_by_query` (script built from the update values, retry wrapper,
  refresh) against the raw client's `update_by_query` with the same body and
  a refresh.

Every case runs its variants interleaved; medians per call and their ratios.

Run: PYTHONPATH=src:build/dev:tests/python python3 benchmarks/bench_elastic_core.py [--quick]
"""

from __future__ import annotations

import asyncio
import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from harness import Bench  # noqa: E402

from vorn_core.schema import Chunk  # noqa: E402
from vorn_datastore.core.filters import FilterClause, OrderSpec, QueryFilter, QueryOptions  # noqa: E402
from vorn_datastore.core.filters import filter as F  # noqa: E402
from vorn_datastore.data_store._elastic_core.elastic_like_core import ElasticLikeCore  # noqa: E402
from vorn_datastore.data_store._elastic_core.query_translator import ElasticLikeQueryTranslator  # noqa: E402

from elasticsearch.dsl import AsyncSearch, query as Q  # noqa: E402

ENGINES = pathlib.Path("/tmp/vorn-engines")


class DslTranslator(ElasticLikeQueryTranslator):
    """The engine builders, as the Elasticsearch back end writes them."""

    def _create_term_query(self, field, value):
        return Q.Term(**{field: value})

    def _create_terms_query(self, field, values):
        return Q.Terms(**{field: values})

    def _create_range_query(self, field, gt=None, gte=None, lt=None, lte=None):
        return Q.Range(**{field: {k: v for k, v in (("gt", gt), ("gte", gte), ("lt", lt), ("lte", lte)) if v is not None}})

    def _create_match_query(self, field, value, operator="and"):
        return Q.Match(**{field: {"query": value, "operator": operator}})

    def _create_fuzzy_query(self, field, value):
        return Q.Match(**{field: {"query": value, "fuzziness": "AUTO"}})

    def _create_exists_query(self, field):
        return Q.Exists(field=field)

    def _create_ids_query(self, values):
        return Q.Ids(values=values)

    def _create_bool_query(self, must=None, should=None, must_not=None, filter=None, minimum_should_match=None):
        parts = {k: v for k, v in (("must", must), ("should", should), ("must_not", must_not), ("filter", filter)) if v}
        if minimum_should_match is not None:
            parts["minimum_should_match"] = minimum_should_match
        return Q.Bool(**parts)


class PythonStepTranslator(DslTranslator):
    """The translation's own steps written in Python (the operator families,
    the keyword rule, the checks) over the same builders: what the translator
    costs when it is not native."""

    def translate(self, filters):
        return None if not filters.filters else self._py_level(filters)

    def _py_level(self, f):
        parts = []
        for child in f.filters:
            q = self._py_clause(child) if isinstance(child, FilterClause) else self._py_level(child)
            if q is not None:
                parts.append(q)
        if not parts:
            return None
        if f.condition == "and":
            return parts[0] if len(parts) == 1 else self._create_bool_query(must=parts)
        if f.condition == "or":
            return parts[0] if len(parts) == 1 else self._create_bool_query(should=parts, minimum_should_match=1)
        if len(parts) != 1:
            raise ValueError(f"NOT condition must have exactly one filter, got {len(parts)}")
        return self._create_bool_query(must_not=parts)

    def _py_field(self, key, value):
        return f"{key}.keyword" if isinstance(value, str) else key

    def _py_clause(self, c):
        op, key, value = c.operator, c.key, c.value
        if key == "content":
            key = "text"
        if op == "exists":
            return self._create_exists_query(key)
        if value is None:
            raise ValueError(f"Filter value cannot be None for operator {op}")
        if op in ("==", "array_contains"):
            return self._create_term_query(self._py_field(key, value), value)
        if op == "!=":
            return self._create_bool_query(must_not=[self._create_term_query(self._py_field(key, value), value)])
        if op in (">", "<", ">=", "<="):
            if not isinstance(value, (int, float, str)):
                raise TypeError(f"Operator {op} requires numeric or string value, got {type(value).__name__}")
            return self._create_range_query(key, **{{">": "gt", "<": "lt", ">=": "gte", "<=": "lte"}[op]: value})
        if op in ("in", "any", "nin", "all"):
            if not isinstance(value, list):
                raise TypeError(f"Operator {op.upper()} requires list value, got {type(value).__name__}")
            if op == "all":
                return self._create_bool_query(must=[self._create_term_query(self._py_field(key, v), v) for v in value])
            terms = self._create_terms_query(self._py_field(key, value[0] if value else ""), value)
            return self._create_bool_query(must_not=[terms]) if op == "nin" else terms
        if op == "text_contains":
            if not isinstance(value, str):
                raise TypeError(f"TEXT_CONTAINS operator requires string value, got {type(value).__name__}")
            return self._create_match_query(key, value, "and")
        if not isinstance(value, str):
            raise TypeError(f"FUZZY operator requires string value, got {type(value).__name__}")
        return self._create_fuzzy_query(key, value)


def twenty_clauses():
    return F.and_(
        F.eq("metadata.author", "ann"), F.ne("metadata.status", "draft"), F.gt("metadata.rank", 3),
        F.lte("metadata.price", 99.5), F.in_("metadata.tag", ["a", "b", "c"]), F.nin("metadata.lang", ["xx"]),
        F.or_(F.eq("metadata.active", True), F.exists("metadata.flag"), F.text_contains("content", "red fox"),
              F.all_("metadata.tags", ["x", "y"])),
        F.not_(F.eq("metadata.deleted", True)), F.array_contains("metadata.tags", "z"), F.gte("metadata.year", 2020),
        F.lt("metadata.year", 2030), F.any_("metadata.cats", ["p", "q"]),
        F.or_(F.fuzzy("metadata.name", "alpho"), F.eq("metadata.code", "007"), F.ne("metadata.kind", "x")),
        F.eq("metadata.info.lang", "en"), F.eq("metadata.n", 7),
    )


def bench_translation(bench):
    f = twenty_clauses()
    translator = DslTranslator()
    steps = PythonStepTranslator()
    assert translator.translate(f).to_dict() == steps.translate(f).to_dict()
    case = bench.compare("20-clause filter to the client's query objects", {
        "shared translator": lambda: translator.translate(f),
        "same steps in Python": lambda: steps.translate(f),
    })
    bench.table(case, baseline="shared translator")
    bench.target("translation: same steps in Python / shared translator",
                 case.ratio("same steps in Python", "shared translator"), at_least=1.0)


def run_async(loop, make):
    return lambda: loop.run_until_complete(make())


def bench_elasticsearch(bench, loop):
    from elasticsearch import AsyncElasticsearch

    info = json.loads((ENGINES / "elasticsearch.json").read_text())
    client = AsyncElasticsearch(info["url"])
    index = f"vorn-own-bench-{uuid.uuid4().hex[:10]}"
    translator = DslTranslator()
    core = ElasticLikeCore(index, client)
    f = F.and_(F.eq("metadata.tag", "t"), F.gte("metadata.rank", 50), F.lt("metadata.rank", 150))
    options = QueryOptions(limit=20, order=[OrderSpec(field="metadata.rank", direction="asc")])

    async def setup():
        await client.indices.create(index=index, settings={"number_of_replicas": 0})
        ops = []
        for i in range(200):
            ops += [{"index": {"_index": index, "_id": f"d{i}"}}, {"text": f"text {i}", "metadata": {"rank": i, "tag": "t"}}]
        await client.bulk(operations=ops, refresh=True)

    loop.run_until_complete(setup())
    body_query = translator.translate(f).to_dict()
    search_body = {"query": body_query, "from": 0, "size": 20, "sort": [{"metadata.rank": {"order": "asc"}}]}

    async def core_count():
        return await core.get_index_count_with_filters(translator.translate(f).to_dict())

    async def raw_count():
        return (await client.count(index=index, body={"query": body_query}))["count"]

    async def core_search():
        search = translator.apply_filters_and_options(AsyncSearch(using=client, index=index), f, options)
        response = await core.safe_execute(search)
        return core.create_chunks_from_hits(response["hits"]["hits"])

    async def dsl_search():
        # the same request through the client's own search object, without the core
        response = await AsyncSearch(using=client, index=index).update_from_dict(search_body).execute()
        return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=dict(h["_source"].get("metadata", {})))
                for h in response.to_dict()["hits"]["hits"]]

    async def raw_search():
        response = await client.search(index=index, body=search_body)
        return [Chunk(id=h["_id"], content=h["_source"].get("text", ""), metadata=dict(h["_source"].get("metadata", {})))
                for h in response["hits"]["hits"]]

    try:
        assert loop.run_until_complete(core_count()) == loop.run_until_complete(raw_count()) == 100
        assert [c.id for c in loop.run_until_complete(core_search())] == [c.id for c in loop.run_until_complete(raw_search())]
        cases = [
            bench.compare("filtered count (Elasticsearch)", {"core": run_async(loop, core_count),
                                                            "raw client": run_async(loop, raw_count)}),
            bench.compare("filtered search, 20 of 100 hits (Elasticsearch)",
                          {"core": run_async(loop, core_search), "raw client": run_async(loop, raw_search),
                           "client search object": run_async(loop, dsl_search)}),
        ]
        bench.table(cases, baseline="core")
        for case in cases:
            # within 1.2x of the raw client: raw / core at least 1 / 1.2
            bench.target(f"{case.name}: raw / core", case.ratio("raw client", "core"), at_least=1 / 1.2)
        bench.target("filtered search: client search object / core", cases[1].ratio("client search object", "core"),
                     at_least=1 / 1.2)
    finally:
        loop.run_until_complete(client.indices.delete(index=index, ignore_unavailable=True))
        loop.run_until_complete(client.close())


def bench_opensearch(bench, loop):
    from opensearchpy import AsyncOpenSearch
    from opensearchpy._async.helpers.update_by_query import AsyncUpdateByQuery
    from opensearchpy.exceptions import ConflictError
    from opensearchpy.helpers.query import MatchAll

    from elastic_dict_translator import DictQueryTranslator

    info = json.loads((ENGINES / "opensearch.json").read_text())
    client = AsyncOpenSearch(hosts=[info["url"]], http_auth=(info["user"], info["password"]))
    index = f"vorn-own-bench-{uuid.uuid4().hex[:10]}"
    core = ElasticLikeCore(index, client)
    translator = DictQueryTranslator()
    f = F.eq("metadata.tag", "t").to_query_filter()
    n = 10_000

    async def setup():
        await client.indices.create(index=index, body={"settings": {"number_of_replicas": 0}})
        for start in range(0, n, 2000):
            ops = []
            for i in range(start, start + 2000):
                ops += [{"index": {"_index": index, "_id": f"d{i}"}}, {"text": "t", "metadata": {"rank": i, "tag": "t"}}]
            await client.bulk(body=ops)
        await client.indices.refresh(index=index)

    loop.run_until_complete(setup())
    round_no = iter(range(1 << 30))

    async def core_update():
        values = {"metadata": {"seen": next(round_no)}}
        await core._update_by_query(values, translator, f, AsyncUpdateByQuery, MatchAll, ConflictError)

    async def raw_update():
        body = {"query": translator.translate(f), "script": {
            "source": "ctx._source.metadata.seen = params['metadata.seen']",
            "params": {"metadata.seen": next(round_no)}, "lang": "painless"}}
        response = await client.update_by_query(index=index, body=body)
        assert not response["failures"]
        await client.indices.refresh(index=index)

    try:
        case = bench.compare(f"update by query of {n} documents (OpenSearch)",
                             {"core": run_async(loop, core_update), "raw client": run_async(loop, raw_update)},
                             number=1)
        bench.table(case, baseline="core")
        bench.target(f"{case.name}: raw / core", case.ratio("raw client", "core"), at_least=1 / 1.2)
    finally:
        loop.run_until_complete(client.indices.delete(index=index, ignore=[404]))
        loop.run_until_complete(client.close())


def main():
    bench = Bench("Shared core of the Elasticsearch-like engines", libraries=["elasticsearch", "opensearch-py"])
    bench_translation(bench)
    loop = asyncio.new_event_loop()
    try:
        bench_elasticsearch(bench, loop)
        bench_opensearch(bench, loop)
    finally:
        loop.close()
    bench.finish()


if __name__ == "__main__":
    main()
