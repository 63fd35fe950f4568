"""`import vorn_datastore` in a fresh interpreter against
`import langchain_core.vectorstores`, and what a first read of an export adds.

Each round starts one fresh interpreter per variant, in an order rotated from
round to round; inside it the import alone is timed (`time.perf_counter`
around the statement, the interpreter's own start-up left out), and the
modules it loaded are counted. Medians over the rounds, their spread (25th to
75th percentile as +-% of the median) and the median of the per-round ratios.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_import.py [--quick] [--rounds N]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

from harness import Spread, fmt_time, machine_note

VARIANTS = {
    "import vorn_datastore": "import vorn_datastore",
    "import vorn_datastore, then DataStoreConfig": "import vorn_datastore\nvorn_datastore.DataStoreConfig",
    "import langchain_core.vectorstores": "import langchain_core.vectorstores",
}
BASELINE = "import langchain_core.vectorstores"

PROBE = """
import sys, time, json
start = time.perf_counter()
{statement}
took = time.perf_counter() - start
print(json.dumps({{"seconds": took, "modules": len(sys.modules)}}))
"""


def once(statement):
    out = subprocess.run([sys.executable, "-c", PROBE.format(statement=statement)], check=True, capture_output=True,
                         text=True, env=dict(os.environ))
    return json.loads(out.stdout)


def main():
    rounds = 5 if "--quick" in sys.argv else 31
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    names = list(VARIANTS)
    times = {n: [] for n in names}
    modules = {}
    for r in range(rounds):
        for i in range(len(names)):
            name = names[(i + r) % len(names)]
            got = once(VARIANTS[name])
            times[name].append(got["seconds"])
            modules[name] = got["modules"]
    print(machine_note(["langchain-core", "pydantic"]))
    print()
    print("| import | median | modules loaded | theirs / ours |")
    print("|---|---|---|---|")
    for name in names:
        spread = Spread(times[name])
        ratio = Spread([b / a for a, b in zip(times[name], times[BASELINE])])
        shown = "-" if name == BASELINE else f"{ratio.median:.2f}x {ratio.pm()}"
        print(f"| {name} | {fmt_time(spread.median)} {spread.pm()} | {modules[name]} | {shown} |")
    ours = Spread([b / a for a, b in zip(times["import vorn_datastore"], times[BASELINE])])
    met = ours.median >= 1.0
    print()
    print("| target | measured | goal | met |")
    print("|---|---|---|---|")
    print(f"| import vorn_datastore: langchain_core.vectorstores / ours | {ours.median:.2f}x {ours.pm()} | >= 1x | "
          f"{'yes' if met else 'no'} |")
    print(f"\nmedian of {rounds} rounds; load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
