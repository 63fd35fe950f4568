"""Fixtures of the Redis tests against the search server: a client that
records the commands it sends, and index names of the test alone."""

import pytest

from redis_support import drop_redis_index, own_index_name, recording_client


@pytest.fixture
async def client(redis_stack_own):
    recording = recording_client()
    try:
        yield recording
    finally:
        await recording.aclose()


@pytest.fixture
async def names(client):
    """Hands out unique index names (or the name given) and drops every one of
    them, with its keys, afterwards."""
    made = []

    def make(kind="idx", name=None):
        made.append(name or own_index_name(kind))
        return made[-1]

    try:
        yield make
    finally:
        for name in made:
            await drop_redis_index(client, name)
