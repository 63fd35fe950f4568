"""Abstract bases are what a class statement `class X(ABC)` makes: abc.ABC is
among their bases, and every abstract class of the packages reaches it."""

import abc
import importlib

import pytest

import _vorn_native

ROOTS = [
    ("vorn_datastore.encryptor.encryptor", "BaseEncryptor"),
    ("vorn_datastore.encryptor.key_ring.key_ring", "BaseKeyRing"),
    ("vorn_datastore.kms.kms", "BaseKeyManagementService"),
    ("vorn_datastore.key_value_store.key_value_store", "BaseKeyValueStore"),
    ("vorn_datastore.core.capabilities.data_store_capability", "DataStoreCapability"),
    ("vorn_datastore.core.capabilities.graph_capability", "BaseGraphCapability"),
    ("vorn_datastore.core.capabilities.agentic_graph_capability", "BaseAgenticGraphCapability"),
    ("vorn_datastore.core.capabilities.file_capability", "BaseFileCapability"),
    ("vorn_datastore.graph_data_store.graph_data_store", "BaseGraphDataStore"),
    ("vorn_datastore.graph_data_store.mixins.agentic_graph_tools_mixin", "AgenticGraphToolsMixin"),
    ("vorn_inference.em_invoker.em_invoker", "BaseEMInvoker"),
    ("vorn_datastore.data_store.base", "BaseDataStore"),
    ("vorn_datastore.cache.base", "BaseCache"),
    ("vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy", "BaseEvictionStrategy"),
    ("vorn_datastore.cache.vector_cache.eviction_manager.eviction_manager", "BaseEvictionManager"),
]


@pytest.mark.parametrize("module,name", ROOTS)
def test_abstract_root_has_abc_as_its_only_base(module, name):
    cls = getattr(importlib.import_module(module), name)
    assert cls.__bases__ == (abc.ABC,)
    assert cls.__mro__[-2:] == (abc.ABC, object)


def test_every_abstract_class_of_the_packages_derives_from_abc():
    found = []
    for module_name in sorted(_vorn_native._module_names()):
        module = importlib.import_module(module_name)
        for value in vars(module).values():
            # pydantic's model metaclass derives from ABCMeta; records are not ABCs
            if type(value) is abc.ABCMeta and value.__module__ == module_name:
                found.append(value)
                assert issubclass(value, abc.ABC), value.__qualname__
    assert len(found) >= len(ROOTS)


@pytest.mark.parametrize("module,qualname,is_coroutine", [
    ("vorn_inference.em_invoker.em_invoker", "BaseEMInvoker.invoke", True),
    ("vorn_datastore.cache.base", "BaseCache.retrieve", True),
    ("vorn_datastore.cache.vector_cache.eviction_strategy.eviction_strategy", "BaseEvictionStrategy.evict", True),
    ("vorn_datastore.encryptor.encryptor", "BaseEncryptor.encrypt", False),
    ("vorn_datastore.key_value_store.key_value_store", "BaseKeyValueStore.read", False),
])
def test_abstract_hooks_read_as_what_they_are(module, qualname, is_coroutine):
    # As `@abstractmethod async def` does: asyncio tells a coroutine hook from a plain one.
    import asyncio

    class_name, name = qualname.split(".")
    hook = getattr(getattr(importlib.import_module(module), class_name), name)
    assert getattr(hook, "__isabstractmethod__", False)
    assert asyncio.iscoroutinefunction(hook) is is_coroutine
