"""Stubs written by scripts/gen_stubs.py are what it writes from the built
module now: a registration changed without rerunning it fails here."""

import importlib
import importlib.util
import inspect
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "gen_stubs.py"
spec = importlib.util.spec_from_file_location("gen_stubs", SCRIPT)
gen_stubs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen_stubs)

GENERATED = gen_stubs.generated_modules()


@pytest.fixture(scope="module")
def known():
    return gen_stubs.known_names()


@pytest.mark.parametrize("module_name", GENERATED)
def test_generated_stub_is_current(module_name, known):
    path = gen_stubs.stub_path(module_name)
    assert path.read_text() == gen_stubs.generate(module_name, known), (
        f"{path} is stale: run scripts/gen_stubs.py {module_name}"
    )


def test_the_generator_refuses_what_it_cannot_declare():
    import types

    module = types.ModuleType("vorn_datastore.example")
    module.value = object()
    with pytest.raises(ValueError, match="does not know how to declare"):
        gen_stubs.Writer(module).text({})
    module = types.ModuleType("vorn_datastore.example")
    module.__doc__ = "Example."

    def f(x: "Unheard") -> None: ...

    f.__module__ = module.__name__
    module.f = f
    with pytest.raises(ValueError, match="no module defines 'Unheard'"):
        gen_stubs.Writer(module).text({})


# Modules whose stubs must stay generated (a hand-written stub there would no
# longer be checked against the built module).
MUST_BE_GENERATED = [
    "vorn_datastore.cache.base",
    "vorn_datastore.core.capabilities.agentic_graph_capability",
    "vorn_datastore.core.capabilities.encryption_capability",
    "vorn_datastore.core.capabilities.file_capability",
    "vorn_datastore.core.capabilities.graph_capability",
    "vorn_datastore.core.capabilities.hybrid_capability",
    "vorn_datastore.data_store.base",
    "vorn_datastore.data_store.config",
    "vorn_datastore.data_store.constants",
    "vorn_datastore.data_store.exceptions",
    "vorn_datastore.data_store.file_system.file",
    "vorn_datastore.data_store.in_memory",
    "vorn_datastore.data_store.in_memory.data_store",
    "vorn_datastore.exceptions",
    # type variables, aliases, generic and protocol classes, builders made in a loop
    "vorn_core.exceptions",  # a typed dictionary made by a call
    "vorn_inference.em_invoker.langchain",  # a class made on first access
    "vorn_datastore.data_store.milvus.constants",
    "vorn_datastore.data_store.milvus.utils",
    "vorn_core.utils.concurrency",
    "vorn_core.utils.retry",
    "vorn_core.utils.similarity",
    "vorn_datastore.core.filters.filter",
    "vorn_datastore.core.filters.order",
    "vorn_datastore.data_store._elastic_core.client_factory",
    "vorn_datastore.data_store._elastic_core.elastic_like_core",
    "vorn_datastore.data_store._elastic_core.query_translator",
    "vorn_datastore.data_store.elasticsearch.hybrid",
    "vorn_datastore.data_store.elasticsearch.vector",
    "vorn_datastore.data_store.in_memory.index",
    "vorn_datastore.data_store.opensearch.hybrid",
    "vorn_datastore.data_store.opensearch.vector",
    "vorn_datastore.observability.tracing",
    "vorn_datastore.signature.webhook_signature",
    "vorn_datastore.utils.batching",
    "vorn_inference.em_invoker.em_invoker",  # an overloaded abstract coroutine hook
    "vorn_datastore.encryptor.aes_gcm_encryptor",  # a pybind11 class whose methods are kit-declared
    "vorn_datastore.core.filters.schema",  # record constructors taking what the validators coerce, named aliases
]


def test_hand_written_stubs_are_exactly_the_listed_ones():
    import _vorn_native

    registered = set(_vorn_native._module_names())
    for module_name, reason in gen_stubs.HAND_WRITTEN.items():
        assert module_name in registered and reason, module_name
        path = gen_stubs.stub_path(module_name)
        assert path.is_file() and not gen_stubs.is_generated(path), f"{path}: generated, drop it from HAND_WRITTEN"
    assert set(GENERATED) == registered - set(gen_stubs.HAND_WRITTEN)


def test_stubs_of_records_enums_and_constants_are_generated():
    missing = [m for m in MUST_BE_GENERATED if m not in GENERATED]
    assert not missing, f"hand-written stubs where generated ones belong: {missing}"


def test_the_generator_declares_enums_records_typed_dicts_constants_and_aliases():
    import enum
    import types
    import typing

    import pydantic

    name = "vorn_datastore.example"
    module = types.ModuleType(name)
    module.__doc__ = "Example."

    class Colour(enum.StrEnum):
        """A colour."""

        RED = "red"
        CRIMSON = "red"  # an alias
        BLUE = "blue"

    class Key(typing.TypedDict, total=False):
        """Keys."""

        stage: str

    class Record(pydantic.BaseModel):
        """A record."""

        colour: Colour = Colour.RED
        items: list[int] = pydantic.Field(default_factory=list, description="The items.")
        limit: typing.Optional[int] = None
        name: str

    class Coded(Exception):
        """An error."""

        code = "X-1"

    for cls in (Colour, Key, Record, Coded):
        cls.__module__, cls.__qualname__ = name, cls.__name__
        setattr(module, cls.__name__, cls)
    module.LIMIT = 10
    module.NAMES = {"a", "b"}
    module.BY_COLOUR = {Colour.RED: [1]}
    module.Mapping = dict[str, typing.Any]
    text = gen_stubs.Writer(module).text({})
    for expected in [
        "from enum import StrEnum",
        "class Colour(StrEnum):",
        "    RED = 'red'",
        "    CRIMSON = RED",
        "class Key(TypedDict, total=False):",
        "    stage: str",
        "class Record(BaseModel):",
        "    colour: Colour = Colour.RED",
        "    items: list[int] = ...\n    \"\"\"The items.\"\"\"",
        "    limit: int | None = None",
        "    name: str\n",
        "    code: ClassVar[str] = 'X-1'",
        "LIMIT: Final = 10",
        "NAMES: set[str]",
        "BY_COLOUR: dict[Colour, list[int]]",
        "Mapping: TypeAlias = dict[str, Any]",
    ]:
        assert expected in text, f"{expected!r} not in:\n{text}"
    compile(text, "example.pyi", "exec")


def test_record_validators_carry_typed_signatures():
    import inspect

    from vorn_datastore.core.capabilities.hybrid_capability import SearchConfig

    after_field = inspect.signature(SearchConfig.validate_top_k)
    assert list(after_field.parameters) == ["value"]
    assert gen_stubs.annotation_text(after_field.parameters["value"].annotation) == "int | None"
    assert gen_stubs.annotation_text(after_field.return_annotation) == "int | None"
    assert inspect.signature(SearchConfig.validate_search_requirements).return_annotation == "SearchConfig"
    assert SearchConfig.validate_top_k.__doc__.startswith("``top_k`` unchanged")


def test_the_generator_declares_type_variables_generic_and_protocol_classes():
    import abc
    import collections.abc
    import types
    import typing

    name = "vorn_datastore.example"
    module = types.ModuleType(name)
    module.__doc__ = "Example."

    class Searchable(typing.Protocol):
        """Something to search."""

        def query(self, text: str) -> "Searchable": ...

    module.P = typing.ParamSpec("P")
    module.T = typing.TypeVar("T")
    module.S = typing.TypeVar("S", bound=Searchable)
    module.BatchFn = collections.abc.Callable[[list[module.T]], collections.abc.Awaitable[None]]

    class Translator(typing.Generic[module.T, module.S], abc.ABC):
        """A translator."""

        @abc.abstractmethod
        def order(self, nulls: 'Literal["first", "last"] | None' = None) -> "T": ...

    for cls in (Searchable, Translator):
        cls.__module__, cls.__qualname__ = name, cls.__name__
        setattr(module, cls.__name__, cls)
    text = gen_stubs.Writer(module).text({})
    for expected in [
        'P = ParamSpec("P")',
        'T = TypeVar("T")',
        'S = TypeVar("S", bound=Searchable)',
        "BatchFn: TypeAlias = Callable[[list[T]], Awaitable[None]]",
        "class Searchable(Protocol):",
        "class Translator(Generic[T, S], ABC):",
        'def order(self, nulls: Literal["first", "last"] | None = None) -> T:',
    ]:
        assert expected in text, f"{expected!r} not in:\n{text}"
    for machinery in ("_is_protocol", "__subclasshook__", "first"):
        assert machinery not in text.replace('"first"', ""), text
    compile(text, "example.pyi", "exec")


def test_the_generator_writes_overloads_and_record_constructors():
    import inspect
    import types
    import typing

    import pydantic

    name = "vorn_datastore.example"
    module = types.ModuleType(name)
    module.__doc__ = "Example."
    module.Value = typing.Union[int, list[int]]

    def pick(value: "int | str") -> "int | str":
        """Pick."""

    P = inspect.Parameter
    pick.__overloads__ = tuple(  # as `pyrt::overload` gives them
        inspect.Signature([P("value", P.POSITIONAL_OR_KEYWORD, annotation=t)], return_annotation=t)
        for t in ("int", "str"))

    class Clause(pydantic.BaseModel):
        """A clause."""

        key: str
        value: module.Value
        mode: typing.Literal["a", "b"] = "a"

    class Strict(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid")
        key: str

    for obj in (pick, Clause, Strict):
        obj.__module__, obj.__qualname__ = name, obj.__name__
        setattr(module, obj.__name__, obj)
    writer = gen_stubs.Writer(module)
    writer.inputs = {f"{name}.Clause.mode": "str", f"{name}.Strict.key": "str | bytes"}  # RecordBuilder::accepts
    text = writer.text({})
    for expected in [
        "from typing import Any, Literal, TypeAlias, overload",
        # the forms alone (a stub gives an overloaded function no implementation), the docstring on the first
        '@overload\ndef pick(value: int) -> int:\n    """Pick."""\n@overload\ndef pick(value: str) -> str: ...\n\n',
        "    value: Value\n",  # the module's alias, by name
        "    def __init__(self, *, key: str, value: Value, mode: str = 'a', **extra: Any) -> None: ...",
        "    def __init__(self, *, key: str | bytes) -> None: ...",  # no extra keys
    ]:
        assert expected in text, f"{expected!r} not in:\n{text}"
    compile(text, "example.pyi", "exec")


@pytest.mark.parametrize("base, override, problem", [
    ("(self, query, max_distance=2, **kwargs)", "(self, query, max_distance, **kwargs)", "has no default"),
    ("(self, filters=None, options=None, **kwargs)", "(self, options=None, filters=None, **kwargs)", "parameter 1"),
    ("(self, filters=None, **kwargs)", "(self, filters=None)", "no **kwargs"),
    ("(self, key)", "(self, key, value)", "added parameter 'value' has no default"),
    ("(self, *, key=None)", "(self)", "keyword 'key' missing"),
    ("(self, *args, **kwargs)", "(self, filters, options=None)", ""),
    ("(self, filters=None, **kwargs)", "(self, filters=None, batch_size=None, **kwargs)", ""),
])
def test_override_compatibility_follows_the_callers_of_the_base(base, override, problem):
    def signature(text):
        namespace = {}
        exec(f"def f{text}: pass", namespace)
        return inspect.signature(namespace["f"])

    found = gen_stubs.incompatibility(signature(base), signature(override))
    assert (problem in found and found) if problem else found == ""


def test_the_generator_fails_on_an_undeclared_incompatible_override():
    import types

    module = types.ModuleType("vorn_datastore.example")
    module.__doc__ = "Example."

    class Base:
        async def _hook(self, query: str, max_distance: int = 2) -> None: ...

    class Override(Base):
        async def _hook(self, query: str, max_distance: int) -> None: ...

    for cls in (Base, Override):
        cls.__module__ = module.__name__
        cls.__qualname__ = cls.__name__
        setattr(module, cls.__name__, cls)
    with pytest.raises(gen_stubs.IncompatibleOverride, match="'max_distance' has no default"):
        gen_stubs.Writer(module).text({})
    # a stated difference of the declaration lets it through
    Override._hook.__hook_differences__ = ("no defaults",)
    assert "async def _hook(self, query: str, max_distance: int) -> None" in gen_stubs.Writer(module).text({})


def test_an_unhashable_record_leaves_hash_to_its_eq():
    """`__hash__ = None` beside an `__eq__` of the same class is what Python makes
    of that `__eq__`; the stub declares the `__eq__` only (mypy --strict refuses
    None for `object.__hash__`), and a class that inherits its `__eq__` keeps
    its own declarations."""
    import types

    module = types.ModuleType("vorn_datastore.example")
    module.__doc__ = "Example."

    class Record:
        __annotations__ = {"__hash__": "ClassVar[None]"}

        def __eq__(self, other: object) -> bool: ...  # which sets __hash__ to None

    assert Record.__hash__ is None
    Record.__module__ = module.__name__
    Record.__qualname__ = Record.__name__
    module.Record = Record
    text = gen_stubs.Writer(module).text({})
    assert "def __eq__(self, other: object) -> bool" in text
    assert "__hash__" not in text


def test_stubs_carry_no_type_ignore():
    stubs = [gen_stubs.stub_path(m) for m in GENERATED]
    assert [str(p) for p in stubs if "type: ignore" in p.read_text()] == []


def stated_differences():
    """(stub file, line) of each override whose declaration states a difference."""
    import re

    out = set()
    for module_name in GENERATED:
        module = importlib.import_module(module_name)
        path = gen_stubs.stub_path(module_name)
        lines = path.read_text().splitlines()
        for cls in [c for c in vars(module).values() if isinstance(c, type) and c.__module__ == module_name]:
            for name, raw in vars(cls).items():
                fn = getattr(raw, "__func__", raw)
                if getattr(fn, "__hook_differences__", ()) or getattr(fn, "__override_differences__", ()):
                    head = re.compile(rf"^    (async )?def {name}\(")
                    start = next(i for i, line in enumerate(lines) if line.startswith(f"class {cls.__name__}("))
                    at = next(i for i in range(start, len(lines)) if head.match(lines[i]))
                    # mypy points at the definition or at the parameter concerned
                    end = next(i for i in range(at, len(lines)) if ") ->" in lines[i] or lines[i].rstrip().endswith(":"))
                    out.update((str(path), line + 1) for line in range(at, end + 1))
    return out


def test_mypy_strict_over_the_stubs_reports_only_stated_differences():
    """mypy --strict over the stubs reports nothing but overrides incompatible
    with their base whose declaration states the difference its contract gives
    it (reported by mypy as [override] on that very definition): any other
    error, of any code, fails."""
    import re
    import subprocess
    import sys

    root = SCRIPT.parents[1]
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(root / "pyproject.toml"), "--strict", "--no-error-summary",
         "--show-error-codes", "--cache-dir", str(root / "build" / ".mypy_cache"), "--python-version", f"{sys.version_info[0]}.{sys.version_info[1]}",
         *[str(gen_stubs.stub_path(m)) for m in GENERATED]],
        capture_output=True, text=True, cwd=root / "src", timeout=600,
    )
    assert run.returncode in (0, 1), run.stdout + run.stderr
    allowed = stated_differences()
    errors = []
    for line in run.stdout.splitlines():
        if ": error: " not in line:
            continue  # notes that go with an error
        m = re.match(r"(.+?):(\d+): error: .*\[(\w[\w-]*)\]$", line)
        if m is not None and m.group(3) == "override":
            path = str((root / "src" / m.group(1)).resolve())
            if (path, int(m.group(2))) in allowed:
                continue
        errors.append(line)
    assert errors == []
