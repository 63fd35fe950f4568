# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Batch processing of asynchronous work, with progress reports and error strategies."""

from collections.abc import Awaitable, Callable
from enum import Enum
from types import TracebackType
from typing import Generic, TypeAlias, TypeVar

T = TypeVar("T")
AsyncBatchFn: TypeAlias = Callable[[list[T]], Awaitable[None]]
"""An asynchronous function that processes one batch and signals failure by raising."""

class ErrorStrategy(Enum):
    """How batch processing treats a failing batch: stop at once (FAIL_FAST) or run every batch and report all failures at the end (BEST_EFFORT)."""

    FAIL_FAST = 1
    BEST_EFFORT = 2

class BatchingError(Exception):
    """Errors of the batches that failed under the best-effort strategy."""

    errors: list[Exception]
    """The collected errors, in the order they were caught."""

    def __init__(self, errors: list[Exception]) -> None:
        """Message: "Encountered <n> errors during batch processing: [<repr of each error>]"."""
    def __reduce__(self) -> tuple[type[BatchingError], tuple[list[Exception]]]: ...

class BatchingContextImpl(Generic[T]):
    """Runs a per-batch function over items, batch after batch in list order."""

    _per_batch: AsyncBatchFn[T]
    _batch_size: int | None
    _error_strategy: ErrorStrategy
    _on_progress: Callable[[int, int], None] | None
    _errors: list[Exception]

    def __init__(
        self,
        per_batch: AsyncBatchFn[T],
        batch_size: int | None,
        error_strategy: ErrorStrategy,
        on_progress: Callable[[int, int], None] | None,
    ) -> None:
        """Store the settings unchanged; `batch_size` must be None or positive (not checked here)."""
    async def process_all(self, items: list[T]) -> None:
        """Process every item.

        Cuts the list into batches of at most the batch size (all items in
        one call, the list itself, when it is None), awaits the per-batch
        function on each in order, and calls the progress callback with
        (processed, total) after each batch. An empty list does nothing.
        Each call starts with an empty error list.

        Raises:
            Exception: Under FAIL_FAST, the first failing batch's error,
                unchanged; later batches do not run.
            BatchingError: Under BEST_EFFORT, after every batch ran, when
                any failed.
        """
    async def _process_batch(self, batch: list[T]) -> None:
        """Run the per-batch function on one batch and apply the error strategy."""

class _BatchingContextManager(Generic[T]):
    """The asynchronous scope made by batching_context."""
    def __init__(
        self,
        per_batch: AsyncBatchFn[T],
        batch_size: int | None,
        error_strategy: ErrorStrategy,
        on_progress: Callable[[int, int], None] | None,
    ) -> None: ...
    async def __aenter__(self) -> BatchingContextImpl[T]: ...
    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None: ...

def validate_batch_size(batch_size: int | None) -> None:
    """Check a batch size: None or a value above 0 passes.

    Raises:
        ValueError: "Batch size must be a positive integer, got <value>" for 0 or less.
    """

def batching_context(
    per_batch: AsyncBatchFn[T],
    batch_size: int | None = None,
    error_strategy: ErrorStrategy = ErrorStrategy.FAIL_FAST,
    on_progress: Callable[[int, int], None] | None = None,
) -> _BatchingContextManager[T]:
    """Asynchronous scope that hands a fresh BatchingContextImpl to its body.

    Example:
        async with batching_context(store_batch, batch_size=10) as ctx:
            await ctx.process_all(items)

    Entering validates the batch size (ValueError for 0 or less) before any
    context exists; leaving does nothing and lets any error through unchanged.
    """
