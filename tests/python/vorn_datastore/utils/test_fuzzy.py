"""Word extraction and sliding-window distance agree with Python's own lower-casing,
the `\\w` class of `re`, and rapidfuzz's Levenshtein distance."""

import math
import pathlib
import re
import subprocess
import sys
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from rapidfuzz.distance import Levenshtein

from vorn_datastore.utils.fuzzy import _extract_words, compute_sliding_window_levenshtein_distance

ROOT = pathlib.Path(__file__).resolve().parents[4]
WORD = re.compile(r"\w+")


def reference_words(text):
    return WORD.findall(text.lower())


def reference_distance(query, content, query_words=None):
    """The algorithm in plain Python, with rapidfuzz measuring each window."""
    if query_words is None:
        query_words = reference_words(query)
    if not query_words:
        return math.inf
    content_words = reference_words(content)
    n, m = len(query_words), len(content_words)
    if m < n:
        return math.inf
    lowered = query.lower()
    return min(float(Levenshtein.distance(lowered, " ".join(content_words[i : i + n]))) for i in range(m - n + 1))


@pytest.mark.parametrize(
    ("text", "words"),
    [
        (
            "Hello, World! e-mail 3.14 _under_score café",
            ["hello", "world", "e", "mail", "3", "14", "_under_score", "café"],
        ),
        # capital dotted I lower-cases to i + a combining dot, which is no word character
        ("Straße İstanbul", ["straße", "i", "stanbul"]),
        ("", []),
        ("!!! ...", []),
        ("ΟΔΟΣ ΚΑΛΟΣ Σ", ["οδος", "καλος", "σ"]),  # final sigma only after a letter
        ("Ⅻ² x₃ ½", ["ⅻ²", "x₃", "½"]),  # numeric characters are word characters
        ("naïve\u0301 Ǆ", ["naïve", "ǆ"]),  # combining marks end a word
        ("中文 𐐀𐐁", ["中文", "𐐨𐐩"]),
    ],
    ids=["punctuation", "dotted-capital-i", "empty", "no-words", "greek-sigma", "numerics", "marks", "wide"],
)
def test_extract_words(text, words):
    assert _extract_words(text) == words
    assert reference_words(text) == words


@pytest.mark.parametrize(
    ("query", "content", "query_words", "expected"),
    [
        ("Hello, World!", "hello world again", None, 2.0),
        ("hello world", "Hello,   World! again", None, 0.0),
        ("quick brwn", "The quick brown fox", None, 1.0),
        ("", "anything at all", None, math.inf),
        ("?!", "anything at all", None, math.inf),
        ("word", "", None, math.inf),
        ("a b c", "a b", None, math.inf),
        ("Fox", "the fox", ["x", "y"], 4.0),
        ("Fox", "the fox", [], math.inf),
        ("a b", "A, B", None, 0.0),
        ("STRASSE", "die Straße", None, 2.0),
        # the query has two words ('i', 'stanbul'); 'i̇stanbul' is measured against 'in istanbul'
        ("İstanbul", "in Istanbul", None, 3.0),
        ("Καλός", "ΚΑΛΟΣ κόσμος", None, 1.0),
        ("ΟΔΟΣ", "οδος", None, 0.0),
        ("café crème", "Un CAFÉ CRÈME, s'il vous plaît", None, 0.0),
        ("x" * 70 + " y", "x" * 69 + " y z", None, 1.0),  # pattern longer than one 64-bit block
    ],
)
def test_sliding_window_distance(query, content, query_words, expected):
    got = compute_sliding_window_levenshtein_distance(query=query, content=content, query_words=query_words)
    assert type(got) is float
    assert got == expected
    assert got == reference_distance(query, content, query_words)


def test_all_windows_are_measured():
    # the best window is the last one
    content = "zzzz " * 50 + "needle"
    assert compute_sliding_window_levenshtein_distance("needle", content) == 0.0


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((None, "text"), "Argument 'query' must be a str, got NoneType."),
        (("text", 3), "Argument 'content' must be a str, got int."),
    ],
)
def test_rejects_non_text(args, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        compute_sliding_window_levenshtein_distance(*args)


def test_tables_cover_every_code_point():
    """Every character, alone and around a capital sigma, splits and lower-cases as Python does."""
    chars = [chr(c) for c in range(sys.maxunicode + 1)]
    for start in range(0, len(chars), 0x10000):
        block = chars[start : start + 0x10000]
        text = " ".join(c + " " + c + "Σ AΣ" + c + "A" for c in block)
        assert _extract_words(text) == reference_words(text), f"block U+{start:04X}"


alphabet = st.sampled_from(
    list("abcxyz ABC-_.,'!09")
    + ["ß", "İ", "ı", "Σ", "σ", "ς", "é", "\u0301", "\u0307", "Ω", "ǅ", "ﬁ", "²", "½", "中", "𐐀", "\u00a0", "\t"]
)
texts = st.text(alphabet, max_size=40)


@settings(max_examples=400, deadline=None)
@given(query=texts, content=st.text(alphabet, max_size=120))
def test_distance_matches_reference(query, content):
    assert compute_sliding_window_levenshtein_distance(query, content) == reference_distance(query, content)


@settings(max_examples=200, deadline=None)
@given(query=st.text(alphabet, min_size=60, max_size=200), content=st.text(alphabet, max_size=300))
def test_long_queries_match_reference(query, content):
    assert compute_sliding_window_levenshtein_distance(query, content) == reference_distance(query, content)


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_words_of_arbitrary_text_match_reference(text):
    assert _extract_words(text) == reference_words(text)


def test_built_tables_follow_this_interpreter():
    """The build generated its tables from the interpreter it built the extension for."""
    import _vorn_native

    tables = pathlib.Path(_vorn_native.__file__).parent / "generated/core/unicode/tables.inc"
    if not tables.exists():
        pytest.skip("an installed extension: its build tree is not here")
    version = re.search(r"\(Unicode ([\d.]+)\)", tables.read_text()).group(1)
    assert version == unicodedata.unidata_version
    script = ROOT / "scripts/gen_unicode_tables.py"
    result = subprocess.run([sys.executable, str(script), "--check", str(tables)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
