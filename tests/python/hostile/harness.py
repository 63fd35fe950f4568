"""Child processes for inputs that may crash the interpreter."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent


@dataclass
class Outcome:
    returncode: int
    output: str

    @property
    def signal(self):
        """The signal that ended the child (a segfault is SIGSEGV; a shell
        would report status 139), or None."""
        if self.returncode < 0:
            return signal.Signals(-self.returncode).name
        if self.returncode >= 128 + 1 and self.returncode <= 128 + 64:
            return signal.Signals(self.returncode - 128).name
        return None


def child_env():
    env = dict(os.environ)
    # absolute, as the children run in a scratch directory of their own
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    return env


# Under the sanitizer a child interpreter starts and runs several times slower
# (instrumented code, shadow memory): its time limits stretch by this factor.
TIME_SCALE = float(os.environ.get("VORN_TIME_SCALE", "1"))


def run_script(code: str, timeout: float = 60) -> Outcome:
    """Runs `code` in a new interpreter; stdout and stderr together. The
    timeout stretches by VORN_TIME_SCALE."""
    timeout *= TIME_SCALE
    # in a scratch directory: an input taken as a relative path (a cache
    # directory, a file name) lands there, not in the checkout
    with tempfile.TemporaryDirectory(prefix="vorn-hostile-") as scratch:
        proc = subprocess.run(
            [sys.executable, "-c", code],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="backslashreplace",
            env=child_env(),
            timeout=timeout,
            cwd=scratch,
        )
    return Outcome(proc.returncode, proc.stdout)


def memory_capped(code: str, extra_megabytes: int) -> str:
    """`code` run after capping the child's address space at its size so far
    plus `extra_megabytes`, so that an input that would allocate without
    bound ends in MemoryError at once instead of taking the machine. Under
    the sanitizer (VORN_SANITIZED=1) no cap is set: its shadow memory
    reserves terabytes of address space, which any cap would refuse, so the
    case runs uncapped there."""
    cap = textwrap.dedent(
        f"""
        import os as _os, resource as _resource
        if not _os.environ.get("VORN_SANITIZED"):
            with open("/proc/self/statm") as _statm:
                _size = int(_statm.read().split()[0]) * _resource.getpagesize() + {extra_megabytes} * 2**20
            _resource.setrlimit(_resource.RLIMIT_AS, (_size, _size))
        """
    )
    return cap + code


def check_raises_in_child(code: str, expected: str, timeout: float = 60) -> None:
    """Runs `code` in a new interpreter and checks that it ended with a Python error
    (exit status 1, not a signal) whose last line starts with `expected`."""
    result = run_script(code, timeout=timeout)
    assert result.signal is None, f"the interpreter died by signal {result.signal}\n{result.output[-2000:]}"
    assert result.returncode == 1, result.output[-2000:]
    last = result.output.strip().splitlines()[-1]
    assert last.startswith(expected), f"expected {expected!r}, got {last!r}"


def start_rows(profile: str, rows: list[str], breadcrumb: pathlib.Path, output: pathlib.Path) -> subprocess.Popen:
    """Starts a child that runs the given entry-point rows (see child.py),
    its stdout and stderr going to the file `output`. A file, not a pipe: the
    parent reads only once the child has ended, and a child that logs more
    than a pipe holds would wait on it forever. The child runs in a scratch
    directory beside `output`, where inputs taken as relative paths land."""
    scratch = output.with_name(output.name + ".cwd")
    scratch.mkdir(exist_ok=True)
    with open(output, "wb") as sink:
        return subprocess.Popen(
            [sys.executable, str(HERE / "child.py"), profile, str(breadcrumb), *rows],
            stdout=sink,
            stderr=subprocess.STDOUT,
            env=child_env(),
            cwd=scratch,
        )
