"""Native frames and closures are visible to the garbage collector: what they
hold in a reference cycle is collected as the Python equivalent would be."""

import asyncio
import gc
import sys
import weakref
from pathlib import Path

from vorn_core.schema import Chunk
from vorn_core.utils import asyncify, syncify
from vorn_datastore.core.capabilities import BaseFulltextCapability
from vorn_datastore.data_store.in_memory import InMemoryVectorCapability

sys.path.insert(0, str(Path(__file__).resolve().parents[3]))
from fake_invokers import FakeEMInvoker  # noqa: E402


class Stalled(BaseFulltextCapability):
    """A store whose hooks wait on a future that is never set."""

    def __init__(self):
        super().__init__()
        self.never = asyncio.get_running_loop().create_future()

    async def _create(self, chunks, **kwargs):
        await self.never

    async def _retrieve(self, filters=None, options=None, **kwargs):
        await self.never

    async def _retrieve_fuzzy(self, query, max_distance=2, filters=None, options=None, **kwargs):
        await self.never

    async def _update(self, update_values, filters=None, batch_size=None, **kwargs):
        await self.never

    async def _delete(self, filters=None, options=None, **kwargs):
        await self.never

    async def _clear(self, **kwargs):
        await self.never


async def test_abandoned_pending_operations_are_collected(span_exporter):
    for start in (
        lambda cap: cap.retrieve(),
        lambda cap: cap.retrieve_fuzzy("q"),
        lambda cap: cap.update({"metadata": {"a": 1}}),
        lambda cap: cap.clear(),
    ):
        cap = Stalled()
        task = asyncio.ensure_future(start(cap))
        for _ in range(3):
            await asyncio.sleep(0)
        assert not task.done()
        # the cycle: future -> task wake-up -> task -> operation frames -> hook -> future
        cap_ref, task_ref = weakref.ref(cap), weakref.ref(task)
        del cap, task
        gc.collect()
        assert cap_ref() is None and task_ref() is None
    # each abandoned operation's span ended when its coroutine was closed
    assert len(span_exporter.get_finished_spans()) == 4



class Reader:
    def __init__(self):
        self.value = 7
        self.aread = asyncify(self.read)
        self.sread = syncify(self.aread)

    def read(self):
        return self.value


async def test_adapted_bound_methods_do_not_keep_their_object():
    reader = Reader()
    assert await reader.aread() == 7
    ref = weakref.ref(reader)
    del reader
    gc.collect()
    assert ref() is None


class StallingInvoker(FakeEMInvoker):
    """Embeds as the fake does until `stall` is set; then waits on a future
    that is never set (kept on the invoker, so the waiting task is reachable
    from the store through it)."""

    stall = False

    async def invoke(self, text_or_texts):
        if self.stall:
            self.never = asyncio.get_running_loop().create_future()
            await self.never
        return await super().invoke(text_or_texts)


async def test_abandoned_in_memory_vector_retrieve_is_collected():
    # The native retrieve awaits the base class's hook; the hook's bound
    # method (and so the store) must not sit unseen in the suspended frame.
    invoker = StallingInvoker(4)
    vector = InMemoryVectorCapability(invoker)
    await vector.create([Chunk(id="a", content="alpha")])
    invoker.stall = True
    task = asyncio.ensure_future(vector.retrieve("alpha"))
    for _ in range(3):
        await asyncio.sleep(0)
    assert not task.done()
    # the cycle: store -> invoker -> future -> task -> retrieve's frames -> store
    refs = weakref.ref(vector), weakref.ref(invoker), weakref.ref(task)
    del vector, invoker, task
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]
