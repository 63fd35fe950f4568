#!/usr/bin/env python3
"""Writes the `.pyi` stubs of registered modules from the built extension.

Everything a stub says comes from the module itself: docstrings, classes and
their bases, methods with their kind (async, abstract, class or static method,
property), parameters with defaults, and the declared types that the C++
registration gives (`pyrt::arg("name", "type")`, `pyrt::result_type`, class
`__annotations__`). Imports are worked out from the names the types use.

A stub written here starts with MARKER; `--check` compares every such stub
with what would be written now (tests/python/test_stubs.py runs the same
comparison).

Run: PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py MODULE...   write these
     PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py --all       rewrite every generated stub
     PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py --check     fail when one differs
"""

from __future__ import annotations

import builtins
import enum
import importlib
import inspect
import pathlib
import re
import sys
import typing

MARKER = "# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun."
SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
WIDTH = 120

TYPING = {
    "Any", "ClassVar", "TypeVar", "Literal", "Optional", "Union", "Generic", "Protocol", "Self", "TypeAlias",
    "TypedDict", "NamedTuple", "Never", "NoReturn", "overload", "Final", "Annotated",
}
COLLECTIONS_ABC = {
    "Callable", "Awaitable", "Mapping", "MutableMapping", "Sequence", "MutableSequence", "Iterable", "Iterator",
    "AsyncIterator", "AsyncIterable", "AsyncGenerator", "Generator", "Coroutine", "Collection", "Set", "Hashable",
}
# Names the project's types use from libraries outside it.
EXTERNAL = {
    "BaseModel": "pydantic",
    "Span": "opentelemetry.trace",
    "Tracer": "opentelemetry.trace",
    "datetime": "datetime",
    "timedelta": "datetime",
    "Enum": "enum",
    "StrEnum": "enum",
    "IntEnum": "enum",
    "Logger": "logging",
    "Lock": "asyncio",
    "Task": "asyncio",
    "ABC": "abc",
    "abstractmethod": "abc",
    "AsyncElasticsearch": "elasticsearch",
    "AsyncSearch": "elasticsearch.dsl",
    "Query": "elasticsearch.dsl.query",
    "FileMetadata": "vorn_datastore.core.capabilities.file_capability",
}
SKIPPED_CLASS_MEMBERS = {
    "__module__", "__qualname__", "__doc__", "__annotations__", "__abstractmethods__", "_abc_impl", "__dict__",
    "__weakref__", "__orig_bases__", "__slots__", "__parameters__",
}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def stub_path(module_name: str) -> pathlib.Path:
    base = SRC.joinpath(*module_name.split("."))
    package_stub = base / "__init__.pyi"
    return package_stub if base.is_dir() else base.parent / f"{base.name}.pyi"


def is_generated(path: pathlib.Path) -> bool:
    return path.is_file() and path.read_text().startswith(MARKER)


class Writer:
    """Writes one module's stub, collecting the names its text uses."""

    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.used: set[str] = set()
        self.local: set[str] = set()
        self.reexports: dict[str, list[tuple[str, str]]] = {}

    # --- names ---------------------------------------------------------------------

    def use(self, text: str) -> str:
        for name in IDENTIFIER.findall(text):
            self.used.add(name)
        return text

    def type_text(self, annotation) -> str | None:
        if annotation is inspect.Parameter.empty:
            return None
        if isinstance(annotation, str):
            return self.use(annotation)
        if isinstance(annotation, type):
            return self.use(annotation.__qualname__ if annotation.__module__ != "builtins" else annotation.__name__)
        return self.use(repr(annotation).replace("typing.", ""))

    # --- pieces ----------------------------------------------------------------------

    @staticmethod
    def docstring(doc: str | None, indent: str) -> list[str]:
        if not doc:
            return []
        doc = inspect.cleandoc(doc).replace("\\", "\\\\")
        lines = doc.split("\n")
        if len(lines) == 1:
            return [f'{indent}"""{lines[0]}"""']
        body = [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" if line else "" for line in lines[1:]]
        if "" in lines:  # paragraphs: the closing quotes on a line of their own
            return body + [f'{indent}"""']
        body[-1] += '"""'
        return body

    def parameter_text(self, p: inspect.Parameter) -> str:
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        annotation = self.type_text(p.annotation)
        text = f"{prefix}{p.name}"
        if annotation:
            text += f": {annotation}"
        if p.default is not p.empty:
            if isinstance(p.default, enum.Enum):  # a member: Class.MEMBER (its class is imported)
                value = f"{self.use(type(p.default).__name__)}.{p.default.name}"
            else:
                value = repr(p.default) if isinstance(p.default, (int, float, str, bool, type(None))) else "..."
            text += f" = {value}" if annotation else f"={value}"
        return text

    def parameters(self, sig: inspect.Signature) -> list[str]:
        out, slash_done, star_done = [], False, False
        params = list(sig.parameters.values())
        for i, p in enumerate(params):
            if p.kind == p.KEYWORD_ONLY and not star_done:
                out.append("*")
                star_done = True
            if p.kind == p.VAR_POSITIONAL:
                star_done = True
            out.append(self.parameter_text(p))
            if p.kind == p.POSITIONAL_ONLY and not slash_done:
                following = params[i + 1] if i + 1 < len(params) else None
                if following is None or following.kind != p.POSITIONAL_ONLY:
                    out.append("/")
                    slash_done = True
        return out

    @staticmethod
    def is_async(fn) -> bool:
        # native coroutine functions carry asyncio's (3.11) or inspect's (3.12+) marker
        return inspect.iscoroutinefunction(fn) or hasattr(fn, "_is_coroutine") or hasattr(fn, "_is_coroutine_marker")

    @staticmethod
    def override_comment(cls, name, fn) -> str:
        """Marks a method whose parameters differ from the one it overrides."""
        for base in cls.__mro__[1:]:
            if name in vars(base):
                inherited = getattr(vars(base)[name], "__func__", vars(base)[name])
                try:
                    before = [(p.name, p.kind) for p in inspect.signature(inherited).parameters.values()]
                except (TypeError, ValueError):
                    return ""
                after = [(p.name, p.kind) for p in inspect.signature(fn).parameters.values()]
                return "" if before == after or name.startswith("__") else "  # type: ignore[override]"
        return ""

    def function(self, name: str, fn, indent: str, *, decorators=(), first: str | None = None,
                 doc_text: str | None = None, comment: str = "") -> list[str]:
        sig = inspect.signature(fn)
        params = self.parameters(sig)
        if first and (not params or params[0].split(":")[0] != first):
            params.insert(0, first)
        result = self.type_text(sig.return_annotation)
        is_async = self.is_async(fn)
        head = f"{indent}{'async ' if is_async else ''}def {name}("
        tail = ")" + (f" -> {result}" for _ in [0]).__next__() + ":" if result else "):"
        lines = [f"{indent}@{d}" for d in decorators]
        one_line = head + ", ".join(params) + tail
        doc = self.docstring(doc_text if doc_text is not None else fn.__doc__, indent + "    ")
        if not comment and len(one_line) + (0 if doc else 4) <= WIDTH:
            lines.append(one_line + ("" if doc else " ..."))
        else:
            inner = indent + "    " + ", ".join(params)
            if not comment and len(inner) <= WIDTH:
                lines += [head, inner, indent + tail + ("" if doc else " ...")]
            else:
                lines += [head + comment] + [f"{indent}    {p}," for p in params]
                lines.append(indent + tail + ("" if doc else " ..."))
        return lines + doc

    def klass(self, cls) -> list[str]:
        bases = [b for b in vars(cls).get("__orig_bases__", cls.__bases__) if b is not object]
        base_text = ", ".join(self.type_text(b) for b in bases)
        if type(cls).__name__ == "ABCMeta" and not any(getattr(b, "__name__", "") == "ABC" for b in cls.__mro__[1:]):
            base_text = ", ".join(filter(None, [base_text, self.use("metaclass=ABCMeta")]))
        lines = [f"class {cls.__name__}({base_text}):" if base_text else f"class {cls.__name__}:"]
        body = self.docstring(cls.__doc__, "    ")
        if isinstance(cls, enum.EnumMeta):  # members as NAME = value, in order
            if body:
                body.append("")
            return lines + body + [f"    {name} = {member.value!r}" for name, member in cls.__members__.items()]
        annotations = dict(vars(cls).get("__annotations__", {}))
        if annotations:
            if body:
                body.append("")
            body += [f"    {name}: {self.use(text)}" for name, text in annotations.items()]
            body.append("")
        for name, raw in vars(cls).items():
            if name in SKIPPED_CLASS_MEMBERS or name in annotations:
                continue
            body += self.member(cls, name, raw)
        return lines + (body or ["    ..."])

    def member(self, cls, name, raw) -> list[str]:
        abstract = ["abstractmethod"] if getattr(raw, "__isabstractmethod__", False) else []
        if abstract:
            self.used.add("abstractmethod")
        if isinstance(raw, property):
            lines = self.function(name, raw.fget, "    ", decorators=["property", *abstract], first="self",
                                  doc_text=raw.__doc__ or raw.fget.__doc__)
            if raw.fset is not None:
                lines += self.function(name, raw.fset, "    ", decorators=[f"{name}.setter"], first="self")
            return lines
        if isinstance(raw, classmethod):
            return self.function(name, raw.__func__, "    ", decorators=["classmethod", *abstract], first="cls")
        if isinstance(raw, staticmethod):
            return self.function(name, raw.__func__, "    ", decorators=["staticmethod", *abstract])
        if callable(raw) or hasattr(raw, "__func__"):
            fn = getattr(raw, "__func__", raw)
            return self.function(name, fn, "    ", decorators=abstract, first="self",
                                 comment=self.override_comment(cls, name, fn))
        raise ValueError(f"{self.name}.{cls.__name__}.{name}: a class attribute without a declared type "
                         "(declare it with ClassBuilder::attr(name, value, type))")

    # --- the module ------------------------------------------------------------------

    def body(self) -> list[str]:
        out: list[str] = []
        exported = getattr(self.module, "__all__", None)
        declared = vars(self.module).get("__annotations__", {})
        for name, obj in vars(self.module).items():
            if name.startswith("__") or inspect.ismodule(obj):
                continue
            if name in declared:
                self.local.add(name)
                out.append(f"{name}: {self.use(declared[name])}")
                continue
            if isinstance(obj, typing.TypeVar):
                self.local.add(name)
                self.used.add("TypeVar")
                out.append(f'{name} = TypeVar("{obj.__name__}")')
                continue
            defined_here = getattr(obj, "__module__", None) == self.name
            if isinstance(obj, type) and defined_here:
                self.local.add(name)
                out += ["", *self.klass(obj), ""]
            elif callable(obj) and defined_here:
                self.local.add(name)
                out += ["", *self.function(name, obj, ""), ""]
            elif exported is not None and name in exported and getattr(obj, "__module__", None):
                self.reexports.setdefault(obj.__module__, []).append((obj.__name__, name))
            else:
                raise ValueError(f"{self.name}.{name}: a module value the generator does not know how to declare")
        if exported is not None:
            out += ["", "__all__ = ["] + [f'    "{n}",' for n in exported] + ["]"]
        return out

    def imports(self, known: dict[str, list[str]]) -> list[str]:
        wanted: dict[str, set[str]] = {}
        for mod, pairs in self.reexports.items():
            wanted.setdefault(mod, set()).update(f"{n} as {alias}" for n, alias in pairs)
        for name in sorted(self.used - self.local):
            if hasattr(builtins, name) or name in ("None", "metaclass"):
                continue
            if name in TYPING:
                source = "typing"
            elif name in COLLECTIONS_ABC:
                source = "collections.abc"
            elif name in EXTERNAL:
                source = EXTERNAL[name]
            elif name == "ABCMeta":
                source = "abc"
            elif name in known:
                # the shortest module offering it, but never a package holding this module
                source = next((m for m in known[name] if not self.name.startswith(m + ".")), known[name][-1])
            else:
                raise ValueError(f"{self.name}: no module defines {name!r} (add it to EXTERNAL in {__file__})")
            wanted.setdefault(source, set()).add(name)

        def group(mod):
            if mod.split(".")[0] in ("vorn_core", "vorn_datastore", "vorn_inference", "_vorn_native"):
                return 2
            return 0 if mod.split(".")[0] in sys.stdlib_module_names else 1

        lines: list[str] = []
        previous = None
        for mod in sorted(wanted, key=lambda m: (group(m), m)):
            if previous is not None and group(mod) != previous:
                lines.append("")
            previous = group(mod)
            names = sorted(wanted[mod])
            line = f"from {mod} import {', '.join(names)}"
            if len(line) <= WIDTH:
                lines.append(line)
            else:
                lines += [f"from {mod} import ("] + [f"    {n}," for n in names] + [")"]
        return lines

    def text(self, known: dict[str, list[str]]) -> str:
        body = self.body()
        lines = [MARKER, *self.docstring(self.module.__doc__, ""), ""]
        imports = self.imports(known)
        if imports:
            lines += [*imports, ""]
        lines += body
        text = "\n".join(lines)
        text = re.sub(r"\n{3,}", "\n\n", text).rstrip() + "\n"
        return text


def known_names() -> dict[str, list[str]]:
    """Name -> the modules that define or export it (classes and functions of
    the registered modules), shortest first."""
    import _vorn_native

    found: dict[str, tuple[object, list[str]]] = {}
    for module_name in sorted(_vorn_native._module_names()):
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        exported = set(getattr(module, "__all__", ()) or ())
        for name, obj in vars(module).items():
            if name.startswith("__") or not (isinstance(obj, type) or callable(obj)):
                continue
            if getattr(obj, "__module__", None) != module_name and name not in exported:
                continue
            entry = found.setdefault(name, (obj, []))
            if entry[0] is obj:
                entry[1].append(module_name)
    return {name: sorted(modules, key=lambda m: (len(m), m)) for name, (_, modules) in found.items()}


def generate(module_name: str, known: dict[str, list[str]] | None = None) -> str:
    return Writer(importlib.import_module(module_name)).text(known if known is not None else known_names())


def generated_modules() -> list[str]:
    import _vorn_native

    return sorted(m for m in _vorn_native._module_names() if is_generated(stub_path(m)))


def main(argv: list[str]) -> int:
    known = known_names()
    if "--check" in argv:
        stale = [m for m in generated_modules() if stub_path(m).read_text() != generate(m, known)]
        for m in stale:
            print(f"stale stub: {stub_path(m)} (rerun scripts/gen_stubs.py {m})")
        return 1 if stale else 0
    modules = generated_modules() if "--all" in argv else [a for a in argv if not a.startswith("-")]
    for module_name in modules:
        path = stub_path(module_name)
        path.write_text(generate(module_name, known))
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
