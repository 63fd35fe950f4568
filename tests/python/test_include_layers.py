"""The include checker (scripts/check_includes.py) on small trees of sources:
each forbidden include is caught through the compiler's own include lists,
and the allowed ones pass."""

import importlib.util
import json
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("check_includes", ROOT / "scripts" / "check_includes.py")
check_includes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_includes)

COMPILER = shutil.which("c++") or shutil.which("g++") or "c++"

# The headers every case can include: one per area, empty but for their name.
HEADERS = [
    "vorn_datastore/data_store/chroma/query_translator.hpp",
    "vorn_datastore/data_store/in_memory/_support/placement.hpp",
    "vorn_datastore/data_store/base.hpp",
    "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp",
    "vorn_datastore/cache/cache.hpp",
    "vorn_datastore/core/capabilities/_support/slicing.hpp",
    "vorn_datastore/utils/batching.hpp",
    "vorn_core/schema/chunk.hpp",
    "vorn_inference/schema.hpp",
    "pyrt/call.hpp",
    "core/value/json.hpp",
]

# (case, {file under src/: its text}, the units compiled, the violations expected as "includer -> included")
CASES = [
    ("shared header pulls a back end's header",
     {"vorn_datastore/_support/handles.hpp": '#pragma once\n#include "vorn_datastore/data_store/chroma/query_translator.hpp"\n',
      "vorn_datastore/utils/ttl.cpp": '#include "vorn_datastore/_support/handles.hpp"\n'},
     ["vorn_datastore/utils/ttl.cpp"],
     ["vorn_datastore/_support/handles.hpp -> vorn_datastore/data_store/chroma/query_translator.hpp"]),
    ("base data store includes the cache",
     {"vorn_datastore/data_store/base.cpp": '#include "vorn_datastore/data_store/base.hpp"\n#include "vorn_datastore/cache/cache.hpp"\n'},
     ["vorn_datastore/data_store/base.cpp"],
     ["vorn_datastore/data_store/base.cpp -> vorn_datastore/cache/cache.hpp"]),
    ("capability support includes the in-memory store's rules",
     {"vorn_datastore/core/capabilities/_support/operation.cpp":
          '#include "vorn_datastore/data_store/in_memory/_support/placement.hpp"\n'},
     ["vorn_datastore/core/capabilities/_support/operation.cpp"],
     ["vorn_datastore/core/capabilities/_support/operation.cpp -> vorn_datastore/data_store/in_memory/_support/placement.hpp"]),
    # The unit opened the back end's header first, so the shared header's own
    # include of it is not reopened in that unit: the header's own run sees it.
    ("offending include hidden behind an earlier one",
     {"vorn_datastore/core/filters/schema.hpp": '#pragma once\n#include "vorn_datastore/data_store/chroma/query_translator.hpp"\n',
      "vorn_datastore/data_store/chroma/query.cpp":
          '#include "vorn_datastore/data_store/chroma/query_translator.hpp"\n#include "vorn_datastore/core/filters/schema.hpp"\n'},
     ["vorn_datastore/data_store/chroma/query.cpp"],
     ["vorn_datastore/core/filters/schema.hpp -> vorn_datastore/data_store/chroma/query_translator.hpp"]),
    ("native core includes the kit",
     {"core/value/value.cpp": '#include "pyrt/call.hpp"\n'},
     ["core/value/value.cpp"], ["core/value/value.cpp -> pyrt/call.hpp"]),
    ("native core includes Python",
     {"core/fuzzy/distance.cpp": "#include <Python.h>\n"},
     ["core/fuzzy/distance.cpp"], ["core/fuzzy/distance.cpp -> python"]),
    ("kit includes a package",
     {"pyrt/text.cpp": '#include "vorn_core/schema/chunk.hpp"\n'},
     ["pyrt/text.cpp"], ["pyrt/text.cpp -> vorn_core/schema/chunk.hpp"]),
    ("stand-in package includes the data stores",
     {"vorn_core/utils/retry.cpp": '#include "vorn_datastore/utils/batching.hpp"\n'},
     ["vorn_core/utils/retry.cpp"], ["vorn_core/utils/retry.cpp -> vorn_datastore/utils/batching.hpp"]),
    ("vorn_core includes vorn_inference",
     {"vorn_core/init.cpp": '#include "vorn_inference/schema.hpp"\n'},
     ["vorn_core/init.cpp"], ["vorn_core/init.cpp -> vorn_inference/schema.hpp"]),
    ("allowed: back end uses its own, the shared and the kit's headers",
     {"vorn_datastore/data_store/chroma/vector.cpp":
          '#include "vorn_datastore/data_store/chroma/query_translator.hpp"\n'
          '#include "vorn_datastore/data_store/base.hpp"\n'
          '#include "vorn_datastore/core/capabilities/_support/slicing.hpp"\n'
          '#include "pyrt/call.hpp"\n#include "core/value/json.hpp"\n#include <vector>\n#include <Python.h>\n',
      "vorn_datastore/data_store/in_memory/_support/placement.hpp":
          '#pragma once\n#include "vorn_datastore/core/capabilities/_support/slicing.hpp"\n',
      "vorn_datastore/data_store/in_memory/vector.cpp":
          '#include "vorn_datastore/data_store/in_memory/_support/placement.hpp"\n',
      "vorn_datastore/cache/cache.cpp": '#include "vorn_datastore/cache/cache.hpp"\n#include "vorn_datastore/data_store/base.hpp"\n',
      "vorn_datastore/data_store/_elastic_core/_support/vector.cpp":
          '#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"\n',
      "vorn_inference/init.cpp": '#include "vorn_core/schema/chunk.hpp"\n#include "vorn_inference/schema.hpp"\n'},
     ["vorn_datastore/data_store/chroma/vector.cpp", "vorn_datastore/data_store/in_memory/vector.cpp",
      "vorn_datastore/cache/cache.cpp", "vorn_datastore/data_store/_elastic_core/_support/vector.cpp",
      "vorn_inference/init.cpp"],
     []),
]


def make_tree(tmp_path, files, units):
    src = tmp_path / "src"
    python_inc = tmp_path / "include" / "python3.11"
    python_inc.mkdir(parents=True)
    (python_inc / "Python.h").write_text("#pragma once\n")
    for rel in HEADERS:
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        # distinct texts: the compiler takes two `#pragma once` files of the same text as one
        (src / rel).write_text(f"#pragma once\n// {rel}\n")
    for rel, text in files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    build = tmp_path / "build"
    build.mkdir()
    db = [
        {
            "directory": str(build),
            "file": str(src / unit),
            "command": f"{COMPILER} -I{src} -isystem {python_inc} -std=c++20 -Wall -Werror "
                       f"-o {unit}.o -c {src / unit}",
        }
        for unit in units
    ]
    (build / "compile_commands.json").write_text(json.dumps(db))
    return build / "compile_commands.json", src


@pytest.mark.parametrize("files, units, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_checker_finds_exactly_the_forbidden_includes(tmp_path, files, units, expected):
    db, src = make_tree(tmp_path, files, units)
    problems = check_includes.check(db, src, jobs=2)
    found = sorted(p.split(":", 1)[0] for p in problems)
    assert found == sorted(expected), problems


def test_checker_reads_each_member_of_a_unity_source(tmp_path):
    """A unity build's compile command names the joined source: the checker
    runs each member on its own, so an offending member is caught and the
    allowed ones pass."""
    case = CASES[1]  # the base data store includes the cache
    files = dict(case[1])
    files["vorn_datastore/utils/ttl.cpp"] = '#include "vorn_datastore/utils/batching.hpp"\n'
    db, src = make_tree(tmp_path, files, [])
    unity = db.parent / "native" / "CMakeFiles" / "_vorn_native.dir" / "Unity" / "unity_g1_cxx.cxx"
    unity.parent.mkdir(parents=True)
    unity.write_text("/* generated by CMake */\n\n" + "".join(
        f'#include "{src / rel}"\n\n' for rel in ("vorn_datastore/utils/ttl.cpp", "vorn_datastore/data_store/base.cpp")))
    python_inc = tmp_path / "include" / "python3.11"
    db.write_text(json.dumps([{
        "directory": str(db.parent),
        "file": str(unity),
        "command": f"{COMPILER} -I{src} -isystem {python_inc} -std=c++20 -o unity_g1.o -c {unity}",
    }]))
    problems = check_includes.check(db, src, jobs=2)
    assert sorted(p.split(":", 1)[0] for p in problems) == case[3], problems


def test_checker_reports_a_unit_that_does_not_preprocess(tmp_path):
    db, src = make_tree(tmp_path, {"vorn_datastore/utils/ttl.cpp": '#include "vorn_datastore/missing.hpp"\n'},
                        ["vorn_datastore/utils/ttl.cpp"])
    problems = check_includes.check(db, src, jobs=1)
    assert any("the preprocessor failed" in p for p in problems), problems


def test_checker_exits_non_zero_on_a_violation(tmp_path, monkeypatch, capsys):
    db, src = make_tree(tmp_path, CASES[0][1], CASES[0][2])
    monkeypatch.setenv("VORN_INCLUDE_SRC", str(src))
    assert check_includes.main(["check_includes.py", str(db.parent)]) == 1
    assert "query_translator.hpp" in capsys.readouterr().out
