"""The measuring harness every benchmark in this folder uses.

- Variants of one case run interleaved: each round times one batch of every
  variant, in an order rotated from round to round, so that load on the
  shared machine hits them alike.
- Inputs can be fresh per call: `compare(..., fresh=make)` calls `make()`
  once per call, before the timed batch, and hands each call its own object
  (a user who encrypts each value once never hits a cached UTF-8 copy).
- Each variant gets the median time per call over the rounds with its spread
  (the 25th to 75th percentile as +-% of the median); ratios are the medians
  of the per-round ratios, with their own spread.
- `machine_note()` prints cores, CPU, load, Python and the versions of the
  libraries compared; `openssl_ceiling()` measures `openssl speed -evp
  aes-256-gcm` where a benchmark compares against it.

Tables are printed as Markdown, so benchmarks/README.md quotes them as they are.

    from harness import Bench
    bench = Bench("AES-GCM", libraries=["cryptography"])
    case = bench.compare("encrypt, 1 KiB", {"native": f, "cryptography": g}, fresh=make_text, size=1024)
    bench.target("encrypt 1 KiB", case.ratio("cryptography", "native"), at_least=2.0)
    bench.finish()

Command-line flags every benchmark accepts: `--quick` (few rounds, for a
smoke run), `--rounds N`.
"""

from __future__ import annotations

import gc
import importlib.metadata
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Mapping, Sequence

__all__ = ["Bench", "Case", "machine_note", "openssl_ceiling", "fmt_time", "fmt_rate"]


def _quantile(values: Sequence[float], q: float) -> float:
    ordered = sorted(values)
    if len(ordered) == 1:
        return ordered[0]
    pos = q * (len(ordered) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (pos - lo)


@dataclass
class Spread:
    """Median and interquartile range of a list of samples."""

    samples: list[float]

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    @property
    def low(self) -> float:
        return _quantile(self.samples, 0.25)

    @property
    def high(self) -> float:
        return _quantile(self.samples, 0.75)

    @property
    def relative(self) -> float:
        """Half the interquartile range as a fraction of the median."""
        m = self.median
        return (self.high - self.low) / 2 / m if m else 0.0

    def pm(self) -> str:
        return f"±{self.relative * 100:.0f}%"


def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms" if seconds < 0.1 else f"{seconds * 1e3:.0f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3g} µs" if seconds < 1e-4 else f"{seconds * 1e6:.0f} µs"
    return f"{seconds * 1e9:.0f} ns"


def fmt_rate(bytes_per_second: float) -> str:
    if bytes_per_second >= 1e9:
        return f"{bytes_per_second / 1e9:.2f} GB/s"
    return f"{bytes_per_second / 1e6:.0f} MB/s"


@dataclass
class Case:
    """The timings of one case: per variant, the time per call of each round."""

    name: str
    times: dict[str, Spread]
    size: int | None = None  # bytes processed per call, for rates
    note: str = ""
    _rounds: dict[str, list[float]] = field(default_factory=dict, repr=False)

    def median(self, variant: str) -> float:
        return self.times[variant].median

    def ratio(self, slower: str, faster: str) -> Spread:
        """time(slower) / time(faster), per round: above 1 when `faster` is faster."""
        a, b = self._rounds[slower], self._rounds[faster]
        return Spread([x / y for x, y in zip(a, b)])

    def per_round(self, fn: Callable[[Mapping[str, float]], float]) -> Spread:
        """fn of each round's times (variant -> time per call), as a Spread."""
        names = list(self._rounds)
        return Spread([fn(dict(zip(names, times))) for times in zip(*(self._rounds[n] for n in names))])

    def rate(self, variant: str) -> float:
        assert self.size, "case has no size"
        return self.size / self.median(variant)

    def share_of(self, variant: str, bytes_per_second: float) -> Spread:
        """The variant's rate per round as a fraction of `bytes_per_second`."""
        assert self.size, "case has no size"
        return Spread([self.size / t / bytes_per_second for t in self._rounds[variant]])


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        try:
            module = __import__(name.replace("-", "_"))
        except ImportError:
            return "not installed"
        return getattr(module, "__version__", "(version unknown)")


def _own_version() -> str:
    """The commit benchmarked (a working copy has no installed version)."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, timeout=10,
                              cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except OSError:
        head = ""
    return f"commit {head}" if head else _version("vorn-datastore")


def machine_note(libraries: Iterable[str] = ()) -> str:
    """One paragraph: cores, CPU, load, Python, and the versions of `libraries`."""
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg()) if hasattr(os, "getloadavg") else "?"
    versions = ", ".join([f"vorn-datastore {_own_version()}", *(f"{name} {_version(name)}" for name in libraries)])
    return (
        f"machine: {cores} cores ({usable} usable), {_cpu_model()}; load average {load}\n"
        f"python {platform.python_version()} ({platform.python_implementation()}), {platform.system()} "
        f"{platform.release()}; {versions}"
    )


_CEILINGS: dict[tuple[str, int, bool], float] = {}


def openssl_ceiling(cipher: str = "aes-256-gcm", block: int = 16384, seconds: int = 2, decrypt: bool = False) -> float:
    """Bytes per second of `openssl speed -evp <cipher>` on `block`-byte blocks, one thread."""
    key = (cipher, block, decrypt)
    if key not in _CEILINGS:
        cmd = ["openssl", "speed", "-mr", "-seconds", str(seconds), "-bytes", str(block)]
        if decrypt:
            cmd.append("-decrypt")
        cmd += ["-evp", cipher]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=120).stdout
        match = re.search(r"^\+F:\d+:[^:]+:([0-9.]+)", out, re.M)
        if not match:
            raise RuntimeError(f"cannot read the output of {' '.join(cmd)}")
        _CEILINGS[key] = float(match.group(1))
    return _CEILINGS[key]


def _openssl_version() -> str:
    try:
        return subprocess.run(["openssl", "version"], capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        return "openssl not found"


class Bench:
    """A benchmark run: parses the common flags, prints the machine note, times
    cases and collects the targets it checks."""

    def __init__(self, title: str, libraries: Iterable[str] = (), argv: Sequence[str] | None = None,
                 rounds: int = 11, batch_seconds: float = 0.02):
        args = list(sys.argv[1:] if argv is None else argv)
        self.quick = "--quick" in args
        self.rounds = 3 if self.quick else rounds
        if "--rounds" in args:
            self.rounds = int(args[args.index("--rounds") + 1])
        self.batch_seconds = batch_seconds / 4 if self.quick else batch_seconds
        self.title = title
        self.targets: list[tuple[str, Spread, str, bool]] = []
        self._table_open: tuple[str, ...] | None = None
        print(f"# {title}\n")
        print(machine_note(libraries))
        print(f"rounds per case: {self.rounds}, interleaved; median time per call, ±: half the interquartile range\n")

    # -- notes ---------------------------------------------------------------

    def note(self, text: str) -> None:
        self._close_table()
        print(text)

    def openssl(self, block: int = 16384, runs: int = 3) -> float:
        """Measures and prints the openssl speed ceiling (the best of `runs`
        one-second runs: on a loaded machine a single run may catch a bad
        second); returns bytes per second of encryption."""
        runs = 1 if self.quick else runs
        enc = dec = 0.0
        for _ in range(runs):
            _CEILINGS.clear()
            enc = max(enc, openssl_ceiling(block=block, seconds=1))
            dec = max(dec, openssl_ceiling(block=block, seconds=1, decrypt=True))
        self.note(
            f"ceiling: `openssl speed -evp aes-256-gcm -bytes {block}` ({_openssl_version()}), one thread, "
            f"best of {runs}: encrypt {fmt_rate(enc)}, decrypt {fmt_rate(dec)}\n"
        )
        return enc

    # -- timing --------------------------------------------------------------

    def _calibrate(self, run_batch: Callable[[int], float]) -> int:
        number = 1
        while True:
            elapsed = run_batch(number)
            if elapsed >= self.batch_seconds or number >= 1 << 22:
                return number
            number = max(number * 2, int(number * self.batch_seconds / max(elapsed, 1e-9) * 1.1))

    def compare(self, name: str, variants: Mapping[str, Callable[..., Any]], *, fresh: Callable[[], Any] | None = None,
                number: int | None = None, size: int | None = None, warmup: bool = True,
                around: Mapping[str, Callable[[], Any]] | None = None, gc_on: bool = False) -> Case:
        """Times each variant; returns the Case (printed later by `table`).

        Without `fresh`, each variant is called with no argument. With it, each
        call gets its own `fresh()` value, made before the timed batch.
        `around` maps a variant to a context-manager factory entered around
        each of its batches (a setting that costs too much to switch per call).
        The collector is off during timed batches unless `gc_on` (as users run:
        the cost of paths that make many objects shows).
        """
        names = list(variants)
        group = max(1, (2 << 20) // max(1, sys.getsizeof(fresh()))) if fresh is not None else 0

        def make_batch(fn: Callable[..., Any]) -> Callable[[int], float]:
            if fresh is None:
                def run(n: int) -> float:
                    t0 = time.perf_counter()
                    for _ in range(n):
                        fn()
                    return time.perf_counter() - t0
            else:
                def run(n: int) -> float:
                    # Inputs are made in groups of at most about 2 MiB just before
                    # they are used, so that they are as warm as a value the caller
                    # has just built, not evicted by a long list of others.
                    elapsed = 0.0
                    done = 0
                    while done < n:
                        inputs = [fresh() for _ in range(min(group, n - done))]
                        t0 = time.perf_counter()
                        for x in inputs:
                            fn(x)
                        elapsed += time.perf_counter() - t0
                        done += len(inputs)
                        del inputs
                    return elapsed
            return run

        def wrapped(name: str) -> Callable[[int], float]:
            run = make_batch(variants[name])
            if not around or name not in around:
                return run

            def inside(n: int) -> float:
                with around[name]():
                    return run(n)
            return inside

        batches = {n: wrapped(n) for n in names}
        if warmup:
            for n in names:
                batches[n](1)
        if number is None:
            number = min(self._calibrate(batches[n]) for n in names)
        rounds: dict[str, list[float]] = {n: [] for n in names}
        enabled = gc.isenabled()
        try:
            for r in range(self.rounds):
                order = names[r % len(names):] + names[: r % len(names)]
                for n in order:
                    gc.collect()
                    if not gc_on:
                        gc.disable()
                    rounds[n].append(batches[n](number) / number)
                    if enabled:
                        gc.enable()
        finally:
            if enabled:
                gc.enable()
        return Case(name, {n: Spread(v) for n, v in rounds.items()}, size=size, _rounds=rounds)

    # -- printing ------------------------------------------------------------

    def _close_table(self) -> None:
        if self._table_open is not None:
            print()
            self._table_open = None

    def table(self, cases: Sequence[Case] | Case, baseline: str, others: Sequence[str] | None = None,
              rate: bool = False, ceiling: float | None = None) -> None:
        """Prints rows: case, each variant's median (±spread), and baseline's
        speed-up over each other variant (other / baseline)."""
        if isinstance(cases, Case):
            cases = [cases]
        variants = list(dict.fromkeys(v for case in cases for v in case.times))
        others = [v for v in variants if v != baseline] if others is None else list(others)
        header = ("case", *variants, *(f"{o} / {baseline}" for o in others))
        if rate:
            header = (*header, f"{baseline} rate")
        if ceiling:
            header = (*header, f"{baseline} / ceiling")
        if self._table_open != header:
            self._close_table()
            print("| " + " | ".join(header) + " |")
            print("|" + "---|" * len(header))
            self._table_open = header
        for case in cases:
            cells = [case.name]
            cells += [f"{fmt_time(case.median(v))} {case.times[v].pm()}" if v in case.times else "-"
                      for v in variants]
            for o in others:
                if o not in case.times:
                    cells.append("-")
                    continue
                ratio = case.ratio(o, baseline)
                cells.append(f"{ratio.median:.2f}x {ratio.pm()}")
            if rate:
                cells.append(fmt_rate(case.rate(baseline)))
            if ceiling:
                cells.append(f"{case.rate(baseline) / ceiling:.2f}")
            print("| " + " | ".join(cells) + " |", flush=True)

    def target(self, label: str, value: Spread | float, *, at_least: float, unit: str = "x") -> bool:
        """Records a target: `value` (a ratio; its median counts) must be at least `at_least`."""
        spread = value if isinstance(value, Spread) else Spread([value])
        met = spread.median >= at_least
        self.targets.append((label, spread, f">= {at_least:g}{unit}", met))
        return met

    def finish(self) -> None:
        self._close_table()
        if not self.targets:
            return
        print("| target | measured | goal | met |")
        print("|---|---|---|---|")
        for label, spread, goal, met in self.targets:
            shown = f"{spread.median:.2f} {spread.pm()}" if len(spread.samples) > 1 else f"{spread.median:.2f}"
            print(f"| {label} | {shown} | {goal} | {'yes' if met else 'NO'} |")
        print()
