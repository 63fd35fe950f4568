"""Export lists of the entry packages."""

import importlib

import pytest

import vorn_datastore.utils as utils

# (package, its export list in order, {name: defining module})
PACKAGES = [
    (
        "vorn_datastore.utils",
        ["convert_ttl_to_seconds", "flatten_dict", "QueryFilter", "QueryOptions"],
        {
            "convert_ttl_to_seconds": "vorn_datastore.utils.ttl",
            "flatten_dict": "vorn_datastore.utils.dict",
            "QueryFilter": "vorn_datastore.utils.types",
            "QueryOptions": "vorn_datastore.utils.types",
        },
    ),
]


@pytest.mark.parametrize(("package", "names", "sources"), PACKAGES, ids=[p[0] for p in PACKAGES])
def test_export_list_in_order_and_bound_to_the_defining_objects(package, names, sources):
    mod = importlib.import_module(package)
    assert mod.__all__ == names
    assert hasattr(mod, "__path__")  # a package
    for name in names:
        assert getattr(mod, name) is getattr(importlib.import_module(sources[name]), name)


def test_utils_package_doc_and_what_it_leaves_out():
    assert utils.__doc__ == "Utility modules for vorn-datastore."
    assert not hasattr(utils, "TIME_UNIT_TO_SECOND_MAPPING")
