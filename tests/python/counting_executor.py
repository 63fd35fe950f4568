"""The loop's default executor, counted: tests of where work runs."""

from concurrent.futures import ThreadPoolExecutor


class CountingExecutor(ThreadPoolExecutor):
    """The loop's default executor, keeping every job it was given."""

    def __init__(self):
        super().__init__(max_workers=2)
        self.jobs = []

    def submit(self, fn, /, *args, **kwargs):
        future = super().submit(fn, *args, **kwargs)
        self.jobs.append(future)
        return future
