"""Child processes for inputs that may crash the interpreter."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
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
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    return env


def run_script(code: str, timeout: float = 60) -> Outcome:
    """Runs `code` in a new interpreter; stdout and stderr together."""
    proc = subprocess.run(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        errors="backslashreplace",
        env=child_env(),
        timeout=timeout,
    )
    return Outcome(proc.returncode, proc.stdout)


def start_rows(profile: str, rows: list[str], breadcrumb: pathlib.Path) -> subprocess.Popen:
    """Starts a child that runs the given entry-point rows (see child.py)."""
    return subprocess.Popen(
        [sys.executable, str(HERE / "child.py"), profile, str(breadcrumb), *rows],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        errors="backslashreplace",
        env=child_env(),
    )
