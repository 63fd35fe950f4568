"""The generated engine-differences page says what the conformance table
holds: every case with its filter, its chunks and each engine's difference,
and every row of the defaults table."""

import pathlib
import runpy
import types

import pytest

from conformance import cases, defaults

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def hook():
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "docs/_gen/engine_differences.py")))


@pytest.fixture(scope="module")
def page(hook):
    return hook.generate()


def _row(page, name):
    rows = [line for line in page.splitlines() if line.startswith(f"| {name} |")]
    assert rows, f"no row for {name}"
    return rows[0]


@pytest.mark.parametrize("name, cells", [
    ("eq_text", ["`eq('metadata.author', 'ann')`", "c01, c03", "**redis**: c01, c03, c07, c08"]),
    ("nin_empty", ["all but c05, c10, c11", "**sqlite**: all 12", "**chroma**: raises `ValueError`"]),
    ("not_of_two", ["raises `ValueError` (NOT condition must have exactly one filter, got 2)"]),
    ("empty_filter", ["(no clause)", "all 12"]),
    ("rank_ascending", ["c08, c09, c10, c11, c12", "**mariadb**: c10, c11, c12, c08, c09"]),
])
def test_case_rows_show_the_table(page, name, cells):
    row = _row(page, name)
    for cell in cells:
        assert cell in row, (cell, row)


def test_every_case_and_reason_is_on_the_page(page):
    for case in cases.CASES + cases.ORDER_CASES:
        _row(page, case.name)
        for _, why in case.differs.values():
            assert why.replace("|", "\\|") in page, why


@pytest.mark.parametrize("row", defaults.DEFAULTS, ids=lambda d: d.backend)
def test_every_default_is_on_the_page(page, row):
    assert f"| [{row.label}]({row.page}) | {row.result_size_text} | {row.score_text} | {row.bare_key_text} |" in page


def test_an_engine_the_hook_cannot_describe_fails_the_build(hook, monkeypatch):
    monkeypatch.setitem(cases.CASES[0].differs, "new_engine", (frozenset(), "a reason"))
    with pytest.raises(ValueError, match="new_engine"):
        hook.generate()
