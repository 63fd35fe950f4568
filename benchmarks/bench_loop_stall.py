"""How long in-memory store operations hold the event loop: a ticker task that
wakes every 1 ms records the longest gap between its ticks while one operation
runs (awaited from another task). A gap of about 1 ms means the loop was never
held (the first row, an idle loop, shows the ticker's own floor); the
operation's own time is printed beside it.

Operations, on stores of 100,000 chunks (8-dimensional vectors): a top-10
vector search, a filtered read (a metadata range that matches 1%), and creates
of 1,000 chunks of 1 KiB with and without field encryption.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_loop_stall.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import gc
import os
import random
import statistics
import time

from harness import Bench, fmt_time
from vorn_core.schema import Chunk
from vorn_datastore.core.filters import filter as F
from vorn_datastore.core.filters.schema import QueryOptions
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor
from vorn_inference.em_invoker import HashingEMInvoker

DIM = 8


class StepClock:
    """The longest single step the loop ran (one callback: a task's step, a
    timer's callback) while `timing` is on: how long one stretch of work held
    the loop, whatever the ticker's own granularity. Wraps the loop's
    callback handles, as the loop's debug mode does to find slow callbacks."""

    def __init__(self):
        self.timing = False
        self.longest = 0.0
        run = asyncio.events.Handle._run

        def timed(handle):
            if not self.timing:
                return run(handle)
            t0 = time.perf_counter()
            try:
                return run(handle)
            finally:
                self.longest = max(self.longest, time.perf_counter() - t0)

        asyncio.events.Handle._run = timed


STEPS = StepClock()


async def longest_gap(operation):
    """(longest gap between 1 ms ticks, the operation's time, the longest
    step of the loop) while it runs."""
    gaps = []
    done = asyncio.Event()

    async def ticker():
        last = time.perf_counter()
        while not done.is_set():
            await asyncio.sleep(0.001)
            t = time.perf_counter()
            gaps.append(t - last)
            last = t

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.005)  # the ticker runs
    gaps.clear()
    t0 = time.perf_counter()
    STEPS.longest, STEPS.timing = 0.0, True
    try:
        await asyncio.ensure_future(operation())  # a task of its own: each of its steps is timed
    finally:
        STEPS.timing = False
    elapsed = time.perf_counter() - t0
    done.set()
    await tick
    return max(gaps, default=0.0), elapsed, STEPS.longest


def chunks(n, size=64, start=0):
    rng = random.Random(start)
    body = "x" * size
    return [
        Chunk(id=f"c{start + i}", content=f"{body} {start + i}",
              metadata={"rank": start + i, "vector": [rng.random() for _ in range(DIM)]})
        for i in range(n)
    ]


async def main(bench: Bench):
    n = 20_000 if bench.quick else 100_000
    store = InMemoryDataStore().with_fulltext().with_vector(em_invoker=HashingEMInvoker(DIM))
    await store.fulltext.create(chunks(n))
    query = [random.random() for _ in range(DIM)]
    key = os.urandom(32)
    counter = iter(range(10**9))

    def creates(encrypted):
        def prepare():  # untimed: a fresh store and the chunks the caller has built
            target = InMemoryDataStore()
            if encrypted:
                target.with_encryption(AESGCMEncryptor(key), ["content"])
            target.with_fulltext()
            batch = chunks(1000, size=1024, start=next(counter) * 1000)
            return lambda: target.fulltext.create(batch)
        return prepare

    def ready(op):
        return lambda: op

    operations = {
        # the ticker's own floor: its 1 ms sleeps while the loop is idle
        "nothing (a 17 ms sleep)": ready(lambda: asyncio.sleep(0.017)),
        f"vector search top-10, {n:,} chunks": ready(lambda: store.vector.retrieve_by_vector(
            query, options=QueryOptions(limit=10))),
        f"filtered read (1%), {n:,} chunks": ready(lambda: store.fulltext.retrieve(
            filters=F.and_(F.gte("metadata.rank", 0), F.lt("metadata.rank", n // 100)))),
        "create 1,000 chunks of 1 KiB": creates(False),
        "create 1,000 chunks of 1 KiB, encrypted": creates(True),
    }
    print("| operation | longest loop gap | longest loop step | operation time |")
    print("|---|---|---|---|")
    for name, prepare in operations.items():
        gaps, times, steps = [], [], []
        for _ in range(bench.rounds):
            op = prepare()
            gc.collect()
            gap, elapsed, step = await longest_gap(op)
            gaps.append(gap)
            times.append(elapsed)
            steps.append(step)
        print(f"| {name} | {fmt_time(statistics.median(gaps))} | {fmt_time(statistics.median(steps))} "
              f"| {fmt_time(statistics.median(times))} |", flush=True)
        if not name.startswith("nothing"):
            bench.target(f"{name}: 2 ms / longest gap", 0.002 / statistics.median(gaps), at_least=1.0)
    print()


if __name__ == "__main__":
    bench = Bench("Loop stalls of in-memory operations", rounds=11)
    asyncio.run(main(bench))
    bench.finish()
