"""The import table of optional libraries agrees with the project's extras."""

import pathlib
import re
import tomllib

import _vorn_native

PYPROJECT = pathlib.Path(__file__).parents[2] / "pyproject.toml"


def _normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def test_every_optional_library_is_installed_by_the_extra_it_names():
    extras = tomllib.loads(PYPROJECT.read_text())["project"]["optional-dependencies"]
    assert _vorn_native._optional_libraries
    for module, distribution, extra in _vorn_native._optional_libraries:
        assert extra in extras, f"{module}: no extra {extra!r} in pyproject.toml"
        names = {_normalized(re.match(r"[A-Za-z0-9_.-]+", req).group(0)) for req in extras[extra]}
        assert _normalized(distribution) in names, f"{module}: {distribution} is not in the extra {extra!r}"
