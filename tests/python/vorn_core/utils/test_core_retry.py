"""retry with RetryConfig: attempts, backoff, matching and giving up."""

import asyncio

import pydantic
import pytest

from vorn_core.utils import RetryConfig
from vorn_core.utils.retry import RetryConfig as ConfigFromModule
from vorn_core.utils.retry import retry


class Flaky:
    """Fails with the given errors in turn, then returns `result`."""

    def __init__(self, *errors, result="done"):
        self.errors = list(errors)
        self.result = result
        self.calls = 0

    async def __call__(self):
        self.calls += 1
        await asyncio.sleep(0)
        if self.errors:
            raise self.errors.pop(0)
        return self.result


@pytest.fixture
def delays(monkeypatch):
    """Records the backoff waits instead of sleeping them."""
    recorded = []
    real_sleep = asyncio.sleep

    async def fake_sleep(seconds, *args, **kwargs):
        if seconds:
            recorded.append(seconds)
        return await real_sleep(0, *args, **kwargs)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return recorded


def config(**kwargs):
    base = {"max_retries": 3, "base_delay": 0.5, "max_delay": 1.5, "retry_on_exceptions": (ConnectionError,)}
    return RetryConfig(**{**base, **kwargs})


def test_config_defaults_and_validation():
    assert ConfigFromModule is RetryConfig
    cfg = RetryConfig()
    assert (cfg.max_retries, cfg.base_delay, cfg.max_delay, cfg.retry_on_exceptions) == (3, 1.0, 10.0, (Exception,))
    assert RetryConfig(retry_on_exceptions=[KeyError]).retry_on_exceptions == (KeyError,)
    for bad in ({"max_retries": -1}, {"base_delay": -0.1}, {"retry_on_exceptions": (asyncio.CancelledError,)}):
        with pytest.raises(pydantic.ValidationError):
            RetryConfig(**bad)


async def test_returns_first_success_unchanged(delays):
    result = object()
    op = Flaky(ConnectionError("a"), ConnectionResetError("subclass"), result=result)
    assert await retry(op, retry_config=config()) is result
    assert op.calls == 3
    assert delays == [0.5, 1.0]


@pytest.mark.parametrize(
    "max_retries, expected_delays",
    [(0, []), (1, [0.5]), (4, [0.5, 1.0, 1.5, 1.5])],  # doubling, capped at max_delay
)
async def test_gives_up_with_the_last_error(delays, max_retries, expected_delays):
    errors = [ConnectionError(f"attempt {i}") for i in range(max_retries + 1)]
    op = Flaky(*errors)
    with pytest.raises(ConnectionError) as info:
        await retry(op, retry_config=config(max_retries=max_retries))
    assert info.value is errors[-1]
    assert op.calls == max_retries + 1
    assert delays == expected_delays


async def test_other_errors_are_raised_at_once(delays):
    op = Flaky(ConnectionError("retried"), KeyError("not retried"))
    with pytest.raises(KeyError):
        await retry(op, retry_config=config())
    assert op.calls == 2 and delays == [0.5]


async def test_error_raised_by_the_call_itself_counts_as_an_attempt(delays):
    calls = []

    def factory():
        calls.append(1)
        if len(calls) == 1:
            raise ConnectionError("before any awaitable")
        return asyncio.sleep(0, result="ok")

    assert await retry(factory, retry_config=config()) == "ok"
    assert len(calls) == 2


async def test_default_policy_and_positional_config(delays):
    op = Flaky(ValueError("x"))
    assert await retry(op) == "done" and delays == [1.0]
    assert await retry(Flaky(), config()) == "done"


async def test_cancellation_during_backoff_is_not_retried():
    op = Flaky(*[ConnectionError()] * 10)
    task = asyncio.create_task(retry(op, retry_config=config(base_delay=30, max_delay=30)))
    while op.calls == 0:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert op.calls == 1


async def test_non_awaitable_result_fails_with_type_error():
    with pytest.raises(TypeError):
        await retry(lambda: 42, retry_config=config(retry_on_exceptions=(ConnectionError,)))
