# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Fuzzy matching utilities: word extraction and sliding-window edit distance."""

def _extract_words(text: str) -> list[str]:
    """Lower-case the text (full Unicode lower-casing) and return its words, the maximal
    runs of word characters (letters, numeric characters and '_'), in order."""

def compute_sliding_window_levenshtein_distance(
    query: str, content: str, query_words: list[str] | None = None
) -> float:
    """Return the smallest Levenshtein distance between the lower-cased query and any run of
    consecutive words of the content as long as the query.

    The content is reduced to its lower-cased words joined by single spaces; the query is
    compared as it stands, lower-cased, punctuation included. `query_words` (the query's
    words, extracted beforehand) only fixes the number of words per window. Returns
    positive infinity when there are no query words or the content has fewer words.
    """
