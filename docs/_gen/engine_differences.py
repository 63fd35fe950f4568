"""MkDocs hook: the engine-differences page is generated from the filter
conformance table that CI runs (tests/python/conformance/cases.py) and the
per-engine defaults its tests check (tests/python/conformance/defaults.py),
so the page says what the suite checks and nothing else.

The page holds the marker ``<!-- generated: engine differences -->``; this
hook replaces it. Importing the table needs the built package on the path
(``PYTHONPATH=src:build/dev``, as scripts/test sets it)."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARKER = "<!-- generated: engine differences -->"
PAGE = "engines/differences.md"

# What each name of the table stands for, and the page that describes it.
BACKENDS = {
    "memory": ("`InMemoryDataStore`, full text (the reference: every case as the table says)", "in-memory.md"),
    "elasticsearch": ("`ElasticsearchDataStore` full text; its vector and hybrid capabilities", "elasticsearch.md"),
    "opensearch": ("`OpenSearchDataStore` full text; its vector and hybrid capabilities", "opensearch.md"),
    "redis": ("the Redis query layer on an index of its own (default stop words)", "redis.md"),
    "redis_store": ("`RedisDataStore` full text", "redis.md"),
    "redis_vector": ("`RedisDataStore` vector", "redis.md"),
    "milvus": ("`MilvusDataStore` full text, vector and hybrid", "milvus.md"),
    "chroma": ("`ChromaDataStore` full text and vector", "chroma.md"),
    "sqlite": ("`SQLDataStore` on SQLite", "sql.md"),
    "postgres": ("`SQLDataStore` on PostgreSQL", "sql.md"),
    "mariadb": ("`SQLDataStore` on MariaDB", "sql.md"),
    "postgresql": ("`PostgreSQLDataStore` full text", "postgresql.md"),
    "postgresql_vector": ("`PostgreSQLDataStore` vector", "postgresql.md"),
    "neo4j": ("the Neo4j graph stores' property filters (Cypher)", "neo4j.md"),
    "falkordb": ("the FalkorDB graph stores' property filters (Cypher)", "falkordb.md"),
    "nebula": ("the NebulaGraph graph stores' property filters (nGQL)", "nebula.md"),
}

FUNCTIONS = {"==": "eq", "!=": "ne", ">": "gt", "<": "lt", ">=": "gte", "<=": "lte", "in": "in_", "nin": "nin",
             "any": "any_", "all": "all_", "array_contains": "array_contains", "text_contains": "text_contains",
             "exists": "exists", "fuzzy": "fuzzy"}


def _load():
    tests = str(ROOT / "tests" / "python")
    if tests not in sys.path:
        sys.path.insert(0, tests)
    from conformance import cases, defaults

    return cases, defaults


def render_filter(f) -> str:
    if hasattr(f, "operator"):
        op = str(f.operator.value)
        if op == "exists":
            return f"exists({f.key!r})"
        return f"{FUNCTIONS[op]}({f.key!r}, {f.value!r})"
    inner = ", ".join(render_filter(c) for c in f.filters)
    return {"and": "and_", "or": "or_", "not": "not_"}[str(f.condition.value)] + f"({inner})"


def render_result(result, cases) -> str:
    if isinstance(result, cases.Refused):
        return f"raises `{result.error.__name__}` ({result.text})"
    if isinstance(result, tuple):
        return ", ".join(result)
    if result == cases.ALL_IDS:
        return "all 12"
    if not result:
        return "none"
    missing = sorted(cases.ALL_IDS - result)
    if len(missing) < len(result):
        return "all but " + ", ".join(missing)
    return ", ".join(sorted(result))


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def _code(text: str) -> str:
    # a table cell: backquotes around the filter, pipes escaped
    return "`" + text.replace("|", "\\|").replace("`", "'") + "`"


def generate() -> str:
    cases, defaults = _load()
    engines = sorted({e for c in cases.CASES + cases.ORDER_CASES for e in c.differs} | {"memory"})
    unknown = [e for e in engines if e not in BACKENDS]
    if unknown:
        raise ValueError(f"engine-differences hook: describe {unknown} in BACKENDS")
    out = []
    out.append("## Defaults\n")
    out.append("What an engine does when the call does not say (checked by "
               "`tests/python/conformance/test_engine_defaults.py` on the real engines).\n")
    out.append("| back end | results without a limit | score of a vector hit | a filter key without `metadata.` |")
    out.append("| --- | --- | --- | --- |")
    for d in defaults.DEFAULTS:
        out.append(f"| [{_cell(d.label)}]({d.page}) | {_cell(d.result_size_text)} | {_cell(d.score_text)} "
                   f"| {_cell(d.bare_key_text)} |")
    out.append("")
    out.append("## The fixture\n")
    out.append("Twelve chunks, `c01` to `c12`, with metadata of every kind (text, numbers, booleans, lists, "
               "nested mappings, missing keys). Each case below names the chunks a filter must select; "
               "a back end runs every case whose operators it declares, by `retrieve`, `get_size` and "
               "`delete`.\n")
    out.append("| chunk | content | metadata |")
    out.append("| --- | --- | --- |")
    for c in cases.FIXTURE:
        out.append(f"| {c.id} | {_cell(c.content)} | {_code(repr(c.metadata))} |")
    out.append("")
    out.append("## Filter cases\n")
    out.append("| case | filter | selects | where an engine differs |")
    out.append("| --- | --- | --- | --- |")
    for case in cases.CASES:
        differs = "<br>".join(f"**{e}**: {_cell(render_result(r, cases))}" for e, (r, _) in sorted(case.differs.items()))
        out.append(f"| {case.name} | {_code(render_filter(case.filters)) if case.filters.__class__.__name__ != 'QueryFilter' or case.filters.filters else '(no clause)'} "
                   f"| {_cell(render_result(case.expected, cases))} | {differs} |")
    out.append("")
    out.append("## Ordering cases\n")
    out.append("| case | filter | ordered by | order | where an engine differs |")
    out.append("| --- | --- | --- | --- | --- |")
    for case in cases.ORDER_CASES:
        differs = "<br>".join(f"**{e}**: {', '.join(r)}" for e, (r, _) in sorted(case.differs.items()))
        out.append(f"| {case.name} | {_code(render_filter(case.filters))} | `{case.order_by}` "
                   f"| {', '.join(case.expected)} | {differs} |")
    out.append("")
    out.append("## By engine\n")
    for engine in engines:
        label, page = BACKENDS[engine]
        rows = [(c.name, c.differs[engine]) for c in cases.CASES + cases.ORDER_CASES if engine in c.differs]
        out.append(f'### {engine} {{ #{engine.replace("_", "-")} }}\n')
        out.append(f"{label}; see [its page]({page}).\n")
        if not rows:
            out.append("Every case as the table says.\n")
            continue
        out.append("| case | gives | why |")
        out.append("| --- | --- | --- |")
        for name, (result, why) in rows:
            out.append(f"| {name} | {_cell(render_result(result, cases))} | {_cell(why)} |")
        out.append("")
    return "\n".join(out) + "\n"


def on_page_markdown(markdown, page, config, files):
    if page.file.src_uri != PAGE:
        return markdown
    if MARKER not in markdown:
        raise ValueError(f"{PAGE} lost its marker {MARKER!r}")
    return markdown.replace(MARKER, generate())
