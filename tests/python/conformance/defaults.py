"""What each back end does when a call leaves it open: the number of chunks a
retrieval without a limit returns, the scale of a vector hit's score, and how
a filter key without the "metadata." prefix is read. The documentation's
engine-differences page is generated from this table; test_engine_defaults.py
checks every row on the real engine, on the conformance fixture (twelve
chunks, more than any engine's default page)."""

from dataclasses import dataclass

from conformance.cases import Refused, ids

EVERY = "every"  # a retrieval without a limit returns every match
RAW_COSINE = "raw cosine"  # the cosine similarity itself, in [-1, 1]
HALF_COSINE = "(1 + cosine) / 2"  # the cosine moved into [0, 1]

# The bare key "author" (the fixture's chunks keep it under metadata): c01 and
# c03 have author "ann"; what a back end makes of eq("author", "ann").
AS_METADATA = ids("c01", "c03")


@dataclass(frozen=True)
class Default:
    backend: str  # the back end, as test_engine_defaults.py builds it
    label: str
    page: str
    result_size: int | str  # EVERY or the default page size
    score: str | None  # None: a full-text capability (no similarity score)
    bare_key: frozenset | Refused

    @property
    def result_size_text(self) -> str:
        return "every match" if self.result_size == EVERY else f"{self.result_size}"

    @property
    def score_text(self) -> str:
        return "-" if self.score is None else self.score

    @property
    def bare_key_text(self) -> str:
        if isinstance(self.bare_key, Refused):
            if self.bare_key.error is Exception:
                return f"the engine refuses it ({self.bare_key.text})"
            return f"raises `{self.bare_key.error.__name__}`"
        if self.bare_key == AS_METADATA:
            return "read as `metadata.<key>`"
        return "matches nothing" if not self.bare_key else ", ".join(sorted(self.bare_key))


DEFAULTS = [
    Default("memory-fulltext", "in memory, full text", "in-memory.md", EVERY, None, AS_METADATA),
    Default("memory-vector", "in memory, vector", "in-memory.md", EVERY, RAW_COSINE, AS_METADATA),
    Default("redis-fulltext", "Redis, full text", "redis.md", 10, None, ids()),
    Default("redis-vector", "Redis, vector", "redis.md", 10, HALF_COSINE, ids()),
    Default("postgresql-fulltext", "PostgreSQL, full text", "postgresql.md", EVERY, None,
            Refused(ValueError, "author")),
    Default("postgresql-vector", "PostgreSQL, vector", "postgresql.md", 10, HALF_COSINE,
            Refused(ValueError, "author")),
    Default("elasticsearch-fulltext", "Elasticsearch, full text", "elasticsearch.md", 10, None, ids()),
    Default("opensearch-fulltext", "OpenSearch, full text", "opensearch.md", 10, None, ids()),
    # the engine itself refuses the expression (pymilvus's MilvusException)
    Default("milvus-fulltext", "Milvus, full text", "milvus.md", EVERY, None,
            Refused(Exception, "unknown field 'author'")),
    # Chroma's metadata is flat: the bare key names the same metadata key
    Default("chroma-fulltext", "Chroma, full text", "chroma.md", EVERY, None, AS_METADATA),
    Default("sqlite-fulltext", "SQL store on SQLite, full text", "sql.md", EVERY, None, Refused(ValueError, "author")),
]
