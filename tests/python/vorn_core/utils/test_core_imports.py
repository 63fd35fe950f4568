"""check_optional_packages: import names, distribution names and the install hint."""

import pytest

from vorn_core.utils import check_optional_packages
from vorn_core.utils.imports import check_optional_packages as from_module


@pytest.mark.parametrize("packages", ["json", "xml.etree", ["json", "pydantic"], ["pydantic-core"], []])
def test_present_packages_pass(packages):
    assert from_module is check_optional_packages
    assert check_optional_packages(packages, extras="any") is None


@pytest.mark.parametrize(
    "packages, missing",
    [
        ("vorn_no_such_pkg", "vorn_no_such_pkg"),
        (["json", "vorn_no_such_pkg", "other_missing"], "vorn_no_such_pkg"),
        (["json", "vorn-no-such-dist"], "vorn-no-such-dist"),
    ],
)
def test_first_missing_package_raises_import_error_naming_the_extra(packages, missing):
    with pytest.raises(ImportError) as info:
        check_optional_packages(packages, extras="chroma")
    assert info.value.name == missing
    assert f"'{missing}'" in str(info.value)
    assert 'pip install "vorn-datastore[chroma]"' in str(info.value)


def test_other_import_time_errors_propagate(tmp_path, monkeypatch):
    (tmp_path / "vorn_broken_pkg.py").write_text("raise RuntimeError('sqlite too old')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(RuntimeError, match="sqlite too old"):
        check_optional_packages("vorn_broken_pkg", extras="chroma")


def test_rejects_non_text_names():
    with pytest.raises(TypeError, match="texts"):
        check_optional_packages(["json", 3], extras="x")
