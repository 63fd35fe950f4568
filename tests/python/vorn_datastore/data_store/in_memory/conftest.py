"""The loop's default executor, counted: tests of where in-memory work runs."""

import asyncio

import pytest

from counting_executor import CountingExecutor


@pytest.fixture
async def executor():
    counting = CountingExecutor()
    asyncio.get_running_loop().set_default_executor(counting)
    yield counting
    counting.shutdown(wait=True)
