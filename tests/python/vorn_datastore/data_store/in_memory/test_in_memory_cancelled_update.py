"""A cancelled in-memory update: the run already on its worker thread is not
stopped, it completes and its records are stored, as the docstrings say."""

import asyncio
import threading
from collections.abc import Mapping

import pytest
from vorn_core.schema import Chunk

from fake_invokers import FakeEMInvoker
from vorn_datastore.core.filters import filter as F
from vorn_datastore.data_store.in_memory import InMemoryDataStore


class HeldMetadata(Mapping):
    """Metadata updates whose first read on the worker thread waits for `release`."""

    def __init__(self, values):
        self.values, self.reading, self.release = values, threading.Event(), threading.Event()

    def __len__(self):
        if threading.current_thread() is not threading.main_thread() and not self.reading.is_set():
            self.reading.set()
            self.release.wait(10)
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __getitem__(self, key):
        return self.values[key]


@pytest.mark.parametrize("capability", ["fulltext", "vector"])
async def test_a_cancelled_update_still_completes_on_its_worker_thread(capability):
    store = InMemoryDataStore().with_fulltext().with_vector(FakeEMInvoker(dimension=2))
    cap = getattr(store, capability)
    await store.fulltext.create([Chunk(id="a", content="text", metadata={"k": 1})])
    held = HeldMetadata({"k": 2})
    task = asyncio.ensure_future(cap.update({"metadata": held}, filters=F.eq("id", "a")))
    assert await asyncio.to_thread(held.reading.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    held.release.set()
    for _ in range(200):
        [stored] = await store.fulltext.retrieve(filters=F.eq("id", "a"))
        if stored.metadata["k"] == 2:
            break
        await asyncio.sleep(0.01)
    assert stored.metadata["k"] == 2
    assert "still completes" in " ".join(type(cap)._update.__doc__.split())
