"""Every public native entry point, called with hostile arguments.

The rows of entry_points.ROWS run under Hypothesis in child processes, a few
groups of rows per child and the children side by side; a child that dies by
a signal fails its group with the row and the argument recipes it was
running. HOSTILE_PROFILE selects the Hypothesis profile (`ci`, the default,
or `long`); HOSTILE_EXAMPLES overrides its number of examples per row.
"""

import json
import os
import sys
import time

import pytest

import entry_points
from harness import Outcome, start_rows

PROFILE = os.environ.get("HOSTILE_PROFILE", "ci")
GROUPS = 8  # children
# No more run at a time than the cores this process may use (more only add
# memory, not speed), and at most four under the sanitizer, where an
# instrumented child holds over a gigabyte; elsewhere each child runs under a
# memory cap, and the module's fixture is what the suite waits for longest.
PARALLEL = max(1, min(4 if os.environ.get("VORN_SANITIZED") else GROUPS, len(os.sched_getaffinity(0))))
TIMEOUT = float(os.environ.get("HOSTILE_TIMEOUT", "600")) * float(os.environ.get("VORN_TIME_SCALE", "1"))
# A further child starts only while the machine has this much memory
# available (the other suites of a run, or other runs, share it), and half a
# second after the one before, whose imports then show in the figure; one
# child always runs.
CHILD_RESERVE = (2 if os.environ.get("VORN_SANITIZED") else 1) * 2**30


def room_for_a_child():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 >= CHILD_RESERVE
    except OSError:
        pass
    return True


def groups():
    names = [row.name for row in entry_points.ROWS]
    return [names[i::GROUPS] for i in range(GROUPS)]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Runs every group; group index -> (Outcome, breadcrumb text)."""
    base = tmp_path_factory.mktemp("hostile")
    pending = list(enumerate(groups()))
    running, done = {}, {}
    last_start = 0.0
    while pending or running:
        if (pending and len(running) < PARALLEL
                and (not running or (time.monotonic() - last_start >= 0.5 and room_for_a_child()))):
            last_start = time.monotonic()
            index, names = pending.pop(0)
            crumb = base / f"crumb-{index}"
            # each child has TIMEOUT from its own start, so a small machine
            # that runs fewer children at a time gives none of them less
            log = base / f"output-{index}"
            running[index] = (start_rows(PROFILE, names, crumb, log), crumb, log, time.monotonic() + TIMEOUT)
        for index, (proc, crumb, log, deadline) in list(running.items()):
            if proc.poll() is None and time.monotonic() < deadline:
                continue
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            output = log.read_text(errors="backslashreplace")
            done[index] = (Outcome(proc.returncode, output), crumb.read_text(errors="backslashreplace"))
            del running[index]
        time.sleep(0.05)
    return done


def test_every_public_entry_point_has_a_row():
    rows = {row.name for row in entry_points.ROWS}
    missing = sorted(set(entry_points.public_entry_points()) - rows)
    assert not missing, f"entry points without a row in tests/python/hostile/entry_points.py: {missing}"


def test_every_factory_names_a_class_of_the_packages():
    classes = {f"{owner.__module__}.{owner.__qualname__}" for _, owner, _ in entry_points.public_entry_points().values()
               if owner is not None}
    stale = sorted(set(entry_points.FACTORIES) - classes)
    assert not stale, f"factories for classes that are gone: {stale}"


@pytest.mark.parametrize("group", range(GROUPS))
def test_entry_points_survive_hostile_arguments(outcomes, group):
    outcome, crumb = outcomes[group]
    assert outcome.signal is None, (
        f"the interpreter died by {outcome.signal} in {crumb or 'group ' + str(group)}\n{outcome.output[-3000:]}"
    )
    assert outcome.returncode == 0, f"child failed (status {outcome.returncode}):\n{outcome.output[-3000:]}"
    failures = json.loads(outcome.output.strip().splitlines()[-1])
    assert not failures, "\n\n".join(failures)


def test_rows_under_a_raised_recursion_limit_reach_their_call(tmp_path):
    """A row run on the small stack draws its arguments through the test's
    thread (Hypothesis draws nowhere else) and makes its call."""
    import threading

    import child
    from hypothesis import strategies as st

    calls = []

    def call(a):
        value = a.draw(st.tuples(st.just("int"), st.integers(0, 3)))
        calls.append((sys.getrecursionlimit(), value, threading.current_thread() is threading.main_thread()))

    row = entry_points.Row("example", call, recursion_limits=(50_000,))
    failures = child.run_row(row, "ci", child.Breadcrumb(tmp_path / "crumb"), None)
    assert not failures, failures
    assert calls and all(limit == 50_000 and not on_main for limit, _, on_main in calls), calls
