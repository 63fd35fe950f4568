# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Conversions of similarity scores and between chunks and LangChain documents."""

from langchain_core.documents import Document

from vorn_core.schema import Chunk

def l2_distance_to_similarity_score(distance: float) -> float:
    """Convert a Euclidean distance (0 to infinity) into a similarity.

    Returns 1 / ((1 + distance) + 1e-05): 0.99999 for a distance of 0, falling
    towards 0 as the distance grows.
    """

def cosine_distance_to_similarity_score(distance: float) -> float:
    """Convert a cosine distance (0 to 2) into a similarity (0 to 1).

    Returns (2 - distance) / 2, raised to 0 when below it; a value outside the
    expected range is converted by the same formula, and NaN stays NaN.
    """

def similarity_score_to_cosine_distance(similarity: float) -> float:
    """Convert a similarity (0 to 1) into a cosine distance (0 to 2).

    Returns 2 - 2 * similarity, raised to 0 when below it; the inverse of
    `cosine_distance_to_similarity_score` on the expected ranges.
    """

def from_langchain(doc: Document, score: float | None = None) -> Chunk:
    """Convert a LangChain document into a new chunk.

    Args:
        doc: The document.
        score: The similarity score; None or 0 falls back to the metadata's
            "score" entry.

    Returns:
        A chunk whose id is the first non-empty of the metadata's "chunk_id",
        the document's id and the metadata's "id", else a fresh UUID; whose
        content is the document's text; whose metadata is the document's,
        unchanged (empty when it has none); and whose score is `score`, else
        the metadata's "score" entry, else None.
    """

def to_langchain(chunk: Chunk) -> Document:
    """Convert a chunk into a new LangChain document.

    The document's id is the chunk's id, or a fresh UUID when that is empty;
    its text and metadata are the chunk's. The score is not carried over.

    Raises:
        ImportError: langchain-core is not installed (the "langchain" extra).
    """
