#!/usr/bin/env python3
"""Copy pybind11's headers into the build tree, with some bodies compiled once.

usage: pybind11_copy.py SRC_INCLUDE DST_INCLUDE

Every file is written only when its content differs, so an unchanged pybind11
leaves the build up to date (pip builds in a new isolated environment each
time, and pybind11's headers come from there).

pybind11 defines its non-template machinery inline in the headers: the
function dispatcher, the function record's setup, the internals, the
formatting of a fetched Python error. Every unit that reaches one of them
(a `throw py::error_already_set()`, a `py::cpp_function`, a cast of a bound
class) compiles the whole web of inline functions behind it again: a fifth to
a half of a small glue unit's code. In the copy the roots of those webs below
are declarations only; their definitions are compiled by the one unit that
defines VORN_PYBIND11_BODIES (src/pyrt/pybind11_bodies.cpp). There they stay
where pybind11 wrote them, marked used so that they are emitted; the module's
code is the same, and with link-time optimisation the link may still inline
them where it did. A body whose text differs from what is expected here (a
newer pybind11) stays inline as pybind11 wrote it.

Prints the names of the bodies moved, one a line.
"""
from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Body:
    file: str
    head: str   # the text from the start of the definition to the body's `{` (its last brace)
    decl: str   # what the other units see instead (the declaration)
    member: bool  # defined inside its class: emitted by the bodies unit through [[gnu::used]]
    name: str


BODIES = [
    # error_already_set's key function (what()) and its deleter: with them inline,
    # every unit emitted the exception's vtable and, through them, the rest
    Body("pybind11/pybind11.h",
         "inline void\nerror_already_set::m_fetched_error_deleter(detail::error_fetch_and_normalize *raw_ptr) {",
         "", False, "error_already_set::m_fetched_error_deleter"),
    Body("pybind11/pybind11.h",
         "inline const char *error_already_set::what() const noexcept {",
         "", False, "error_already_set::what"),
    # the constructor that fetches the Python error, and what formats it
    Body("pybind11/pytypes.h",
         "    error_already_set()\n"
         "        : m_fetched_error{new detail::error_fetch_and_normalize(\"pybind11::error_already_set\"),\n"
         "                          m_fetched_error_deleter} {",
         "    error_already_set();", True, "error_already_set::error_already_set"),
    Body("pybind11/pytypes.h",
         "    void restore() {\n",
         "    void restore();", True, "error_fetch_and_normalize::restore"),
    Body("pybind11/pytypes.h",
         "inline std::string error_string() {",
         "", False, "error_string"),
    Body("pybind11/cast.h",
         "inline cast_error cast_error_unable_to_convert_call_arg(const std::string &name) {",
         "cast_error cast_error_unable_to_convert_call_arg(const std::string &name);", False,
         "cast_error_unable_to_convert_call_arg"),
    # the function machinery behind every py::cpp_function
    Body("pybind11/pybind11.h",
         "    void initialize_generic(unique_function_record &&unique_rec,\n"
         "                            const char *text,\n"
         "                            const std::type_info *const *types,\n"
         "                            size_t args) {",
         "    void initialize_generic(unique_function_record &&unique_rec,\n"
         "                            const char *text,\n"
         "                            const std::type_info *const *types,\n"
         "                            size_t args);", True, "cpp_function::initialize_generic"),
    Body("pybind11/pybind11.h",
         "    static PyObject *\n"
         "    dispatcher(PyObject *self, PyObject *const *args_in_arr, size_t nargsf, PyObject *kwnames_in) {",
         "    static PyObject *\n"
         "    dispatcher(PyObject *self, PyObject *const *args_in_arr, size_t nargsf, PyObject *kwnames_in);",
         True, "cpp_function::dispatcher"),
    # the internals (already never inlined) and the module-local ones
    Body("pybind11/detail/internals.h",
         "PYBIND11_NOINLINE internals &get_internals() {",
         "internals &get_internals();", False, "get_internals"),
    Body("pybind11/detail/internals.h",
         "inline local_internals &get_local_internals() {",
         "local_internals &get_local_internals();", False, "get_local_internals"),
]


def body_end(text: str, open_brace: int) -> int:
    """The index just after the `}` closing the `{` at `open_brace` (strings,
    characters and comments skipped)."""
    depth = 0
    i = open_brace
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            i = text.index("\n", i)
            continue
        if c == "/" and text.startswith("/*", i):
            i = text.index("*/", i) + 2
            continue
        if c in "\"'":
            if c == '"' and i > 0 and text[i - 1] == "R":
                raise ValueError("raw string literal in a moved body")
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced body")


def rewrite(text: str, bodies: list[Body], moved: list[str]) -> str:
    for b in bodies:
        at = text.find(b.head)
        if at < 0 or text.find(b.head, at + 1) >= 0:
            continue  # not there, or not once: pybind11 as it is
        end = body_end(text, at + b.head.rindex("{"))
        definition = text[at:end]
        indent = definition[: len(definition) - len(definition.lstrip())]
        if b.member:
            inside = indent + "[[gnu::used]] " + definition.lstrip()
        else:
            # a plain definition there (not inline): the one copy of the function
            inside = definition.removeprefix("PYBIND11_NOINLINE ").removeprefix("inline ")
        text = (text[:at] + "\n#ifdef VORN_PYBIND11_BODIES\n" + inside + "\n#else\n" + b.decl + "\n#endif\n" +
                text[end:])
        moved.append(b.name)
    return text


def main() -> int:
    src, dst = Path(sys.argv[1]), Path(sys.argv[2])
    moved: list[str] = []
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        data = path.read_bytes()
        mine = [b for b in BODIES if b.file == rel]
        if mine:
            data = rewrite(data.decode(), mine, moved).encode()
        out = dst / rel
        if out.exists() and out.read_bytes() == data:
            continue
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(data)
    for name in moved:
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
