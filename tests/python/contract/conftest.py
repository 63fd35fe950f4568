"""Fixtures of the capability contract: each test runs once per adapter
(contract_adapters.py) that registers the capability it checks."""

import os

import pytest

from contract_adapters import ADAPTERS
from fake_invokers import FakeEMInvoker
from vorn_datastore.data_store.base import CapabilityType
from vorn_datastore.encryptor import AESGCMEncryptor


def pytest_generate_tests(metafunc):
    """`adapter` (and `kind`, the capability checked) for every adapter that
    registers the capability: a test of one capability names it with the
    `capability` marker, a test taking `kind` runs for each one registered."""
    if "adapter" not in metafunc.fixturenames:
        return
    # an adapter leaves out the tests it names in `omits` (with where they are proven)
    adapters = [a for a in ADAPTERS if metafunc.function.__name__ not in getattr(a, "omits", {})]
    if "kind" in metafunc.fixturenames:
        pairs = [(a, kind) for a in adapters for kind in a.capabilities if kind in SEARCH]
        metafunc.parametrize(("adapter", "kind"), [_param(a, a, kind) for a, kind in pairs],
                             ids=[f"{a.name}-{kind.value}" for a, kind in pairs])
        return
    marker = metafunc.definition.get_closest_marker("capability")
    needed = marker.args[0] if marker else None
    chosen = [a for a in adapters if needed is None or needed in a.capabilities]
    metafunc.parametrize("adapter", [_param(a, a) for a in chosen], ids=[a.name for a in chosen])


# The capabilities whose contract a test taking `kind` checks (the file
# capability has its own tests, marked with `capability`).
SEARCH = (CapabilityType.FULLTEXT, CapabilityType.VECTOR, CapabilityType.HYBRID)


def _param(adapter, *values):
    """The parameter set of one adapter, marked with the engine it needs (its
    `engine` attribute) so that runs without engines leave it out."""
    engine = getattr(adapter, "engine", None)
    marks = [pytest.mark.engine(engine)] if engine else []
    return pytest.param(*values, marks=marks)


def pytest_configure(config):
    config.addinivalue_line("markers", "capability(kind): the contract of one capability (a CapabilityType)")


@pytest.fixture
def invoker():
    return FakeEMInvoker(8)


@pytest.fixture
def encryptor():
    return AESGCMEncryptor(os.urandom(32))


@pytest.fixture
async def make_store(adapter, invoker):
    """make_store(encryptor=None) -> a fresh store of the adapter, closed after the test."""
    made = []

    async def make(encryptor=None):
        store = await adapter.make(invoker, encryptor)
        made.append(store)
        return store

    yield make
    for store in made:
        await adapter.close(store)


