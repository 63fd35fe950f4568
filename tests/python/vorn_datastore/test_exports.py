"""Export lists of the entry packages."""

import importlib

import pytest

import vorn_datastore.utils as utils

# (package, its export list in order, {name: defining module})
PACKAGES = [
    (
        "vorn_datastore.utils",
        ["from_langchain", "convert_ttl_to_seconds", "flatten_dict", "QueryFilter", "QueryOptions"],
        {
            "from_langchain": "vorn_datastore.utils.converter",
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
    for hidden in (
        "TIME_UNIT_TO_SECOND_MAPPING",
        "to_langchain",
        "l2_distance_to_similarity_score",
        "cosine_distance_to_similarity_score",
        "similarity_score_to_cosine_distance",
        "compute_sliding_window_levenshtein_distance",
        "batching_context",
    ):
        assert not hasattr(utils, hidden), hidden
