"""C++ calls into sibling modules: they work whatever order the modules were
imported in (a module whose C++ another one calls is imported on that first
call), and they reach the very objects the sibling module publishes."""

import subprocess
import sys

import pytest

# Each program runs in a fresh interpreter; `absent` must not be imported
# before the program's last statement, which needs it.
CASES = [
    pytest.param(
        "vorn_datastore.utils.batching",
        """
import asyncio
from vorn_datastore.core.capabilities.fulltext_capability import BaseFulltextCapability

class Store(BaseFulltextCapability):
    async def _create(self, chunks, **kwargs):
        self.seen.append([c.id for c in chunks])
    async def _retrieve(self, filters=None, options=None, **kwargs):
        return []
    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        return []
    async def _update(self, update_values, filters=None, **kwargs):
        pass
    async def _delete(self, filters=None, **kwargs):
        pass
    async def _clear(self, **kwargs):
        pass

store = Store()
store.seen = []
assert "{absent}" not in sys.modules
async def per_batch(batch):
    store.seen.append(batch)
asyncio.run(store._run_batched([1, 2, 3], 2, per_batch))
assert store.seen == [[1, 2], [3]], store.seen
""",
        id="batching scope of _run_batched",
    ),
    pytest.param(
        "vorn_datastore.cache.utils",
        """
import asyncio
from pydantic import BaseModel
from vorn_datastore.cache.cache import Cache
from vorn_datastore.data_store.in_memory import InMemoryDataStore

class Point(BaseModel):
    x: int

store = InMemoryDataStore()
store.with_fulltext()
cache = Cache(store)
assert "{absent}" not in sys.modules

async def main():
    await cache.store("k", Point(x=3))  # a record: json's default hook is the module's serializer
    return await cache.retrieve("k")

assert asyncio.run(main()) == {{"x": 3}}
""",
        id="cache value serializer",
    ),
]


@pytest.mark.parametrize("absent, program", CASES)
def test_a_sibling_module_is_imported_on_its_first_native_call(absent, program):
    code = "import sys\n" + program.replace("{absent}", absent).replace("{{", "{").replace("}}", "}")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_tracing_functions_called_natively_read_the_module_state(monkeypatch):
    from vorn_datastore.observability import tracing

    marker = object()
    monkeypatch.setattr(tracing, "_tracer", marker)
    assert tracing.get_tracer() is marker


def test_builders_make_the_published_classes():
    from vorn_datastore.core.filters import filter as builders
    from vorn_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter

    clause = builders.exists("k")
    assert type(clause) is FilterClause and clause.operator is FilterOperator.EXISTS and clause.value is None
    tree = builders.or_(None, clause)
    assert type(tree) is QueryFilter and tree.condition is FilterCondition.OR and tree.filters == [clause]
