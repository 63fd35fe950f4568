"""The vector-store package: its four exports in order, each the object of its
own module, the Elasticsearch store loaded from its module on first access."""

import importlib

import pytest

import vorn_datastore.vector_data_store as package

EXPORTS = [
    ("ChromaVectorDataStore", "chroma_vector_data_store"),
    ("ElasticsearchVectorDataStore", "elasticsearch_vector_data_store"),
    ("InMemoryVectorDataStore", "in_memory_vector_data_store"),
    ("RedisVectorDataStore", "redis_vector_data_store"),
]


def test_all_lists_the_four_stores_in_order():
    assert package.__all__ == [name for name, _ in EXPORTS]
    assert package.__doc__ == "Modules containing data store implementations to be used in Gen AI applications."
    assert "BaseVectorDataStore" not in package.__all__ and "CacheCompatibleMixin" not in package.__all__


@pytest.mark.parametrize(("name", "module"), [e for e in EXPORTS if e[0] != "ElasticsearchVectorDataStore"])
def test_each_name_is_the_object_of_its_module(name, module):
    defining = importlib.import_module(f"vorn_datastore.vector_data_store.{module}")
    assert getattr(package, name) is getattr(defining, name)


def test_elasticsearch_store_comes_from_its_module_on_first_access():
    try:
        defining = importlib.import_module("vorn_datastore.vector_data_store.elasticsearch_vector_data_store")
    except ModuleNotFoundError:  # a build without that module: the name is absent, the module its cause
        with pytest.raises(AttributeError) as absent:
            package.ElasticsearchVectorDataStore
        assert isinstance(absent.value.__cause__, ModuleNotFoundError)
        assert not hasattr(package, "ElasticsearchVectorDataStore")
        return
    assert package.ElasticsearchVectorDataStore is defining.ElasticsearchVectorDataStore


def test_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="has no attribute 'Nope'"):
        package.Nope
