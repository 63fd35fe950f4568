#!/usr/bin/env python3
"""Include rules of the layers, read from the compiler's own include lists.

    python3 scripts/check_includes.py [BUILD_DIR]        (default build/dev)

Each translation unit of BUILD_DIR/compile_commands.json under src/ is run
through the compiler's preprocessor with its own flags and `-H` (the list of
headers it opens, nested), the precompiled header left out so that every
file's own includes show. Every header of src/ that a unit reaches is then
preprocessed once as a file of its own (with the flags of a unit that
reached it), so the first level of each list is exactly what that file
includes. Each such include is checked against RULES (the layer table of
docs/architecture.md says the same in words); any include a rule forbids
is printed as `includer -> included: rule` and the exit status is 1.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

# --- the rules --------------------------------------------------------------
# Paths are relative to src/. An include outside src/ is classed as one of
# "python", "pybind11", "openssl", "zlib", "gtest" or "system" (the standard
# library and the C library).

LAYERS = [
    # (layer, prefix of its files, the layers and outside kinds it may include)
    ("core", "core/", {"core", "system", "openssl", "zlib"}),
    ("pyrt", "pyrt/", {"pyrt", "core", "system", "python", "pybind11"}),
    ("native", "_native/", {"native", "pyrt", "core", "system", "python", "pybind11"}),
    ("vorn_core", "vorn_core/", {"vorn_core", "pyrt", "core", "system", "python", "pybind11"}),
    ("vorn_inference", "vorn_inference/", {"vorn_inference", "vorn_core", "pyrt", "core", "system", "python", "pybind11"}),
    ("vorn_datastore", "vorn_datastore/",
     {"vorn_datastore", "vorn_inference", "vorn_core", "pyrt", "core", "system", "python", "pybind11"}),
]

# A back end's folder: vorn_datastore/data_store/<name>/ with a name that does
# not start with "_" (the underscored folders are shared by several back ends).
BACK_END = re.compile(r"^vorn_datastore/data_store/(?P<name>[a-z][a-z0-9_]*)/")
# The stores' families built on the data stores: a layer above the base.
ABOVE_BASE = ("vorn_datastore/cache/",)


def back_end(path: str) -> str | None:
    match = BACK_END.match(path)
    return match.group("name") if match else None


def shared(path: str) -> bool:
    """A file several back ends use: any `_support/` folder outside a back
    end, the capability and filter bases (`vorn_datastore/core/`) and the
    base data store (`vorn_datastore/data_store/base.*`)."""
    if not path.startswith("vorn_datastore/") or back_end(path):
        return False
    return (
        "/_support/" in path
        or path.startswith("vorn_datastore/core/")
        or re.match(r"^vorn_datastore/data_store/base\.[ch]pp$", path) is not None
    )


def layer_of(path: str) -> str | None:
    for name, prefix, _ in LAYERS:
        if path.startswith(prefix):
            return name
    return None


def violation(includer: str, included: str) -> str | None:
    """Why `includer` (a path under src/) may not include `included` (a path
    under src/, or an outside kind), or None when it may."""
    layer = layer_of(includer)
    if layer is None:
        return None
    allowed = next(a for n, _, a in LAYERS if n == layer)
    target = included if "/" not in included else layer_of(included)
    if target is None:
        return f"{included} is in no layer"
    if target not in allowed:
        return f"the {layer} layer may not include {target}"
    if "/" in included:
        if shared(includer) and back_end(included):
            return f"a shared file may not include a back end's header ({back_end(included)})"
        if shared(includer) and included.startswith(ABOVE_BASE) and not includer.startswith(ABOVE_BASE):
            return "a shared file may not include the layer built on the stores (cache)"
    return None


# --- the compiler's lists ------------------------------------------------------


def outside_kind(path: str) -> str:
    p = path.replace("\\", "/")
    if "/pybind11/" in p:
        return "pybind11"
    if re.search(r"/python3\.\d+t?/", p):
        return "python"
    if "/openssl/" in p:
        return "openssl"
    if p.endswith(("/zlib.h", "/zconf.h")):
        return "zlib"
    if "/gtest/" in p or "/gmock/" in p:
        return "gtest"
    return "system"


def preprocess_args(command: list[str], source: str) -> list[str]:
    """The unit's compile command, turned into a preprocessor run of `source`
    that prints its headers (no precompiled header, no output)."""
    args: list[str] = []
    skip = False
    for i, arg in enumerate(command):
        if skip:
            skip = False
            continue
        if i > 0 and arg in ("-o", "-include", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # (no -Werror: a header run on its own warns of its `#pragma once`)
        if arg in ("-c", "-Winvalid-pch", "-Werror", "-MD", "-MMD") or arg.endswith((".cpp", ".cxx")) and i == len(command) - 1:
            continue
        args.append(arg)
    # launcher prefixes (ccache, `cmake -E env ...`) stand before the compiler
    while args and ("ccache" in os.path.basename(args[0]) or os.path.basename(args[0]) == "cmake"):
        idx = next((k for k, a in enumerate(args[1:], 1) if "ccache" in os.path.basename(a)), None)
        args = args[idx + 1:] if idx is not None else args[1:]
    lang = ["-x", "c++"] if source.endswith((".hpp", ".h", ".inc")) else []
    return args + lang + ["-E", "-H", "-o", os.devnull, source]


def first_level(args: list[str], cwd: str) -> tuple[list[str], list[str], str]:
    """(direct includes, every header reached, errors) of one preprocessor run."""
    proc = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    direct, reached = [], []
    for line in proc.stderr.splitlines():
        m = re.match(r"^(\.+) (.+)$", line)
        if not m:
            continue
        path = os.path.normpath(os.path.join(cwd, m.group(2)))
        reached.append(path)
        if len(m.group(1)) == 1:
            direct.append(path)
    errors = proc.stderr if proc.returncode != 0 else ""
    return direct, reached, errors


def unity_members(path: Path) -> list[Path]:
    """The sources a unity source of the build joins (CMake writes one
    `#include "<absolute path>"` line per member), or the source itself."""
    if not (path.suffix == ".cxx" and path.name.startswith("unity_") and path.parent.name == "Unity"):
        return [path]
    text = path.read_text()
    return [Path(m).resolve() for m in re.findall(r'^#include "([^"]+)"$', text, re.M)]


def check(compile_commands: Path, src: Path, jobs: int) -> list[str]:
    entries = json.loads(compile_commands.read_text())
    src = src.resolve()
    units = []
    for e in entries:
        cmd = e.get("arguments") or shlex.split(e["command"])
        # a unity build's entry stands for its members, each checked on its own
        # with the group's command
        for path in unity_members(Path(e["directory"], e["file"]).resolve()):
            if src in path.parents:
                units.append((str(path), cmd, e["directory"]))
    problems: list[str] = []
    lists: dict[str, list[str]] = {}
    flags_of: dict[str, tuple[list[str], str]] = {}

    def run(item):
        path, cmd, cwd = item
        return path, cmd, cwd, first_level(preprocess_args(cmd, path), cwd)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for path, cmd, cwd, (direct, reached, errors) in pool.map(run, units):
            if errors:
                problems.append(f"{path}: the preprocessor failed:\n{errors}")
            lists[path] = direct
            for header in reached:
                if src in Path(header).parents and header not in flags_of:
                    flags_of[header] = (cmd, cwd)
        headers = [(h, c, d) for h, (c, d) in flags_of.items() if h not in lists]
        for path, _, _, (direct, _, errors) in pool.map(run, headers):
            if errors:
                problems.append(f"{path}: the preprocessor failed:\n{errors}")
            lists[path] = direct

    for includer in sorted(lists):
        rel = os.path.relpath(includer, src)
        for included in lists[includer]:
            p = Path(included)
            target = os.path.relpath(included, src) if src in p.parents else outside_kind(included)
            why = violation(rel, target)
            if why:
                problems.append(f"{rel} -> {target}: {why}")
    return problems


def main(argv: list[str]) -> int:
    root = Path(__file__).resolve().parent.parent
    build = Path(argv[1]) if len(argv) > 1 else root / "build" / "dev"
    src = Path(os.environ.get("VORN_INCLUDE_SRC", root / "src"))
    db = build / "compile_commands.json"
    if not db.is_file():
        print(f"{db}: not found (configure the build first)", file=sys.stderr)
        return 2
    jobs = int(os.environ.get("VORN_BUILD_JOBS") or os.cpu_count() or 4)
    problems = check(db, src, jobs)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) the layer rules forbid (docs/architecture.md)", file=sys.stderr)
        return 1
    print(f"include rules: {db} clean")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
