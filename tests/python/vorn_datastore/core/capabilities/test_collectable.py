"""Native frames and closures are visible to the garbage collector: what they
hold in a reference cycle is collected as the Python equivalent would be."""

import asyncio
import gc
import weakref

from vorn_core.utils import asyncify, syncify
from vorn_datastore.core.capabilities import BaseFulltextCapability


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
