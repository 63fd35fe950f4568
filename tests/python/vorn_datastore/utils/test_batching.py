"""Ordered batch processing: batch cutting, progress, error strategies, scope and cancellation."""

import asyncio
import pickle
import traceback

import pytest

from vorn_datastore.utils.batching import (
    BatchingContextImpl,
    BatchingError,
    ErrorStrategy,
    batching_context,
    validate_batch_size,
)

FAIL_FAST, BEST_EFFORT = ErrorStrategy.FAIL_FAST, ErrorStrategy.BEST_EFFORT


class Recorder:
    """A per-batch function that records its batches and fails on chosen ones (by call number)."""

    def __init__(self, fail_on=()):
        self.batches = []
        self.fail_on = set(fail_on)
        self.progress = []

    async def __call__(self, batch):
        self.batches.append(batch)
        await asyncio.sleep(0)
        if len(self.batches) in self.fail_on:
            raise ValueError(f"batch {len(self.batches)} failed")

    def on_progress(self, processed, total):
        self.progress.append((processed, total))

    @property
    def sizes(self):
        return [len(b) for b in self.batches]


async def run(items, batch_size, strategy=FAIL_FAST, fail_on=()):
    recorder = Recorder(fail_on)
    async with batching_context(recorder, batch_size, strategy, recorder.on_progress) as ctx:
        await ctx.process_all(items)
    return recorder


@pytest.mark.parametrize(
    ("count", "batch_size", "sizes", "progress"),
    [
        (0, 10, [], []),
        (25, 10, [10, 10, 5], [(10, 25), (20, 25), (25, 25)]),
        (25, 25, [25], [(25, 25)]),
        (25, 100, [25], [(25, 25)]),
        (25, 10**30, [25], [(25, 25)]),
        (3, 1, [1, 1, 1], [(1, 3), (2, 3), (3, 3)]),
        (7, None, [7], [(7, 7)]),
    ],
)
@pytest.mark.parametrize("strategy", [FAIL_FAST, BEST_EFFORT])
async def test_batches_in_order_with_progress(count, batch_size, sizes, progress, strategy):
    items = list(range(count))
    recorder = await run(items, batch_size, strategy)
    assert recorder.sizes == sizes
    assert [x for batch in recorder.batches for x in batch] == items
    assert recorder.progress == progress
    assert items == list(range(count))


async def test_single_batch_mode_passes_the_list_itself_and_batched_mode_copies():
    items = list(range(5))
    assert (await run(items, None)).batches[0] is items
    whole = (await run(items, 5)).batches[0]
    assert whole == items and whole is not items and type(whole) is list


async def test_fail_fast_raises_the_failing_batch_error_unchanged():
    recorder = Recorder(fail_on={2})
    async with batching_context(recorder, batch_size=10, on_progress=recorder.on_progress) as ctx:
        with pytest.raises(ValueError, match="^batch 2 failed$") as info:
            await ctx.process_all(list(range(25)))
    assert recorder.sizes == [10, 10]  # the third batch never runs
    assert recorder.progress == [(10, 25)]
    assert ctx._errors == [info.value]
    assert "__call__" in "".join(traceback.format_tb(info.value.__traceback__))  # raised from the batch function


async def test_best_effort_runs_every_batch_and_reports_all_errors():
    recorder = Recorder(fail_on={1, 3})
    async with batching_context(recorder, 10, BEST_EFFORT, recorder.on_progress) as ctx:
        with pytest.raises(BatchingError) as info:
            await ctx.process_all(list(range(25)))
    assert recorder.sizes == [10, 10, 5]
    assert recorder.progress == [(10, 25), (20, 25), (25, 25)]
    error = info.value
    assert [str(e) for e in error.errors] == ["batch 1 failed", "batch 3 failed"]
    assert str(error) == (
        "Encountered 2 errors during batch processing: [ValueError('batch 1 failed'), ValueError('batch 3 failed')]"
    )


async def test_best_effort_single_batch_failure():
    recorder = Recorder(fail_on={1})
    with pytest.raises(BatchingError) as info:
        async with batching_context(recorder, None, BEST_EFFORT, recorder.on_progress) as ctx:
            await ctx.process_all([1, 2, 3])
    assert recorder.progress == [(3, 3)]
    assert str(info.value) == "Encountered 1 errors during batch processing: [ValueError('batch 1 failed')]"


@pytest.mark.parametrize(("strategy", "raised"), [(FAIL_FAST, ValueError), (BEST_EFFORT, BatchingError)])
async def test_reused_context_reports_only_its_own_run(strategy, raised):
    async def reject_bad(batch):
        if "bad" in batch:
            raise ValueError("bad batch")

    ctx = BatchingContextImpl(reject_bad, 2, strategy, None)
    with pytest.raises(raised):
        await ctx.process_all(["bad", "x", "y"])
    assert len(ctx._errors) == 1
    await ctx.process_all(["a", "b", "c"])  # no batch of this run fails: it completes
    assert ctx._errors == []
    with pytest.raises(raised) as info:
        await ctx.process_all(["ok", "ok", "bad"])
    if raised is BatchingError:
        assert len(info.value.errors) == 1


@pytest.mark.parametrize("strategy", [FAIL_FAST, BEST_EFFORT])
async def test_progress_callback_error_stops_processing(strategy):
    recorder = Recorder()

    def explode(processed, total):
        raise RuntimeError(f"progress {processed}/{total}")

    ctx = BatchingContextImpl(recorder, 10, strategy, explode)
    with pytest.raises(RuntimeError, match=r"^progress 10/25$"):
        await ctx.process_all(list(range(25)))
    assert recorder.sizes == [10]


@pytest.mark.parametrize("batch_size", [0, -5])
async def test_bad_batch_size_fails_on_entering_the_scope(batch_size):
    scope = batching_context(Recorder(), batch_size)  # making the scope checks nothing yet
    body_ran = False
    with pytest.raises(ValueError) as info:
        async with scope:
            body_ran = True
    assert str(info.value) == f"Batch size must be a positive integer, got {batch_size}"
    assert not body_ran


@pytest.mark.parametrize(
    ("batch_size", "message"),
    [(None, None), (1, None), (10**20, None), (0, "got 0"), (-5, "got -5")],
)
def test_validate_batch_size(batch_size, message):
    if message is None:
        assert validate_batch_size(batch_size) is None
    else:
        with pytest.raises(ValueError, match=f"^Batch size must be a positive integer, {message}$"):
            validate_batch_size(batch_size)


async def test_scope_lets_errors_through_and_hands_a_fresh_context():
    scope = batching_context(Recorder())
    async with scope as first:
        pass
    async with scope as second:
        pass
    assert isinstance(first, BatchingContextImpl) and first is not second
    assert first._batch_size is None and first._error_strategy is FAIL_FAST and first._on_progress is None
    with pytest.raises(KeyError, match="inside"):
        async with batching_context(Recorder()):
            raise KeyError("inside")


async def test_cancellation_passes_through_unrecorded():
    started = asyncio.Event()

    async def hang(batch):
        started.set()
        await asyncio.Event().wait()

    ctx = BatchingContextImpl(hang, 1, BEST_EFFORT, None)
    task = asyncio.create_task(ctx.process_all([1, 2]))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert ctx._errors == []


async def test_stop_signals_are_not_caught():
    async def stop(batch):
        raise KeyboardInterrupt

    ctx = BatchingContextImpl(stop, None, BEST_EFFORT, None)
    with pytest.raises(KeyboardInterrupt):
        await ctx.process_all([1])
    assert ctx._errors == []


async def test_overridden_batch_hook_is_used():
    class Doubling(BatchingContextImpl):
        async def _process_batch(self, batch):
            await super()._process_batch(batch + batch)

    recorder = Recorder()
    await Doubling(recorder, 2, FAIL_FAST, None).process_all([1, 2, 3])
    assert recorder.batches == [[1, 2, 1, 2], [3, 3]]


def test_error_strategy_members_equal_only_themselves():
    assert [m.name for m in ErrorStrategy] == ["FAIL_FAST", "BEST_EFFORT"]
    assert [m.value for m in ErrorStrategy] == [1, 2]
    assert FAIL_FAST == FAIL_FAST and FAIL_FAST != BEST_EFFORT
    assert FAIL_FAST != 1 and FAIL_FAST != "FAIL_FAST"


def test_batching_error_is_an_exception_that_pickles():
    error = BatchingError([ValueError("a"), KeyError("b")])
    assert isinstance(error, Exception)
    assert str(error) == "Encountered 2 errors during batch processing: [ValueError('a'), KeyError('b')]"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is BatchingError and str(copy) == str(error)
    assert [repr(e) for e in copy.errors] == [repr(e) for e in error.errors]


def test_context_is_generic_and_takes_four_arguments():
    assert BatchingContextImpl[int] is not None
    with pytest.raises(TypeError):
        BatchingContextImpl(Recorder(), 1, FAIL_FAST)
