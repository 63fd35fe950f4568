"""Runs entry-point rows under Hypothesis in this (child) process.

    python child.py PROFILE BREADCRUMB ROW [ROW ...]

Before each native call the row's name and the recipes of its arguments are
written to the BREADCRUMB file, so a parent that sees this process die by a
signal can say which input did it. A row fails when its call ends in an
exception it does not document; the failures are printed as one JSON list on
the last line of standard output.
"""

from __future__ import annotations

import asyncio
import gc
import json
import os
import queue
import sys
import threading
import time
import traceback
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import entry_points  # noqa: E402
import values  # noqa: E402

settings.register_profile(
    "ci",
    max_examples=int(os.environ.get("HOSTILE_EXAMPLES", "25")),
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=False,
    phases=(Phase.explicit, Phase.generate),
    suppress_health_check=list(HealthCheck),
)
settings.register_profile(
    "long",
    max_examples=int(os.environ.get("HOSTILE_EXAMPLES", "1500")),
    database=None,
    deadline=None,
    phases=(Phase.explicit, Phase.generate, Phase.shrink),
    suppress_health_check=list(HealthCheck),
)

# Undocumented failures that are never acceptable, whatever a row documents.
FORBIDDEN_TEXT = ("Unable to cast", "returned a result with an exception set", "NULL result without error")


class Breadcrumb:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def write(self, text):
        os.lseek(self.fd, 0, os.SEEK_SET)
        os.ftruncate(self.fd, 0)
        os.write(self.fd, text.encode("utf-8", "backslashreplace"))


class Args:
    """What a row's `call` draws its arguments from."""

    def __init__(self, data, row, crumb):
        self.data = data
        self.row = row
        self.crumb = crumb
        self.scene = values.Scene()
        self.recipes = []
        self.remote = None  # (requests, replies) while the call runs in another thread

    def draw(self, strategy):
        if self.remote is not None and threading.current_thread() is not threading.main_thread():
            # Hypothesis draws only in the thread that runs the test: ask it
            requests, replies = self.remote
            requests.put(strategy)
            ok, recipe = replies.get()
            if not ok:
                raise recipe
        else:
            recipe = self.data.draw(strategy)
        self.recipes.append(recipe)
        self.crumb.write(f"{self.row.name}: {self.recipes!r}")
        return self.scene.build(recipe)

    def value(self):
        return self.draw(values.values)

    def text(self):
        return self.draw(values.shaped(values.text_recipes))

    def number(self):
        return self.draw(values.shaped(values.number_like))

    def vectors(self):
        return self.draw(values.vectors)

    def mapping(self):
        return self.draw(values.shaped(values.mappings))

    def one_of(self, *choices):
        """One of `choices` (plain values, shown in the report) or a hostile value."""
        return self.draw(values.shaped(st.sampled_from([("text", c) if isinstance(c, str) else ("int", c) for c in choices])))

    def record(self, **fields):
        """An object whose attributes are drawn from the given strategies of recipes."""
        return self.draw(
            st.tuples(st.just("record"), st.tuples(*[st.tuples(st.just(k), s) for k, s in fields.items()]))
        )


def documented(row, error):
    if any(t in str(error) for t in FORBIDDEN_TEXT):
        return False
    if isinstance(error, values.HostileError):
        return True
    if isinstance(error, RuntimeError) and not isinstance(error, (RecursionError, NotImplementedError)):
        return "changed size during iteration" in str(error) or isinstance(error, row.raises)
    return isinstance(error, row.raises + (RecursionError,))


def finish(result, loop):
    if asyncio.iscoroutine(result):
        loop.run_until_complete(result)


SMALL_STACK = 1 << 20


def on_small_stack(work, args):
    """Runs `work` in a thread with a 1 MiB stack: a recursion limit far above
    what that stack holds shows native walks that trust the limit, without
    the memory a walk as deep as the main stack allows would take. The
    arguments `work` draws from `args` are drawn here, in the test's thread
    (a draw in another thread fails with Hypothesis's InvalidArgument, a
    TypeError every row documents, and the call would never be made)."""
    outcome = []
    requests, replies = queue.Queue(), queue.Queue()
    args.remote = (requests, replies)

    def target():
        try:
            work()
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            outcome.append(error)

    previous = threading.stack_size(SMALL_STACK)
    try:
        thread = threading.Thread(target=target)
        thread.start()
    finally:
        threading.stack_size(previous)
    while thread.is_alive() or not requests.empty():
        try:
            strategy = requests.get(timeout=0.05)
        except queue.Empty:
            continue
        try:
            replies.put((True, args.data.draw(strategy)))
        except BaseException as error:  # noqa: BLE001 - raised in the drawing thread
            replies.put((False, error))
    thread.join()
    args.remote = None
    if outcome:
        raise outcome[0]


def run_row(row, profile, crumb, loop):
    failures = []

    base = settings.get_profile(profile)

    @settings(base, max_examples=base.max_examples * row.weight)
    @given(st.data(), st.sampled_from(row.recursion_limits))
    def check(data, limit):
        args = Args(data, row, crumb)
        old = sys.getrecursionlimit()
        try:
            sys.setrecursionlimit(limit)
            try:
                if limit > old:
                    on_small_stack(lambda: finish(row.call(args), asyncio.new_event_loop()), args)
                else:
                    finish(row.call(args), loop)
            finally:
                sys.setrecursionlimit(old)
        except BaseException as error:  # noqa: BLE001 - every outcome is judged
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            if not documented(row, error):
                raise AssertionError(
                    f"{row.name} raised an undocumented {type(error).__name__}: {str(error)[:300]!r} "
                    f"for {args.recipes!r}"
                ) from error
        finally:
            args.scene.containers.clear()

    try:
        check()
    except AssertionError as error:
        failures.append(f"{row.name}: {error}")
    except Exception as error:  # noqa: BLE001
        failures.append(f"{row.name}: harness error {''.join(traceback.format_exception(error))[-1500:]}")
    return failures


def main():
    profile, breadcrumb, *names = sys.argv[1:]
    crumb = Breadcrumb(breadcrumb)
    rows = {row.name: row for row in entry_points.ROWS}
    loop = asyncio.new_event_loop()
    failures = []
    warnings.simplefilter("ignore")
    # What the imports built lives as long as this process: out of the
    # collector's reach, a hostile value of 100,000 nested containers costs
    # its building, not a full collection over the whole package each time
    # (ten times the building).
    values.build_all_deep()
    gc.freeze()
    for name in names:
        start = time.perf_counter()
        failures += run_row(rows[name], profile, crumb, loop)
        if os.environ.get("HOSTILE_TIMES"):
            sys.stderr.write(f"{time.perf_counter() - start:7.2f}s {name}\n")
    crumb.write("")
    sys.stdout.write("\n" + json.dumps(failures) + "\n")
    sys.stdout.flush()
    os._exit(0)  # skip finalisation: hostile leftovers need not be torn down


if __name__ == "__main__":
    main()
