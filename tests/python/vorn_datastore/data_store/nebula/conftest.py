"""NebulaGraph capability fixtures: no server can be had here, so the
capability runs over the recording stand-in of the client's pool
(nebula_fake.py); the waits are recorded in the call log, not timed."""

import pytest

from vorn_datastore.data_store.nebula.graph import NebulaGraphCapability

from nebula_fake import FakePool


class RecordingCapability(NebulaGraphCapability):
    async def _wait_process(self):
        self.connection_pool.calls.append(("wait", self.operation_wait_time))
        await super()._wait_process()


@pytest.fixture
def make_graph():
    made = []

    def make(script=None, **kw):
        pool = FakePool(script, **kw)
        made.append(pool)
        return RecordingCapability(
            connection_pool=pool, space="kg", user="reader", password="secret", operation_wait_time=0
        ), pool

    yield make
    for pool in made:
        assert not pool.unscripted, pool.unscripted
