#!/usr/bin/env python3
"""Finds Python references native code keeps where the garbage collector
cannot see them, reading the C++ through clang's own parser (libclang).

A suspended coroutine frame (a function returning ``pyrt::Task`` or any
other coroutine type) reports to the collector its parameters and its
``pyrt::Held<...>`` locals only (docs/architecture.md, "Rules and the tools
that keep them"). The checker parses every translation unit of the extension
with the flags of the build's compile_commands.json and reports, in the
project's sources (src/):

- **local**: a local of a coroutine whose type holds a Python reference (after
  typedefs, ``using`` aliases, ``auto``, templates and macros: pybind11's
  object types, accessors, ``pyrt::Outcome``, standard containers, smart
  pointers and structs holding any of them) that is in scope at a ``co_await``
  after its declaration and still holds its reference there (not moved out:
  a local keeps what it holds until its scope ends, used after the await or
  not), unless it is ``pyrt::Held<...>``;
- **await**: a ``co_await`` whose full expression makes a Python-holding
  temporary that lives until the await ends (an attribute or item accessor, a
  Python object made for an argument that the callee does not take over:
  only ``pyrt::await_``, ``pyrt::try_await`` and coroutine functions take an
  object argument over);
- **capture**: a lambda (anywhere, coroutine or not) capturing by value a
  value that holds a Python reference: a closure object, stored in a
  ``std::function`` or a pybind11 function, hides it (``pyrt::closure`` is the
  collectable way); likewise a ``std::function`` or pybind11 function made
  over a functor that holds one. The lambdas of a module's own body (and of
  helpers it runs that capture the body by reference) run once per import
  and may capture what the body made.

A true exception goes in ALLOWED with its reason. Units are parsed in
parallel, each once, with a clang precompiled header of src/pyrt/pch.hpp made
per run; a unit is skipped when neither it nor a header of the packages it
includes holds a coroutine keyword or a capture list (a text scan; the kit's
own units are always parsed).

Usage: check_coroutine_locals.py [--build DIR] [--jobs N] [--every-unit] [ROOT]
(exit status 1 when anything is found)
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import re
import pathlib
import shlex
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

import clang.cindex as ci

# (path relative to the root, function, name) -> why it is sound
ALLOWED: dict[tuple[str, str, str], str] = {
    ("src/vorn_datastore/data_store/object_storage/file.cpp", "create", "job"):
        "a WriteJob holds object names (str), a record (bytes) and None: nothing the collector tracks; "
        "the writing worker shares it, so it cannot live in the frame",
    ("src/vorn_datastore/data_store/object_storage/file.cpp", "update", "job"):
        "a WriteJob holds object names (str), a record (bytes) and None: nothing the collector tracks; "
        "the writing worker shares it, so it cannot live in the frame",
}

K = ci.CursorKind
FUNCTIONS = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.FUNCTION_TEMPLATE,
             K.CONVERSION_FUNCTION, K.LAMBDA_EXPR}
CONTROL = {K.IF_STMT, K.FOR_STMT, K.WHILE_STMT, K.SWITCH_STMT, K.CXX_FOR_RANGE_STMT, K.DO_STMT}
LOOPS = {K.FOR_STMT, K.WHILE_STMT, K.DO_STMT, K.CXX_FOR_RANGE_STMT}
MODULE_BODY = "pyrt_module_body_"  # the function PYRT_MODULE(...) { ... } defines
NOT_PYTHON = ("pybind11::handle", "pyrt::detail::HeldBase", "std::function", "std::coroutine_handle",
              "std::basic_string", "std::basic_string_view", "std::type_info")


def libclang_path() -> str:
    found = sorted(glob.glob("/usr/lib/llvm-16/lib/libclang-16.so*") + glob.glob("/usr/lib/llvm-*/lib/libclang.so*"))
    if not found:
        raise SystemExit("libclang not found: scripts/system-packages installs it (libclang1-16)")
    return found[0]


if not ci.Config.loaded:
    ci.Config.set_library_file(libclang_path())


@dataclass(frozen=True)
class Finding:
    path: str
    line: int
    function: str
    name: str
    message: str

    def key(self) -> tuple[str, str, str]:
        return (self.path, self.function, self.name)

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: in {self.function}: {self.message}"


def qualified_name(decl) -> str:
    parts = []
    c = decl
    while c is not None and c.kind != K.TRANSLATION_UNIT:
        if c.spelling and not c.spelling.startswith("__"):  # inline namespaces (std::__cxx11)
            parts.append(c.spelling)
        c = c.semantic_parent
    return "::".join(reversed(parts))


def unwrap(c):
    """The node under implicit wrappers (casts, temporaries bound) of the same extent."""
    while c.kind == K.UNEXPOSED_EXPR:
        kids = list(c.get_children())
        if len(kids) != 1:
            break
        c = kids[0]
    return c


def span(c) -> tuple[int, int]:
    return c.extent.start.offset, c.extent.end.offset


class TypeRules:
    """Whether a type holds a Python reference the collector cannot see."""

    def __init__(self):
        self.cache: dict[str, bool] = {}
        self.coroutine_cache: dict[str, bool] = {}

    def holds(self, t) -> bool:
        t = t.get_canonical()
        if t.kind == ci.TypeKind.CONSTANTARRAY:
            return self.holds(t.element_type)
        if t.kind != ci.TypeKind.RECORD:
            return False
        key = t.spelling.replace("const ", "").replace("volatile ", "")
        if key in self.cache:
            return self.cache[key]
        decl = t.get_declaration()
        name = qualified_name(decl)
        if name == "pybind11::object":
            self.cache[key] = True
            return True
        if name.startswith(NOT_PYTHON):
            self.cache[key] = False
            return False
        self.cache[key] = False  # while deciding (a type that holds itself only through a pointer)
        result = any(self.holds(b.type) for b in decl.get_children() if b.kind == K.CXX_BASE_SPECIFIER)
        if not result:
            result = any(self.holds(f.type) for f in t.get_fields())
        if not result:
            for i in range(max(t.get_num_template_arguments(), 0)):
                arg = t.get_template_argument_type(i)
                if arg.kind != ci.TypeKind.INVALID and self.holds(arg):
                    result = True
                    break
        self.cache[key] = result
        return result

    def is_object(self, t) -> bool:
        """py::object or a subclass: a moved-from one holds nothing."""
        t = t.get_canonical()
        if t.kind != ci.TypeKind.RECORD:
            return False
        decl = t.get_declaration()
        if qualified_name(decl) == "pybind11::object":
            return True
        return any(self.is_object(b.type) for b in decl.get_children() if b.kind == K.CXX_BASE_SPECIFIER)

    def is_coroutine_type(self, t) -> bool:
        t = t.get_canonical()
        if t.kind != ci.TypeKind.RECORD:
            return False
        key = t.spelling
        if key not in self.coroutine_cache:
            self.coroutine_cache[key] = any(c.spelling == "promise_type" for c in t.get_declaration().get_children())
        return self.coroutine_cache[key]


def is_coawait(c, kids) -> bool:
    """The co_await (or co_yield) expression itself: operand, common awaiter, ready, suspend, resume."""
    if c.kind != K.UNEXPOSED_EXPR or len(kids) < 5:
        return False
    ready = unwrap(kids[2])
    return ready.kind == K.CALL_EXPR and ready.spelling == "await_ready"


def coroutine_body(fn):
    """The written body of a coroutine (None for a plain function)."""
    for c in fn.get_children():
        if c.kind == K.UNEXPOSED_STMT:
            kids = list(c.get_children())
            if kids and kids[0].kind == K.COMPOUND_STMT:
                return kids[0]
    return None


class Unit:
    """The checks over one parsed translation unit, for the files under `src`."""

    def __init__(self, tu, root: pathlib.Path, src: pathlib.Path, types: TypeRules):
        self.tu = tu
        self.root = root
        self.src = str(src) + os.sep
        self.types = types
        self.found: list[Finding] = []
        self.seen: set[tuple[str, int, str]] = set()
        self.texts: dict[str, bytes] = {}

    def run(self) -> list[Finding]:
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
        for c in self.tu.cursor.get_children():
            f = c.location.file
            if f is not None and f.name.startswith(self.src):
                self.walk(c, None)
        return self.found

    def report(self, node, function: str, name: str, message: str):
        loc = node.extent.start
        path = os.path.relpath(loc.file.name, self.root) if loc.file else "?"
        key = (path, loc.offset, name)
        if key not in self.seen:
            self.seen.add(key)
            self.found.append(Finding(path, loc.line, function, name, message))

    # -- every function and lambda: coroutine frames and captures

    def walk(self, c, function, made_once=False):
        """`made_once`: code that runs while a module's body runs (once per import), where a
        lambda may capture what the body made, like the module's attributes."""
        kind = c.kind
        if kind in FUNCTIONS:
            name = "<lambda>" if kind == K.LAMBDA_EXPR else c.spelling
            if kind == K.LAMBDA_EXPR:
                if not made_once:
                    self.captures(c, function or name)
                # a helper capturing the body by reference runs within it; any other lambda runs later
                made_once = made_once and self.intro(c).startswith("[&")
            else:
                function, made_once = name, name.startswith(MODULE_BODY)
            body = coroutine_body(c)
            if body is not None:
                Frame(self, function or name, body).check()
        elif kind == K.CALL_EXPR and not made_once:
            self.callable_over_python(c, function or "<global>")
        kids = list(c.get_children())
        if is_coawait(c, kids):
            kids = kids[:1]
        for k in kids:
            self.walk(k, function, made_once)

    def callable_over_python(self, call, function: str):
        """A std::function or a pybind11 function made from a functor that holds a Python reference
        (a lambda reports its own captures)."""
        fn = call.referenced
        if fn is None or fn.kind != K.CONSTRUCTOR:
            return
        made = qualified_name(call.type.get_canonical().get_declaration())
        if made not in ("std::function", "pybind11::cpp_function"):
            return
        for arg in call.get_children():
            if not arg.kind.is_expression():
                continue
            inner = unwrap(arg)
            while inner.kind in (K.CALL_EXPR, K.UNEXPOSED_EXPR) and span(inner) == span(arg):
                kids = [k for k in inner.get_children() if k.kind.is_expression()]
                if len(kids) != 1:
                    break
                inner = unwrap(kids[0])
            if inner.kind == K.LAMBDA_EXPR or self.types.is_object(arg.type):
                continue
            if self.types.holds(arg.type):
                self.report(call, function, "function",
                            f"a {made} is made over {arg.type.spelling}, which holds a Python reference "
                            f"unseen by the collector: make the callable with pyrt::closure")
                return

    def intro(self, lam) -> str:
        """The start of a lambda's text (its capture list), as written."""
        start = lam.extent.start
        if start.file is None:
            return ""
        name = start.file.name
        if name not in self.texts:
            with open(name, "rb") as f:
                self.texts[name] = f.read()
        return self.texts[name][start.offset : start.offset + 3].decode("latin-1").replace(" ", "")

    def captures(self, lam, function: str):
        for k in lam.get_children():
            if k.kind == K.COMPOUND_STMT:
                break
            if not k.kind.is_expression() or not self.types.holds(k.type):
                continue
            ref = unwrap(k)
            if ref.kind == K.CALL_EXPR:  # a constructor copying the captured variable
                inner = [g for g in ref.get_children() if g.kind.is_expression()]
                ref = unwrap(inner[-1]) if inner else ref
            name = ref.spelling if ref.kind == K.DECL_REF_EXPR else "capture"
            self.report(k, function, name,
                        f"a lambda captures '{name}' ({k.type.spelling}) by value, unseen by the collector: "
                        f"capture it by reference within the call, or make the callable with pyrt::closure")


class Frame:
    """One coroutine's written body."""

    def __init__(self, unit: Unit, function: str, body):
        self.unit = unit
        self.types = unit.types
        self.function = function
        self.body = body
        self.awaits: list = []  # (node, parents)
        self.locals: list = []  # (decl, name, parents)
        self.refs: dict[tuple, list] = {}  # decl key -> [(offset, parents)]
        self.exprs: list = []  # (node, parents) of every expression

    def check(self):
        self.collect(self.body, [])
        awaits = {}
        for node, parents in self.awaits:
            awaits.setdefault(span(node), (node, parents))
        self.awaits = list(awaits.values())
        self.check_locals()
        self.check_temporaries()

    def collect(self, c, parents):
        kind = c.kind
        if kind == K.LAMBDA_EXPR or kind in (K.STRUCT_DECL, K.CLASS_DECL, K.UNION_DECL):
            return  # a lambda's frame and a local class's methods are their own
        if kind == K.VAR_DECL or (kind == K.UNEXPOSED_DECL and c.spelling.startswith("[")):
            self.locals.append((c, c.spelling, parents))
        elif kind == K.DECL_REF_EXPR:
            d = c.referenced
            if d is not None and d.location.file is not None:
                self.refs.setdefault((d.location.file.name, d.location.offset), []).append((c, parents))
        kids = list(c.get_children())
        if kind.is_expression():
            self.exprs.append((c, parents))
        if is_coawait(c, kids):
            self.awaits.append((c, parents))
            kids = kids[:1]
        inner = parents + [c]
        for k in kids:
            self.collect(k, inner)

    # -- locals in scope across an await

    def local_holds(self, decl) -> bool:
        if decl.storage_class == ci.StorageClass.STATIC:
            return False
        t = decl.type.get_canonical()
        if t.kind in (ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE):
            if not self.types.holds(t.get_pointee()):
                return False
            init = [k for k in decl.get_children() if k.kind.is_expression()]
            return bool(init) and binds_temporary(init[-1])
        return self.types.holds(t)

    def check_locals(self):
        for decl, name, parents in self.locals:
            if not self.local_holds(decl):
                continue
            scope = scope_of(decl, parents)
            if scope is None:
                continue
            decl_end = declaration_end(decl, parents)
            empty = self.made_empty(decl)
            scope_end = scope.extent.end.offset
            refs = self.refs.get((decl.location.file.name, decl.location.offset), []) if decl.location.file else []
            for node, aparents in self.awaits:
                at = node.extent.start.offset
                if not (decl_end <= at < scope_end):
                    continue
                full = full_expression(node, aparents)
                fs, fe = span(full)
                if any(fs <= r.extent.start.offset < fe and released(r, rp) for r, rp in refs):
                    continue  # moved into the awaiting expression
                before = [(r, rp) for r, rp in refs if decl_end <= r.extent.start.offset < fs]
                if empty and not before and not self.mentioned_in_loop(refs, aparents, decl_end):
                    continue  # made empty and not written yet
                if before and released(*max(before, key=lambda x: x[0].extent.start.offset)):
                    continue  # moved out before the await, not assigned since
                self.unit.report(decl, self.function, name,
                                 f"local '{name}' ({decl.type.spelling}) holds a Python reference across the "
                                 f"co_await on line {node.extent.start.line}, unseen by the collector: "
                                 f"make it pyrt::Held<...>, or move it out before the await")
                break

    def made_empty(self, decl) -> bool:
        """A py::object or a standard container made by its default constructor: it holds nothing yet."""
        init = [k for k in decl.get_children() if k.kind.is_expression()]
        if init:
            c = unwrap(init[-1])
            if not (c.kind == K.CALL_EXPR and c.referenced is not None and c.referenced.kind == K.CONSTRUCTOR
                    and not any(k.kind.is_expression() for k in c.get_children())):
                return False
        name = qualified_name(decl.type.get_canonical().get_declaration())
        return name == "pybind11::object" or name.startswith("std::")

    @staticmethod
    def mentioned_in_loop(refs, aparents, decl_end) -> bool:
        """Whether a loop around the await (inside the local's scope) mentions the local: a later turn."""
        for loop in aparents:
            if loop.kind in LOOPS and loop.extent.start.offset >= decl_end:
                ls, le = span(loop)
                if any(ls <= r.extent.start.offset < le for r, _ in refs):
                    return True
        return False

    # -- temporaries of an awaiting full expression

    def check_temporaries(self):
        by_full: dict[tuple[int, int], tuple] = {}
        for node, parents in self.awaits:
            full = full_expression(node, parents)
            by_full.setdefault(span(full), (full, []))[1].append(node)
        for (fs, fe), (full, awaits) in by_full.items():
            flagged = set(span(list(a.get_children())[0]) for a in awaits)  # the awaitables themselves
            for e, parents in self.exprs:
                s = span(e)
                if not (fs <= s[0] and s[1] <= fe) or s in flagged:
                    continue
                if not self.is_temporary(e):
                    continue
                if all(self.sound_temporary(e, parents, a) for a in awaits):
                    continue
                flagged.add(s)
                text = " ".join(t.spelling for t in list(e.get_tokens())[:12])
                self.unit.report(e, self.function, "await",
                                 f"the co_await on line {awaits[0].extent.start.line} keeps a Python temporary "
                                 f"({e.type.spelling}: {text}) alive across the suspension: make the awaitable "
                                 f"in a statement of its own and move it in")

    def is_temporary(self, e) -> bool:
        """A prvalue of a Python-holding class type made by a call or a construction (not a copy of a name)."""
        if e.kind not in (K.CALL_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR):
            return False
        if not self.types.holds(e.type):
            return False
        fn = e.referenced
        if e.kind == K.CALL_EXPR and fn is not None:
            if fn.kind == K.CONSTRUCTOR:
                args = [k for k in e.get_children() if k.kind.is_expression()]
                if len(args) == 1 and span(args[0]) == span(e):
                    return False  # an implicit copy or move of what the argument names
            else:
                r = fn.result_type.get_canonical()
                if r.kind in (ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE):
                    return False
        return True

    def sound_temporary(self, e, parents, a) -> bool:
        es, ee = span(e)
        as_, ae = span(a)
        if es <= as_ and ae <= ee:
            return True  # made from the await's result: after the suspension
        operand = list(a.get_children())[0]
        if span(operand) == (es, ee):
            return True  # the awaitable itself
        # the first enclosing node of a different extent
        chain = parents[::-1]
        child = e
        for p in chain:
            if span(p) != (es, ee):
                break
            child = p
        else:
            return False
        if p.kind == K.CALL_EXPR and self.takes_over(p) and self.types.is_object(e.type):
            first = next((k for k in p.get_children()), None)
            if first is not None and span(first) != span(child):
                return True  # an argument moved into the awaitable or the coroutine's frame
        # the left side of an assignment whose right side holds the await (it is evaluated after)
        for p in chain:
            if p.kind == K.CALL_EXPR and p.spelling == "operator=":
                kids = [k for k in p.get_children() if k.kind.is_expression()]
                if len(kids) >= 2:
                    ls, le = span(kids[0])
                    rs, re_ = span(kids[-1])
                    if ls <= es and ee <= le and rs <= as_ and ae <= re_:
                        return True
        return False

    def takes_over(self, call) -> bool:
        fn = call.referenced
        if fn is None:
            return False
        if fn.spelling in ("await_", "try_await") and qualified_name(fn.semantic_parent) == "pyrt":
            return True
        return self.types.is_coroutine_type(call.type)


def released(ref, parents) -> bool:
    """Whether this mention gives the reference away: std::move(x) or x.release()."""
    for p in reversed(parents):
        if p.kind == K.UNEXPOSED_EXPR:
            continue
        if p.kind == K.CALL_EXPR and p.spelling == "move":
            fn = p.referenced
            return fn is None or qualified_name(fn.semantic_parent) == "std"
        if p.kind == K.MEMBER_REF_EXPR and p.spelling == "release":
            return True
        return False
    return False


def binds_temporary(init) -> bool:
    """Whether a reference initialised by `init` is bound to a temporary (and so owns it)."""
    c = unwrap(init)
    if c.kind in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.ARRAY_SUBSCRIPT_EXPR, K.UNARY_OPERATOR):
        return False
    if c.kind == K.CALL_EXPR:
        fn = c.referenced
        if fn is not None and fn.kind != K.CONSTRUCTOR:
            r = fn.result_type.get_canonical()
            return r.kind not in (ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE)
    return True


def scope_of(decl, parents):
    """The statement whose end ends the local's life."""
    if not parents:
        return None
    p = parents[-1]
    if p.kind == K.DECL_STMT:
        if len(parents) < 2:
            return None
        return parents[-2]
    if p.kind in CONTROL:
        return p
    return None


def declaration_end(decl, parents) -> int:
    p = parents[-1]
    if p.kind == K.DECL_STMT:
        return p.extent.end.offset
    return decl.extent.end.offset


def full_expression(node, parents):
    full = node
    for p in reversed(parents):
        if not p.kind.is_expression():
            break
        full = p
    return full


# -- the tree --------------------------------------------------------------------------------------------

# What makes a unit worth parsing: a coroutine, or a lambda capturing something by value.
WORTH = re.compile(r"\bco_(?:await|return|yield)\b"
                   r"|\[\s*(?:=|&\s*,|&?\s*[A-Za-z_]\w*)[^\]\[;{}]*\]\s*(?:\(|\{|mutable\b|->|<)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def worth_parsing(path: pathlib.Path, src: pathlib.Path) -> bool:
    """Whether the unit or a header of the packages it includes holds a coroutine or a capture list.
    The kit's headers (src/pyrt) are checked through the kit's own units, which are always parsed."""
    kit = src / "pyrt"
    if kit in path.parents:
        return True
    seen: set[pathlib.Path] = set()
    todo = [path]
    while todo:
        p = todo.pop()
        if p in seen or (p != path and kit in p.parents):
            continue
        seen.add(p)
        text = p.read_text(errors="replace")
        if WORTH.search(text):
            return True
        for name in INCLUDE.findall(text):
            for base in (p.parent, src):
                q = (base / name).resolve()
                if q.is_file() and src in q.parents:
                    todo.append(q)
                    break
    return False


def unity_members(path: pathlib.Path) -> list[pathlib.Path]:
    """The sources a unity source of the build joins (CMake writes one
    `#include "<absolute path>"` line per member), or the source itself."""
    path = path.resolve()
    if not (path.suffix == ".cxx" and path.name.startswith("unity_") and path.parent.name == "Unity"):
        return [path]
    return [pathlib.Path(m).resolve() for m in re.findall(r'^#include "([^"]+)"$', path.read_text(), re.M)]


def compile_args(entry: dict, root: pathlib.Path, pch: str | None) -> list[str]:
    """The compiler's arguments for libclang: no output, no warnings, clang's PCH for the shared prefix."""
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out: list[str] = []
    i = 1
    while i < len(words):
        w = words[i]
        if w in ("-o", "-c", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if w == "-include" and words[i + 1].endswith("cmake_pch.hxx"):
            out += ["-include-pch", pch] if pch else ["-include", str(root / "src" / "pyrt" / "pch.hpp")]
            i += 2
            continue
        if w.startswith(("-W", "-flto", "-fno-fat-lto", "-M")) or w in (entry["file"], entry.get("unity_file")):
            i += 1
            continue
        out.append(w)
        i += 1
    resource = sorted(glob.glob("/usr/lib/llvm-16/lib/clang/*"))
    if resource:
        out += ["-resource-dir", resource[-1]]
    return out + ["-Wno-everything"]


def uses_pch(entry: dict) -> bool:
    return "cmake_pch.hxx" in entry.get("command", " ".join(entry.get("arguments", [])))


def make_pch(entry: dict, root: pathlib.Path, out_dir: pathlib.Path) -> str:
    """A clang precompiled header of pybind11 and the standard headers, for the flags of `entry`
    (made afresh by each checker: a header updated since would make a kept one unusable)."""
    args = compile_args(entry, root, None)
    args = [a for a in args if a not in ("-include", str(root / "src" / "pyrt" / "pch.hpp"))]
    digest = hashlib.sha1(" ".join(args).encode()).hexdigest()[:12]
    path = out_dir / f"pch-{digest}.pch"
    if not path.exists():
        header = root / "src" / "pyrt" / "pch.hpp"
        tu = ci.Index.create().parse(str(header), args=["-x", "c++-header"] + args)
        tu.save(str(path))
    return str(path)


def parse(path: str, args: list[str], unsaved=None):
    index = ci.Index.create()
    return index.parse(path, args=args, unsaved_files=unsaved,
                       options=0)


def errors_of(tu, root: pathlib.Path) -> list[Finding]:
    out = []
    for d in tu.diagnostics:
        if d.severity >= ci.Diagnostic.Error:
            f = d.location.file
            path = os.path.relpath(f.name, root) if f else "?"
            out.append(Finding(path, d.location.line, "<parse>", "error", f"clang cannot parse this: {d.spelling}"))
    return out


def check_unit(job: tuple[str, list[str], str]) -> list[Finding]:
    path, args, root = job
    root_path = pathlib.Path(root)
    tu = parse(path, args)
    errors = errors_of(tu, root_path)
    if errors:
        return errors[:3]
    return Unit(tu, root_path, root_path / "src", TypeRules()).run()


class Checker:
    def __init__(self, root: pathlib.Path, build: pathlib.Path | None = None, jobs: int | None = None,
                 every_unit: bool = False):
        self.root = pathlib.Path(root).resolve()
        self.build = pathlib.Path(build) if build else self.root / "build" / "dev"
        self.jobs = jobs or os.cpu_count() or 1
        self._pch_dir: tempfile.TemporaryDirectory | None = None
        self.every_unit = every_unit

    def entries(self) -> list[dict]:
        db = self.build / "compile_commands.json"
        if not db.is_file():
            raise FileNotFoundError(f"{db} not found: configure the build first (cmake -S . -B {self.build})")
        src = str(self.root / "src") + os.sep
        # the extension's own units (those that see pybind11); the native core has no Python in it.
        # A unity build's entry stands for its members, each parsed on its own with the group's flags.
        out = []
        for e in json.loads(db.read_text()):
            if "pybind11" not in e.get("command", " ".join(e.get("arguments", []))):
                continue
            for member in unity_members(pathlib.Path(e["directory"], e["file"])):
                if str(member).startswith(src):
                    out.append(e if str(member) == e["file"] else dict(e, file=str(member), unity_file=e["file"]))
        return out

    def pch_dir(self) -> pathlib.Path:
        if self._pch_dir is None:
            self._pch_dir = tempfile.TemporaryDirectory(prefix="coroutine-check-")
        return pathlib.Path(self._pch_dir.name)

    def run(self) -> list[Finding]:
        src = self.root / "src"
        entries = [e for e in self.entries() if self.every_unit or worth_parsing(pathlib.Path(e["file"]), src)]
        pchs: dict[str, str] = {}
        jobs = []
        for e in entries:
            pch = None
            if uses_pch(e):
                key = " ".join(a for a in compile_args(e, self.root, "x"))
                if key not in pchs:
                    pchs[key] = make_pch(e, self.root, self.pch_dir())
                pch = pchs[key]
            jobs.append((e["file"], compile_args(e, self.root, pch), str(self.root)))
        # the largest units first, so that the pool ends together
        jobs.sort(key=lambda j: -os.path.getsize(j[0]))
        found: dict[tuple, Finding] = {}
        with ProcessPoolExecutor(max_workers=min(self.jobs, len(jobs) or 1)) as pool:
            for result in pool.map(check_unit, jobs, chunksize=1):
                for f in result:
                    found.setdefault((f.path, f.line, f.name, f.message), f)
        return sorted((f for f in found.values() if f.key() not in ALLOWED), key=lambda f: (f.path, f.line))

    def check_text(self, text: str) -> list[Finding]:
        """Checks one source text as if it were a unit of the extension (for the checker's own tests)."""
        entries = [e for e in self.entries() if uses_pch(e)]
        entry = entries[0]
        pch = make_pch(entry, self.root, self.pch_dir())
        with tempfile.TemporaryDirectory(dir=self.root / "src") as d:
            path = pathlib.Path(d) / "snippet.cpp"
            path.write_text(text)
            tu = parse(str(path), compile_args(entry, self.root, pch))
            errors = errors_of(tu, self.root)
            if errors:
                raise SyntaxError("\n".join(map(str, errors)))
            return Unit(tu, self.root, self.root / "src", TypeRules()).run()


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root", nargs="?", default=str(pathlib.Path(__file__).resolve().parents[1]))
    ap.add_argument("--build", help="the build directory holding compile_commands.json (default ROOT/build/dev)")
    ap.add_argument("--jobs", type=int, default=None)
    ap.add_argument("--every-unit", action="store_true",
                    help="parse every unit, also those the text scan finds no coroutine or capture list in")
    a = ap.parse_args(argv[1:])
    findings = Checker(pathlib.Path(a.root), pathlib.Path(a.build) if a.build else None, a.jobs,
                       a.every_unit).run()
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} finding(s)", file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
