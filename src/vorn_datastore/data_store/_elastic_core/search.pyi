# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Relevance-scored k-nearest-neighbour search through a LangChain Elasticsearch store."""

from collections.abc import Callable, Sequence
from typing import Any

from langchain_core.documents import Document

async def asimilarity_search_with_relevance_scores(
    store: Any,
    *,
    k: int,
    num_candidates: int,
    query: str | None = None,
    query_vector: Sequence[float] | None = None,
    filter: dict[str, Any] | list[dict[str, Any]] | None = None,
    custom_query: Callable[[dict[str, Any], str | None], dict[str, Any]] | None = None,
    doc_builder: Callable[[dict[str, Any]], Document] | None = None,
) -> list[tuple[Document, float]]:
    """The k nearest documents of ``store`` with the engine's relevance scores, best first.

    Each pair is (Document, score); the default document carries the hit's _id as its
    id, its text field as content and its metadata.

    Raises:
        ValueError: the store's dense-vector strategy is in hybrid mode.
    """

def _hits_to_docs_scores(
    hits: list[dict[str, Any]], content_field: str, doc_builder: Callable[[dict[str, Any]], Document] | None = None
) -> list[tuple[Document, float]]:
    """(Document, score) pairs of raw hits, in order."""

__all__ = [
    "asimilarity_search_with_relevance_scores",
]
