"""Fuzzy matching utilities: word extraction and sliding-window edit distance."""

def _extract_words(text: str) -> list[str]:
    """Lower-case the text and return its words in order.

    Lower-casing is Unicode's full default mapping (one character may become
    two, e.g. "İ" becomes "i" and a combining dot). A word is a maximal run of
    word characters: letters, characters with a numeric value, and "_".
    """

def compute_sliding_window_levenshtein_distance(
    query: str, content: str, query_words: list[str] | None = None
) -> float:
    """Return the smallest edit distance between the query and any run of content words.

    The content is reduced to its lower-cased words; each run of as many
    consecutive words as the query has, joined by single spaces, is compared
    with the whole lower-cased query (its punctuation and spacing included) by
    Levenshtein distance (insertion, deletion and substitution cost 1).

    Args:
        query: The text looked for.
        content: The text searched.
        query_words: The query's words, extracted beforehand; only their
            number is used. None extracts them from `query`.

    Returns:
        The smallest distance, a whole number, or positive infinity when there
        are no query words or the content has fewer words than the query.

    Raises:
        TypeError: `query` or `content` is not a str.
    """
