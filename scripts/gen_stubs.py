#!/usr/bin/env python3
"""Writes the `.pyi` stubs of registered modules from the built extension.

Everything a stub says comes from the module itself: docstrings, classes and
their bases, methods with their kind (async, abstract, class or static method,
property), parameters with defaults, and the declared types that the C++
registration gives (`pyrt::arg("name", "type")`, `pyrt::result_type`, class
and module `__annotations__`). A function declared with typed forms
(`pyrt::overload`, read from its `__overloads__`) gets one `@overload`
declaration per form before its own. Imports are worked out from the names the
types use.

Besides plain classes and functions it declares enums (their members),
pydantic records (their fields with defaults and descriptions, validators and
methods), typed dictionaries, class attributes with their values, module
constants (a declared type, else one read from the value: `Final` for plain
values, element types for containers) and type aliases. Attribute docstrings
come from `_vorn_native._attribute_docs()` (`pyrt::document` in C++) or, for
record fields, from the field's description. A record some of whose fields
take more than their type (`RecordBuilder::accepts`, read from
`_vorn_native._declared_inputs()`) gets its keyword constructor declared with
those types. A type that is one of the module's own aliases is written by the
alias's name.

A stub written here starts with MARKER; `--check` compares every such stub
with what would be written now (tests/python/test_stubs.py runs the same
comparison).

Run: PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py MODULE...   write these
     PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py --all       rewrite every generated stub
     PYTHONPATH=src:build/dev python3 scripts/gen_stubs.py --check     fail when one differs
"""

from __future__ import annotations

import array
import builtins
import collections.abc
import enum
import importlib
import importlib.util
import inspect
import pathlib
import re
import sys
import types
import typing

MARKER = "# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun."
SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
WIDTH = 120

TYPING = {
    "Any", "ClassVar", "TypeVar", "ParamSpec", "Literal", "Optional", "Union", "Generic", "Protocol", "Self", "TypeAlias",
    "TypedDict", "NamedTuple", "Never", "NoReturn", "overload", "Final", "Annotated",
}
COLLECTIONS_ABC = {
    "Callable", "Awaitable", "Mapping", "MutableMapping", "Sequence", "MutableSequence", "Iterable", "Iterator",
    "AsyncIterator", "AsyncIterable", "AsyncGenerator", "Generator", "Coroutine", "Collection", "Set", "Hashable",
}
# Names the project's types use from libraries outside it.
EXTERNAL = {
    "BaseModel": "pydantic",
    "Minio": "minio",
    "ValidatorFunctionWrapHandler": "pydantic",
    "Span": "opentelemetry.trace",
    "Tracer": "opentelemetry.trace",
    "datetime": "datetime",
    "timedelta": "datetime",
    "Enum": "enum",
    "StrEnum": "enum",
    "IntEnum": "enum",
    "Logger": "logging",
    "Lock": "asyncio",
    "Event": "asyncio",
    "Task": "asyncio",
    "ABC": "abc",
    "abstractmethod": "abc",
    "TracebackType": "types",
    "array": "array",
    # knowledge-graph engine of the graph-RAG stores
    "EmbedderClient": "graphiti_core.embedder",
    "LLMClient": "graphiti_core.llm_client",
    "ModelSize": "graphiti_core.llm_client.config",
    "CrossEncoderClient": "graphiti_core.cross_encoder.client",
    "BaseEmbedding": "llama_index.core.base.embeddings.base",
    "Embedding": "llama_index.core.base.embeddings.base",
    "LLM": "llama_index.core.llms",
    "ChatMessage": "llama_index.core.base.llms.types",
    "ChatResponse": "llama_index.core.base.llms.types",
    "CompletionResponse": "llama_index.core.base.llms.types",
    "LLMMetadata": "llama_index.core.base.llms.types",
    "LlamaIndexMessageRole": "llama_index.core.base.llms.types",
    "PropertyGraphStore": "llama_index.core.graph_stores.types",
    "Neo4jPropertyGraphStore": "llama_index.graph_stores.neo4j",
    # SQL back end
    "AsyncEngine": "sqlalchemy.ext.asyncio",
    "AsyncSession": "sqlalchemy.ext.asyncio",
    "async_sessionmaker": "sqlalchemy.ext.asyncio",
    "URL": "sqlalchemy.engine",
    "Dialect": "sqlalchemy.engine",
    "Row": "sqlalchemy.engine",
    "Table": "sqlalchemy",
    "Select": "sqlalchemy",
    "ColumnElement": "sqlalchemy",
    "DeclarativeBase": "sqlalchemy.orm",
    "Engine": "sqlalchemy.engine",
    "scoped_session": "sqlalchemy.orm",
    "Future": "concurrent.futures",
    "DataFrame": "pandas",
    "AsyncMilvusClient": "pymilvus",
    "AsyncDriver": "neo4j",
    "ConnectionPool": "nebula3.gclient.net",
    "Session": "nebula3.gclient.net",
    "Pattern": "re",
    "Redis": "redis.asyncio",
    "StrictRedis": "redis",
    "BlockingConnectionPool": "redis.asyncio",
    "FalkorDB": "falkordb.asyncio",
    "AsyncGraph": "falkordb.asyncio.graph",
    "AsyncSearchIndex": "redisvl.index",
    "FilterExpression": "redisvl.query.filter",
    "SemanticCache": "redisvl.extensions.cache.llm",
    "FilterQuery": "redisvl.query",
    "AsyncElasticsearch": "elasticsearch",
    "BulkIndexError": "elasticsearch.helpers",
    "AsyncOpenSearch": "opensearchpy",
    "AsyncSearch": "elasticsearch.dsl",
    "Query": "elasticsearch.dsl.query",
    "AsyncRetrievalStrategy": "langchain_elasticsearch.vectorstores",
    "AsyncElasticsearchStore": "langchain_elasticsearch.vectorstores",
    "OpenSearchVectorSearch": "langchain_community.vectorstores",
    "FileMetadata": "vorn_datastore.core.capabilities.file_capability",
    "Document": "langchain_core.documents",
    "Embeddings": "langchain_core.embeddings",
    "Chroma": "langchain_chroma",
    # retrieval-augmentation framework of the LightRAG graph-RAG stores
    "LightRAG": "lightrag",
    "EmbeddingFunc": "lightrag.utils",
    "ndarray": "numpy",
    "AbstractContextManager": "contextlib",
    "dataclass": "dataclasses",
    "InitVar": "dataclasses",
}
SKIPPED_CLASS_MEMBERS = {
    "__module__", "__qualname__", "__doc__", "__annotations__", "__abstractmethods__", "_abc_impl", "__dict__",
    "__weakref__", "__static_attributes__", "__firstlineno__", "__orig_bases__", "__slots__", "__parameters__", "_pybind11_conduit_v1_",
}
# What pydantic adds to the namespace of every record it builds.
RECORD_MACHINERY = {"model_config", "model_fields", "model_computed_fields", "__class_vars__",
                    "__private_attributes__", "__signature__", "__pydantic_fields__",
                    "__pydantic_init_subclass__"}
# What the dataclass decorator adds to a class it processes (the methods it
# writes itself; a method the class defines is kept). 3.13 adds `__replace__`
# (for `copy.replace`), which type checkers imply from `@dataclass` there.
DATACLASS_MACHINERY = {"__dataclass_params__", "__dataclass_fields__", "__match_args__", "__repr__", "__eq__",
                       "__hash__", "__replace__"}
# What typing adds to every protocol class (3.12.0 and 3.12.1 name one of them
# `__callable_proto_members_only__`).
PROTOCOL_MACHINERY = {"_is_protocol", "_is_runtime_protocol", "__subclasshook__", "__init__", "__protocol_attrs__",
                      "__non_callable_proto_members__", "__callable_proto_members_only__"}
# A flag a class keyword leaves in the class namespace -> that keyword
# (BaseError subclasses declared with `abstract=True`).
CLASS_KEYWORD_FLAGS = {"_abstract": "abstract"}
# What typing adds to every typed dictionary.
TYPED_DICT_MACHINERY = {"__required_keys__", "__optional_keys__", "__total__", "__readonly_keys__",
                        "__mutable_keys__", "__closed__", "__extra_items__"}
PLAIN_VALUES = (bool, int, float, str, bytes, type(None))
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
STRING = re.compile(r"'[^']*'|\"[^\"]*\"")
DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*")


def annotation_text(annotation) -> str:
    """A type annotation (a text, a class or a typing form) as a stub writes it."""
    if isinstance(annotation, str):
        return annotation
    if annotation is None or annotation is type(None):
        return "None"
    if annotation is Ellipsis:
        return "..."
    if annotation is typing.TypedDict:  # a function before Python 3.12
        return "TypedDict"
    if annotation is typing.Generic:  # its own origin: typing.get_origin(Generic) is Generic
        return "Generic"
    if isinstance(annotation, typing.ForwardRef):
        return annotation.__forward_arg__
    if isinstance(annotation, (typing.TypeVar, typing.ParamSpec)):
        return annotation.__name__
    if isinstance(annotation, (list, tuple)):  # the parameter list of Callable
        return "[" + ", ".join(annotation_text(a) for a in annotation) + "]"
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union or isinstance(annotation, types.UnionType):
        return " | ".join(annotation_text(a) for a in args)
    if origin is typing.Literal:
        return "Literal[" + ", ".join(
            f"{type(a).__name__}.{a.name}" if isinstance(a, enum.Enum) else repr(a) for a in args) + "]"
    if origin is not None:
        if origin is collections.abc.Callable and args:
            params, result = args[:-1], args[-1]
            if len(params) == 1 and isinstance(params[0], list):  # get_args keeps Callable's list
                params = tuple(params[0])
            head = "..." if params == (Ellipsis,) else annotation_text(list(params))
            return f"Callable[{head}, {annotation_text(result)}]"
        name = getattr(annotation, "_name", None) if isinstance(annotation, typing._GenericAlias) else None
        base = name if name in TYPING or name in COLLECTIONS_ABC else annotation_text(origin)
        return f"{base}[{', '.join(annotation_text(a) for a in args)}]" if args else base
    if annotation is typing.Any:
        return "Any"
    if isinstance(annotation, type):
        if annotation in OPEN_GENERICS:
            return OPEN_GENERICS[annotation]
        return annotation.__qualname__ if annotation.__module__ != "builtins" else annotation.__name__
    return repr(annotation).replace("typing.", "")


# Classes that are generic to a type checker but cannot be subscripted at run
# time on every supported Python (array.array before 3.12): written with their
# type argument left open.
OPEN_GENERICS = {array.array: "array[Any]"}


def stub_path(module_name: str) -> pathlib.Path:
    base = SRC.joinpath(*module_name.split("."))
    package_stub = base / "__init__.pyi"
    return package_stub if base.is_dir() else base.parent / f"{base.name}.pyi"


def is_generated(path: pathlib.Path) -> bool:
    return path.is_file() and path.read_text().startswith(MARKER)


class IncompatibleOverride(ValueError):
    """A method whose parameters cannot stand in for the ones it overrides."""


def incompatibility(base: inspect.Signature, override: inspect.Signature) -> str:
    """Why a call that suits `base` may not suit `override` (names, kinds and
    defaults; the types are mypy's to check), or "" when every call does."""
    P = inspect.Parameter
    b = list(base.parameters.values())[1:]
    o = list(override.parameters.values())[1:]
    b_var = {p.kind for p in b if p.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD)}
    o_var = {p.kind for p in o if p.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD)}
    if not [p for p in b if p.kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD)] and b_var == {P.VAR_POSITIONAL, P.VAR_KEYWORD}:
        return ""  # (*args: Any, **kwargs: Any) takes any form, as mypy reads it
    for kind, text in ((P.VAR_POSITIONAL, "*args"), (P.VAR_KEYWORD, "**kwargs")):
        if kind in b_var and kind not in o_var:
            return f"no {text}"
    b_positional = [p for p in b if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    o_positional = [p for p in o if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    for i, p in enumerate(b_positional):
        if i >= len(o_positional):
            if P.VAR_POSITIONAL not in o_var:
                return f"parameter '{p.name}' missing"
            continue
        q = o_positional[i]
        if p.kind == P.POSITIONAL_OR_KEYWORD and (q.name != p.name or q.kind != P.POSITIONAL_OR_KEYWORD):
            return f"parameter {i + 1} is '{q.name}', not '{p.name}'"
        if p.default is not P.empty and q.default is P.empty:
            return f"'{q.name}' has no default"
    by_name = {p.name: p for p in o if p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)}
    for p in b:
        if p.kind != P.KEYWORD_ONLY:
            continue
        q = by_name.get(p.name)
        if q is None and P.VAR_KEYWORD not in o_var:
            return f"keyword '{p.name}' missing"
        if q is not None and p.default is not P.empty and q.default is P.empty:
            return f"'{q.name}' has no default"
    base_names = {p.name for p in b}
    for i, q in enumerate(o):
        if q.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD) or q.default is not P.empty:
            continue
        if q.kind == P.POSITIONAL_ONLY or q.kind == P.POSITIONAL_OR_KEYWORD:
            if i < len(b_positional):
                continue
        if q.name not in base_names:
            return f"added parameter '{q.name}' has no default"
    return ""


class Writer:
    """Writes one module's stub, collecting the names its text uses."""

    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.used: set[str] = set()
        self.modules: set[str] = set()  # modules imported whole (`import requests`)
        self.local: set[str] = set()
        self.reexports: dict[str, list[tuple[str, str]]] = {}
        lazy = vars(module).get("_LAZY_IMPORTS") or {}
        for name in getattr(module, "__all__", None) or ():
            if name in lazy:  # imported from its module on each access, never bound: re-exported as listed
                source, defined = lazy[name]
                self.reexports.setdefault(source, []).append((defined, name))
            elif name not in vars(module):
                getattr(module, name)  # made on first access (module __getattr__), then bound in the module
        # A declared name made on first access is made now, in the order of the
        # declarations, so that it has one place in the stub whether or not
        # something in this process has touched it already.
        if "__getattr__" in vars(module):
            for name in vars(module).get("__annotations__", {}):
                if name not in vars(module):
                    getattr(module, name)
        self.docs = attribute_docs()  # with those of classes just made
        self.inputs = declared_inputs()

    # --- names ---------------------------------------------------------------------

    def use(self, text: str) -> str:
        for dotted in DOTTED.findall(STRING.sub("", text)):  # names, not the texts of Literal[...]
            head = dotted.split(".")[0]
            if "." in dotted and head not in ("typing",) and importlib.util.find_spec(head) is not None:
                self.modules.add(head)  # module.Name: the module is imported
            else:
                for name in dotted.split("."):
                    self.used.add(name)
        return text

    def type_text(self, annotation) -> str | None:
        """A type as the stub writes it, named by the module's own type alias
        when it is that alias (`value: FilterValue`, not the union it stands for)."""
        if annotation is inspect.Parameter.empty:
            return None
        if not isinstance(annotation, (str, type)):
            for name, obj in vars(self.module).items():
                if obj is annotation and is_type_alias(obj):
                    return self.use(name)
        return self.use(annotation_text(annotation))

    def value_text(self, value) -> str | None:
        """A value as a stub writes it, None when it has no literal form."""
        if isinstance(value, enum.Enum):  # a member: Class.MEMBER (its class is imported)
            return f"{self.use(type(value).__name__)}.{value.name}"
        return repr(value) if isinstance(value, PLAIN_VALUES) else None

    def value_type(self, value) -> str:
        """The type a stub declares for a value: its class, with the element
        types of a list, tuple, set or dict."""
        if isinstance(value, enum.Enum):
            return self.use(type(value).__name__)
        if isinstance(value, (list, set, frozenset)) and type(value) in (list, set, frozenset):
            items = sorted({self.value_type(v) for v in value})
            return f"{type(value).__name__}[{' | '.join(items) if items else self.use('Any')}]"
        if type(value) is tuple:
            return f"tuple[{', '.join(self.value_type(v) for v in value)}]" if value else "tuple[()]"
        if type(value) is dict:
            keys = sorted({self.value_type(k) for k in value}) or [self.use("Any")]
            values = sorted({self.value_type(v) for v in value.values()}) or [self.use("Any")]
            return f"dict[{' | '.join(keys)}, {' | '.join(values)}]"
        if value is None:
            return "None"
        return self.type_text(type(value))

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
        if not annotation and prefix:
            annotation = self.use("Any")  # *args and **kwargs take anything unless declared otherwise
        text = f"{prefix}{p.name}"
        if annotation:
            text += f": {annotation}"
        if p.default is not p.empty:
            value = self.value_text(p.default) or "..."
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
    def check_override(cls, name, fn) -> None:
        """Fails on a method that cannot stand where the one it overrides is called,
        unless its declaration states the difference (`__hook_differences__`, from
        `pyrt::differ`, or `__override_differences__`, from
        `ClassBuilder::states_difference`): a stub carries no `type: ignore`."""
        if name.startswith("__"):
            return
        for base in cls.__mro__[1:]:
            if name in vars(base):
                inherited = vars(base)[name]
                inherited = getattr(inherited, "__func__", inherited)
                try:
                    before = inspect.signature(inherited)
                    after = inspect.signature(fn)
                except (TypeError, ValueError):
                    return
                problem = incompatibility(before, after)
                stated = getattr(fn, "__hook_differences__", ()) or getattr(fn, "__override_differences__", ())
                if problem and not stated:
                    raise IncompatibleOverride(
                        f"{cls.__module__}.{cls.__qualname__}.{name} cannot replace "
                        f"{base.__module__}.{base.__qualname__}.{name}: {problem}; declare the difference with "
                        "pyrt::differ where the back end's contract gives it, else match the base")
                return

    def function(self, name: str, fn, indent: str, *, decorators=(), first: str | None = None,
                 doc_text: str | None = None, comment: str = "") -> list[str]:
        """The function, or its `@overload` forms (`pyrt::overload`) in its
        place: a stub gives an overloaded function no implementation. The
        first form carries the docstring; every form the other decorators."""
        forms = getattr(fn, "__overloads__", ())
        if not forms:
            return self.declaration(name, fn, inspect.signature(fn), indent, decorators=decorators, first=first,
                                    doc_text=doc_text, comment=comment)
        lines = []
        for i, form in enumerate(forms):
            lines += self.declaration(name, fn, form, indent, decorators=[self.use("overload"), *decorators],
                                      first=first, doc_text=None if i == 0 else "", comment=comment)
        return lines

    def declaration(self, name: str, fn, sig: inspect.Signature, indent: str, *, decorators, first, doc_text,
                    comment) -> list[str]:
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
        if typing.is_typeddict(cls):  # made by a call (`TypedDict("Name", keys)`), it shows its runtime base dict
            bases = [b for b in bases if b is not dict]
        written = {typing.get_origin(b) or b for b in bases}  # the classes a subscripted base stands for
        if not typing.is_typeddict(cls):  # a typed dictionary's runtime base is dict
            bases += [b for b in cls.__bases__ if b not in written and b not in (object, typing.Generic)]
        if typing.is_typeddict(cls) and not bases:
            bases = [typing.TypedDict]
        bases = [b for b in bases if getattr(b, "__name__", "") != "pybind11_object"]  # a native class's root
        base_text = ", ".join(self.type_text(b) for b in bases)
        keywords = []
        if type(cls).__name__ == "ABCMeta" and not any(getattr(b, "__name__", "") == "ABC" for b in cls.__mro__[1:]):
            keywords.append(self.use("metaclass=ABCMeta"))
        if typing.is_typeddict(cls) and not cls.__total__:
            keywords.append("total=False")
        for flag, keyword in CLASS_KEYWORD_FLAGS.items():
            # the class whose __init_subclass__ takes the keyword sets the flag for itself, not through it
            if vars(cls).get(flag) is True and "__init_subclass__" not in vars(cls):
                keywords.append(f"{keyword}=True")
        base_text = ", ".join(filter(None, [base_text, *keywords]))
        lines = [f"class {cls.__name__}({base_text}):" if base_text else f"class {cls.__name__}:"]
        dataclass = "__dataclass_fields__" in vars(cls)
        if dataclass:
            lines.insert(0, f"@{self.use('dataclass')}")
        body = self.docstring(cls.__doc__, "    ")
        if isinstance(cls, enum.EnumMeta):
            return lines + self.enum_members(cls, body)
        record = self.is_record(cls)
        annotations = self.own_annotations(cls)
        implied = self.implied_members(cls)
        for name in implied:
            annotations.pop(name, None)
        if annotations:
            if body:
                body.append("")
            for name, annotation in annotations.items():
                body += self.attribute(cls, name, annotation, record)
            body.append("")
        if record:
            body += self.record_constructor(cls)
        protocol = vars(cls).get("_is_protocol", False)
        for name, raw in vars(cls).items():
            if name in SKIPPED_CLASS_MEMBERS or name in annotations or name in implied:
                continue
            if protocol and name in PROTOCOL_MACHINERY:
                continue
            if record and (name in RECORD_MACHINERY or name.startswith("__pydantic_")):
                continue
            if name in CLASS_KEYWORD_FLAGS or (typing.is_typeddict(cls) and name in TYPED_DICT_MACHINERY):
                continue
            if dataclass and name in DATACLASS_MACHINERY and (
                    raw is None or not callable(raw) or inspect.isfunction(raw)):
                continue
            body += self.member(cls, name, raw)
        return lines + (body or ["    ..."])

    @staticmethod
    def is_record(cls) -> bool:
        return any(b.__name__ == "BaseModel" and b.__module__.startswith("pydantic") for b in cls.__mro__[1:])

    @staticmethod
    def implied_members(cls) -> set[str]:
        """Members the stub leaves to the class's other declarations: `__hash__ =
        None` beside an `__eq__` of the same class is what Python makes of that
        `__eq__` anyway, and no type checker takes None for `object.__hash__`."""
        namespace = vars(cls)
        return {"__hash__"} if "__eq__" in namespace and namespace.get("__hash__", False) is None else set()

    @staticmethod
    def own_annotations(cls) -> dict:
        annotations = dict(vars(cls).get("__annotations__", {}))
        if typing.is_typeddict(cls):  # a typed dictionary's annotations include its bases' keys
            for base in getattr(cls, "__orig_bases__", ()):
                for name in getattr(base, "__annotations__", {}):
                    annotations.pop(name, None)
        return annotations

    def enum_members(self, cls, body) -> list[str]:
        if body:
            body.append("")
        for name, member in cls.__members__.items():
            if member.name != name:  # an alias of an earlier member
                body.append(f"    {name} = {member.name}")
            else:
                body.append(f"    {name} = {self.value_text(member.value) or '...'}")
            body += self.docstring(self.docs.get(f"{cls.__module__}.{cls.__qualname__}.{name}"), "    ")
        return body

    def record_constructor(self, cls) -> list[str]:
        """The keyword constructor of a record some of whose fields take more
        than their type (`RecordBuilder::accepts`): every field with the type
        the constructor takes, then `**extra` unless extra keys are refused."""
        prefix = f"{cls.__module__}.{cls.__qualname__}."
        if not any(key.startswith(prefix) for key in self.inputs):
            return []
        params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        for name, field in cls.__pydantic_fields__.items():
            declared = self.inputs.get(prefix + name) or self.type_text(field.annotation)
            default = inspect.Parameter.empty if field.is_required() else (
                Ellipsis if field.default_factory is not None else field.default)
            params.append(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default, annotation=declared))
        if cls.model_config.get("extra") != "forbid":
            params.append(inspect.Parameter("extra", inspect.Parameter.VAR_KEYWORD, annotation="Any"))
        signature = inspect.Signature(params, return_annotation="None")
        return self.declaration("__init__", None, signature, "    ", decorators=[], first="self", doc_text="",
                                comment="")

    def attribute(self, cls, name, annotation, record) -> list[str]:
        """A declared attribute: its type, the value a class keeps for it (a
        record field: its default) and its docstring."""
        text = f"    {name}: {self.type_text(annotation)}"
        doc = self.docs.get(f"{cls.__module__}.{cls.__qualname__}.{name}")
        if record and name in getattr(cls, "__pydantic_fields__", {}):
            field = cls.__pydantic_fields__[name]
            if field.default_factory is not None:
                text += " = ..."
            elif not field.is_required():
                text += f" = {self.value_text(field.default) or '...'}"
            doc = doc or field.description
        elif name in vars(cls):
            text += f" = {self.value_text(vars(cls)[name]) or '...'}"
        return [text] + self.docstring(doc, "    ")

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
                                 comment=self.check_override(cls, name, fn) or "")
        value = self.value_text(raw)
        if value is not None:
            return [f"    {name}: {self.use('ClassVar')}[{self.value_type(raw)}] = {value}",
                    *self.docstring(self.docs.get(f"{cls.__module__}.{cls.__qualname__}.{name}"), "    ")]
        raise ValueError(f"{self.name}.{cls.__name__}.{name}: a class attribute without a declared type "
                         "(declare it with ClassBuilder::attr(name, value, type))")

    def type_variable(self, name, variable) -> str:
        """`T = TypeVar("T", bound=...)`, `P = ParamSpec("P")`."""
        kind = self.use(type(variable).__name__)
        args = [f'"{variable.__name__}"', *(self.type_text(c) for c in getattr(variable, "__constraints__", ()))]
        bound = getattr(variable, "__bound__", None)
        # 3.13.0 reports a parameter specification made without a bound as
        # bound to NoneType; a bound means nothing there (it is ignored)
        if isinstance(variable, typing.ParamSpec) and bound is type(None):
            bound = None
        if bound is not None:
            args.append(f"bound={self.type_text(bound)}")
        args += [f"{flag}=True" for flag in ("covariant", "contravariant") if getattr(variable, f"__{flag}__", False)]
        return f"{name} = {kind}({', '.join(args)})"

    # --- the module ------------------------------------------------------------------

    def body(self) -> list[str]:
        out: list[str] = []
        exported = getattr(self.module, "__all__", None)
        declared = vars(self.module).get("__annotations__", {})
        # a name the module declares but makes on first access (its __getattr__)
        for name in declared:
            if name not in vars(self.module):
                self.local.add(name)
                out.append(f"{name}: {self.type_text(declared[name])}")
                out += self.docstring(self.docs.get(f"{self.name}.{name}"), "")
        for name, obj in vars(self.module).items():
            if name.startswith("__") or inspect.ismodule(obj):
                continue
            if name.startswith("_") and type(obj).__name__ == "pybind11_type":
                continue  # a private native type, bound when first needed (no part of the module's surface)
            if name in declared:
                self.local.add(name)
                out.append(f"{name}: {self.type_text(declared[name])}")
                out += self.docstring(self.docs.get(f"{self.name}.{name}"), "")
                continue
            if isinstance(obj, (typing.TypeVar, typing.ParamSpec)):
                self.local.add(name)
                out.append(self.type_variable(name, obj))
                continue
            defined_here = getattr(obj, "__module__", None) == self.name
            doc = self.docstring(self.docs.get(f"{self.name}.{name}"), "")
            if is_type_alias(obj):
                self.local.add(name)
                out += [f"{name}: {self.use('TypeAlias')} = {self.use(annotation_text(obj))}", *doc]
                continue
            if not callable(obj) and not isinstance(obj, type) and self.value_text(obj) is not None:
                self.local.add(name)
                out += [f"{name}: {self.use('Final')} = {self.value_text(obj)}", *doc]
                continue
            if type(obj) in (list, tuple, dict, set, frozenset):
                self.local.add(name)
                out += [f"{name}: {self.value_type(obj)}", *doc]
                continue
            if isinstance(obj, type) and defined_here:
                self.local.add(name)
                out += ["", *self.klass(obj), ""]
            elif callable(obj) and defined_here:
                self.local.add(name)
                out += ["", *self.function(name, obj, ""), ""]
            elif (name in exported if exported is not None else not name.startswith("_")) and getattr(
                    obj, "__module__", None) and hasattr(obj, "__name__"):
                self.reexports.setdefault(obj.__module__, []).append((obj.__name__, name))
            elif (isinstance(obj, type) or callable(obj)) and getattr(obj, "__name__", None) == name and getattr(
                    obj, "__module__", None):
                self.used.add(name)  # a class or function of another module the module imports
            elif callable(obj) and getattr(obj, "__module__", None) and getattr(obj, "__name__", name) != name:
                # a function of another module imported under a name of this module's own
                self.reexports.setdefault(obj.__module__, []).append((obj.__name__, name))
            else:
                raise ValueError(f"{self.name}.{name}: a module value the generator does not know how to declare")
        if exported is not None:
            out += ["", "__all__ = ["] + [f'    "{n}",' for n in exported] + ["]"]
        return out

    def imports(self, known: dict[str, list[str]]) -> list[str]:
        wanted: dict[str, set[str]] = {}
        reexported = set()  # names a re-export already brings in
        for mod, pairs in self.reexports.items():
            wanted.setdefault(mod, set()).update(f"{n} as {alias}" for n, alias in pairs)
            reexported.update(alias for _, alias in pairs)
        for name in sorted(self.used - self.local - reexported):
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

        for mod in self.modules:
            wanted.setdefault(mod, set())
        lines: list[str] = []
        previous = None
        for mod in sorted(wanted, key=lambda m: (group(m), m)):
            if previous is not None and group(mod) != previous:
                lines.append("")
            previous = group(mod)
            if mod in self.modules:
                lines.append(f"import {mod}")
            names = sorted(wanted[mod])
            if not names:
                continue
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


def is_type_alias(obj) -> bool:
    """A generic alias or union held by a module name (`FileMetadata = dict[str, Any]`)."""
    return typing.get_origin(obj) is not None and not isinstance(obj, type)


def attribute_docs() -> dict[str, str]:
    """"module.Class.attr" / "module.attr" -> the docstring C++ gave it (of
    the modules imported so far)."""
    import _vorn_native

    return _vorn_native._attribute_docs()


def declared_inputs() -> dict[str, str]:
    """"module.Record.field" -> the type its constructor takes, where C++
    declared one (`RecordBuilder::accepts`)."""
    import _vorn_native

    return _vorn_native._declared_inputs()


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
        declared_here = set(vars(module).get("__annotations__", {}))
        for name, obj in vars(module).items():
            if name.startswith("__"):
                continue
            if is_type_alias(obj) or (name in declared_here and not callable(obj)):
                # type aliases and declared constants are known by the module holding them
                found.setdefault(name, (obj, [module_name]))
                continue
            if not (isinstance(obj, type) or callable(obj)):
                continue
            if getattr(obj, "__module__", None) != module_name and name not in exported:
                continue
            entry = found.setdefault(name, (obj, []))
            if entry[0] is obj:
                entry[1].append(module_name)
    return {name: sorted(modules, key=lambda m: (len(m), m)) for name, (_, modules) in found.items()}


def generate(module_name: str, known: dict[str, list[str]] | None = None) -> str:
    return Writer(importlib.import_module(module_name)).text(known if known is not None else known_names())


# Registered modules whose stubs stay written by hand, and why the built module
# cannot give them. Every other registered module has a generated stub.
HAND_WRITTEN = {
    "vorn_datastore.data_store.sql.schema":
        "Base and ChunkModel are made by the SQL library's declarative base on first access; their columns "
        "are that library's descriptors, typed only by its own stubs, and their namespaces hold its mapping "
        "machinery. Declaring the column types would mean writing __annotations__ into classes that library "
        "made and scans for annotations when it maps a class (it refuses such annotations on a mixin), and "
        "would give the columns a type (Column) that is not their run-time one; so the stub stays by hand",
}


def generated_modules() -> list[str]:
    import _vorn_native

    return sorted(m for m in _vorn_native._module_names() if m not in HAND_WRITTEN)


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
