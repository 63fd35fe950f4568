"""Every code block of the README and the documentation pages runs.

A page's ```python blocks run in page order in one namespace: a block with
top-level ``await`` (as in ``python -m asyncio``) on the page's event loop,
any other block as a program runs, in a thread with no running loop (so
``asyncio.run`` works there). A line
``print(...)  # TEXT`` is also a check: what that line printed last must be
TEXT. Blocks in other languages are not Python and are not run; each such
language is listed below with the reason, and a fence without a language
fails, so that no block goes unchecked by accident.

Markers, as HTML comments (the site does not show them):
- ``<!-- examples: engine NAME [NAME...] -->`` anywhere on a page: its blocks
  need those engines (started by ``scripts/engines/<name>``); the test is
  marked with them, and each engine's connection facts are set as
  environment variables ``<NAME>_<KEY>`` (``REDIS_STACK_URL``, ``NEO4J_URI``,
  ...), which the blocks read.
- ``<!-- examples: skip REASON -->`` right before a fence: that block is
  shown, not run (a worker's module, a server this machine cannot run).
"""

import ast
import asyncio
import builtins
import inspect
import io
import os
import pathlib
import re
import sys
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md"] + sorted(p for p in (ROOT / "docs").rglob("*.md") if "_gen" not in p.parts)

# Fenced blocks that are not Python: shown, never run.
NOT_RUN = {
    "sh": "shell lines",
    "text": "plain text: diagrams, output, layouts",
    "cpp": "C++ source of the extension, built by CMake",
    "toml": "configuration files",
    "yaml": "configuration files",
    "ini": "configuration files",
    "json": "data, not a program",
}

FENCE = re.compile(r"^(?P<fence>```+)(?P<lang>[^\s`]*)[^\n]*\n(?P<body>.*?)^(?P=fence)[ \t]*$", re.M | re.S)
MARKER = re.compile(r"<!--\s*examples:\s*(?P<what>engine|skip)\b\s*(?P<args>.*?)\s*-->")
EXPECTED = re.compile(r"^\s*print\(.*\)\s*#\s*(?P<text>.+?)\s*$")


@dataclass(frozen=True)
class Block:
    page: pathlib.Path
    line: int
    lang: str
    source: str
    skip: str | None

    @property
    def origin(self) -> str:
        page = self.page.relative_to(ROOT) if self.page.is_relative_to(ROOT) else self.page
        return f"{page}:{self.line}"


def blocks_of(page: pathlib.Path) -> list[Block]:
    text = page.read_text()
    found, last_end = [], 0
    for m in FENCE.finditer(text):
        before = text[last_end:m.start()].rstrip()
        skip = None
        marker = list(MARKER.finditer(before))
        if marker and marker[-1].group("what") == "skip" and before.endswith(marker[-1].group(0)):
            skip = marker[-1].group("args") or "no reason given"
        line = text.count("\n", 0, m.start("body")) + 1
        found.append(Block(page, line, m.group("lang"), m.group("body"), skip))
        last_end = m.end()
    return found


def engines_of(page: pathlib.Path) -> list[str]:
    return sorted({name for m in MARKER.finditer(page.read_text()) if m.group("what") == "engine"
                   for name in m.group("args").split()})


def _page_params():
    params = []
    for page in PAGES:
        if not any(b.lang == "python" and b.skip is None for b in blocks_of(page)):
            continue
        marks = [pytest.mark.engine(name) for name in engines_of(page)]
        params.append(pytest.param(page, id=str(page.relative_to(ROOT)), marks=marks))
    return params


def test_every_fence_names_its_language():
    unknown = [f"{b.origin}: fence language {b.lang or '(none)'!r}"
               for page in PAGES for b in blocks_of(page) if b.lang != "python" and b.lang not in NOT_RUN]
    assert not unknown, "tag each block (python runs; not run: " + ", ".join(sorted(NOT_RUN)) + "):\n" + "\n".join(unknown)


def test_skips_name_their_reason():
    bare = [b.origin for page in PAGES for b in blocks_of(page) if b.skip == "no reason given"]
    assert not bare, f"a skipped block says why: {bare}"


@pytest.fixture
def engine_environment(request, monkeypatch):
    """Each engine's connection facts as <ENGINE>_<KEY> environment variables."""
    from engines.support import engine_info

    for marker in request.node.iter_markers("engine"):
        name = marker.args[0]
        for key, value in engine_info(name).items():
            if isinstance(value, (str, int, float)) and not isinstance(value, bool):
                monkeypatch.setenv(f"{name}_{key}".upper().replace("-", "_"), str(value))


class _Printed:
    """What each line of a block printed last (the page's ``print``)."""

    def __init__(self):
        self.last: dict[tuple[str, int], str] = {}

    def __call__(self, *args, sep=" ", end="\n", file=None, flush=False):
        if file is not None and file not in (sys.stdout,):
            return builtins.print(*args, sep=sep, end=end, file=file, flush=flush)
        out = io.StringIO()
        builtins.print(*args, sep=sep, end=end, file=out)
        frame = inspect.currentframe().f_back
        self.last[(frame.f_code.co_filename, frame.f_lineno)] = out.getvalue().rstrip("\n")
        builtins.print(*args, sep=sep, end=end, flush=flush)


async def run_page(page: pathlib.Path, tmp_path: pathlib.Path) -> None:
    printed = _Printed()
    namespace = {"__name__": "__docs_example__", "print": printed}
    cwd = os.getcwd()
    os.chdir(tmp_path)  # blocks that write files write them here
    try:
        for block in blocks_of(page):
            if block.lang != "python" or block.skip:
                continue
            code = compile(block.source, block.origin, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
            if code.co_flags & inspect.CO_COROUTINE:
                await eval(code, namespace)  # noqa: S307 - the documentation's own examples
            else:
                # a block without top-level await runs as a program does: in a
                # thread with no running loop, so that its asyncio.run works
                await asyncio.to_thread(exec, code, namespace)
            for offset, line in enumerate(block.source.splitlines(), start=1):
                if (m := EXPECTED.match(line)) is None:
                    continue
                got = printed.last.get((block.origin, offset))
                assert got == m.group("text"), f"{block.origin.rsplit(':', 1)[0]}:{block.line + offset - 1}: " \
                                               f"printed {got!r}, the page says {m.group('text')!r}"
    finally:
        os.chdir(cwd)


@pytest.mark.parametrize("page", _page_params())
async def test_page_examples_run(page, engine_environment, tmp_path):
    await run_page(page, tmp_path)


def test_runner_checks_what_a_page_says(tmp_path):
    """The runner itself: a wrong claim in a comment, a failing block and an
    untagged fence are caught."""
    page = tmp_path / "page.md"
    page.write_text("```python\nx = 2\nprint(x + 1)  # 4\n```\n")
    with pytest.raises(AssertionError, match="printed '3', the page says '4'"):
        asyncio.run(run_page(page, tmp_path))
    page.write_text("<!-- examples: skip shown only -->\n```python\nraise SystemExit\n```\n"
                    "```python\nimport asyncio\nawait asyncio.sleep(0)\nraise KeyError('boom')\n```\n")
    with pytest.raises(KeyError, match="boom"):
        asyncio.run(run_page(page, tmp_path))
    page.write_text("```\nno language\n```\n")
    assert [b.lang for b in blocks_of(page)] == [""]
