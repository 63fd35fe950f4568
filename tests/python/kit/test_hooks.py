"""Hook contracts declared once (pyrt/hooks.hpp): every base hook and every
override is made from its declaration, so each override's signature is the
contract's with the differences it states and nothing else, and a C++ body's
parameter names agree with the declaration it is registered through."""

from __future__ import annotations

import importlib
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _vorn_native

SRC = pathlib.Path(__file__).resolve().parents[3] / "src"
# The headers that declare hook contracts: the capability model's, and the
# stand-alone vector stores' (their interface and cache operations).
DECLARATIONS = [SRC / "vorn_datastore/core/capabilities/_support/hooks.hpp",
                SRC / "vorn_datastore/vector_data_store/_support/hooks.hpp"]
CONTRACTS = _vorn_native._hook_contracts()


def package_classes():
    seen = {}
    for module_name in sorted(_vorn_native._module_names()):
        module = importlib.import_module(module_name)
        for obj in vars(module).values():
            if isinstance(obj, type) and obj.__module__ == module_name:
                seen[f"{module_name}.{obj.__qualname__}"] = obj
    return seen


CLASSES = package_classes()


def hook_functions():
    out = []
    for dotted, cls in CLASSES.items():
        for name, raw in vars(cls).items():
            fn = getattr(raw, "__func__", raw)
            if hasattr(fn, "__hook__"):
                out.append(pytest.param(cls, name, fn, id=f"{dotted}.{name}"))
    return out


HOOK_FUNCTIONS = hook_functions()


def apply_differences(contract: inspect.Signature, differences) -> inspect.Signature:
    """The contract with the stated differences, read from their texts."""
    params = list(contract.parameters.values())
    result = contract.return_annotation
    empty = inspect.Parameter.empty

    def index(name):
        return next(i for i, p in enumerate(params) if p.name == name)

    for text in differences:
        if text == "no defaults":
            params = [p.replace(default=empty) for p in params]
        elif text.startswith("-> "):
            result = text[3:]
        elif text.startswith("+ ") or text.startswith("- "):
            continue  # added and removed parameters are compared by name below
        elif text.endswith(": required"):
            i = index(text.split(":")[0])
            params[i] = params[i].replace(default=empty)
        elif " = " in text:
            name = text.split(" = ")[0]
            i = index(name)
            params[i] = params[i].replace(default=...)  # value compared separately
        else:
            name, annotation = text.split(": ", 1)
            i = index(name)
            params[i] = params[i].replace(annotation=annotation)
    return contract.replace(parameters=params, return_annotation=result)


def test_contracts_cover_the_capability_hooks():
    expected = {
        "DataStoreCapability._retrieve", "DataStoreCapability._update", "DataStoreCapability._delete",
        "DataStoreCapability._clear", "BaseFulltextCapability._create", "BaseFulltextCapability._retrieve",
        "BaseFulltextCapability._retrieve_fuzzy", "BaseVectorCapability._create_from_vector",
        "BaseVectorCapability._retrieve", "BaseVectorCapability._retrieve_by_vector",
        "BaseVectorCapability.ensure_index", "BaseHybridCapability._retrieve_by_vector",
        "BaseGraphCapability.upsert_node", "BaseDataStore.get_size",
    }
    assert expected <= set(CONTRACTS)
    # every declared contract is registered by the class that declares it
    for qualname in CONTRACTS:
        owner, name = qualname.split(".")
        owners = [cls for dotted, cls in CLASSES.items() if cls.__qualname__ == owner]
        assert len(owners) == 1, qualname
        assert getattr(vars(owners[0])[name], "__hook__", None) == qualname


@pytest.mark.parametrize("cls, name, fn", HOOK_FUNCTIONS)
def test_override_signature_is_its_contract_with_the_stated_differences(cls, name, fn):
    contract = CONTRACTS[fn.__hook__]
    differences = fn.__hook_differences__
    actual = inspect.signature(fn)
    expected = apply_differences(contract, differences)
    added = {d[2:] for d in differences if d.startswith("+ ")}
    removed = {d[2:] for d in differences if d.startswith("- ")}
    assert [p for p in expected.parameters if p not in removed] == [p for p in actual.parameters if p not in added]
    for p in actual.parameters.values():
        if p.name in added:
            continue
        want = expected.parameters[p.name]
        assert (p.kind, p.annotation) == (want.kind, want.annotation), p.name
        if want.default is not ...:
            assert p.default == want.default and type(p.default) is type(want.default), p.name
    assert actual.return_annotation == expected.return_annotation


def test_a_stated_default_change_shows_in_the_signature():
    # the base default of max_distance (2) reaches every full-text override that states no other
    fuzzy = [p.values[2] for p in HOOK_FUNCTIONS if p.values[2].__hook__ == "BaseFulltextCapability._retrieve_fuzzy"]
    assert len(fuzzy) >= 7
    base_default = CONTRACTS["BaseFulltextCapability._retrieve_fuzzy"].parameters["max_distance"].default
    for fn in fuzzy:
        default = inspect.signature(fn).parameters["max_distance"].default
        if "no defaults" in fn.__hook_differences__:
            assert default is inspect.Parameter.empty
        else:
            assert default == base_default == 2


def nearest_contract(cls, name):
    for base in cls.__mro__[1:]:
        qualname = f"{base.__qualname__}.{name}"
        if qualname in CONTRACTS and name in vars(base):
            return qualname
    return None


def test_every_native_override_of_a_hook_is_made_from_its_contract():
    missing = []
    for dotted, cls in CLASSES.items():
        for name, raw in vars(cls).items():
            contract = nearest_contract(cls, name)
            if contract is None:
                continue
            fn = getattr(raw, "__func__", raw)
            # a base may declare a narrower contract of its own for the hook
            if getattr(fn, "__hook__", None) not in (contract, f"{cls.__qualname__}.{name}"):
                missing.append(f"{dotted}.{name} (expected {contract})")
    assert not missing


# --- the C++ bodies' parameter names ----------------------------------------------------------------

def declared_names():
    """`ns::variable` -> the declared parameter names, from the declarations header."""
    text = "\n".join(path.read_text() for path in DECLARATIONS)
    out = {}
    for ns in re.finditer(r"\nnamespace (\w+) \{(.*?)\n\}  // namespace \1", text, re.S):
        for decl in re.finditer(r"inline constexpr auto (\w+) =\s*pyrt::\w+_hook\((.*?)\);", ns.group(2), re.S):
            names = []
            for p in re.finditer(r'param\("(\w+)"|var_keyword\(\)|var_positional\(\)', decl.group(2)):
                names.append(p.group(1) or ("kwargs" if p.group(0).startswith("var_keyword") else "args"))
            out[f"{ns.group(1)}::{decl.group(1)}"] = names
    return out


DECLARED = declared_names()
REGISTRATION = re.compile(r"\.(?:override|abstract_hook|hook_default)\(")
CONTRACT = re.compile(r"\s*(?:vorn::datastore::)?hooks::(\w+::\w+),\s*&?([\w:]+)(<[^>]*>)?")


def call_arguments(source, start):
    """The text between the parenthesis opened just before `start` and its match (string literals skipped)."""
    depth, i, in_string = 1, start, False
    while depth:
        c = source[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        i += 1
    return source[start:i - 1]


def split_parameters(text):
    depth, part, parts = 0, "", []
    for c in text:
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(part)
            part = ""
        else:
            part += c
    if part.strip():
        parts.append(part)
    return parts


def body_parameter_names(source, body):
    """The parameter names of the function `body` defined in `source` (None for an unnamed one)."""
    name = body.split("::")[-1]
    match = re.search(r"(?:^|\n)\s*(?:static\s+)?(?:inline\s+)?[\w:<>]+\s+" + re.escape(name) + r"\(([^)]*)\)\s*\{",
                      source)
    if match is None:
        return None
    names = []
    for part in split_parameters(match.group(1)):
        named = re.search(r"[\s&*]([A-Za-z_]\w*)\s*$", part.split("=")[0].strip())
        names.append(named.group(1) if named else None)
    return names


def expected_names(contract, differences):
    names = list(DECLARED[contract])
    for m in re.finditer(r'differ::remove\("(\w+)"\)', differences):
        names.remove(m.group(1))
    for m in re.finditer(r'differ::insert\(pyrt::param\("(\w+)"[^)]*\)(?:,\s*"(\w+)")?\)', differences):
        at = names.index(m.group(2)) if m.group(2) else (len(names) - 1 if names and names[-1] == "kwargs" else len(names))
        names.insert(at, m.group(1))
    return ["self", *names]


def registrations(source):
    """(contract, body, template arguments, the rest of the call) of each registration through a declaration."""
    for m in REGISTRATION.finditer(source):
        arguments = call_arguments(source, m.end())
        head = CONTRACT.match(arguments)
        if head:
            yield head.group(1), head.group(2), head.group(3), arguments[head.end():]


def mismatches(source):
    """(body, expected, actual) for each registration whose body names its parameters otherwise."""
    out = []
    for contract, body, template, differences in registrations(source):
        if template:  # a generic body with unnamed parameters
            continue
        actual = body_parameter_names(source, body)
        if actual is None:
            continue
        expected = expected_names(contract, differences)
        variadic = {"args", "kwargs"} & set(DECLARED[contract])
        if len(actual) != len(expected) or any(
                a is not None and e not in variadic and a.rstrip("_") != e.rstrip("_")
                for a, e in zip(actual, expected)):
            out.append((body, expected, actual))
    return out


def registering_sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp") and REGISTRATION.search(p.read_text()))


def test_registrations_are_found_in_the_sources():
    found = [r for p in registering_sources() for r in registrations(p.read_text())]
    # every declaration is registered (by its base at least), and only declarations are
    assert {contract for contract, *_ in found} == set(DECLARED)
    # nearly every named body is found beside its registration (the rest live in another file)
    located = [body_parameter_names(p.read_text(), body) is not None
               for p in registering_sources() for _, body, template, _ in registrations(p.read_text()) if not template]
    assert sum(located) >= 0.9 * len(located)


@pytest.mark.parametrize("path", registering_sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_body_parameter_names_follow_the_declaration(path):
    assert mismatches(path.read_text()) == []


SWAPPED = '''
pyrt::Task retrieve_fuzzy(py::object self, py::object max_distance, py::object query, py::object filters,
                          py::object options, py::kwargs kwargs) {
  co_return py::none();
}
  cls.override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy,
               "Doc.")
      .override(hooks::data_store::clear, &clear, "Doc.");
pyrt::Task clear(py::object self, py::kwargs kwargs) { co_return py::none(); }
pyrt::Task delete_(py::object self, py::object options, py::object filters, py::object batch_size, py::kwargs) {
  co_return py::none();
}
  cls.override(hooks::data_store::delete_, &delete_, "Doc.",
               {pyrt::differ::insert(pyrt::param("batch_size", "int | None", nullptr))})
      .method("x", &x);
'''


@pytest.mark.parametrize("body, expected", [
    ("retrieve_fuzzy", ["self", "query", "max_distance", "filters", "options", "kwargs"]),
    ("delete_", ["self", "filters", "options", "batch_size", "kwargs"]),
])
def test_a_swapped_parameter_name_is_reported(body, expected):
    reported = {b: (e, a) for b, e, a in mismatches(SWAPPED)}
    assert set(reported) == {"retrieve_fuzzy", "delete_"}
    assert reported[body][0] == expected


# --- one declaration, its default changed -----------------------------------------------------------

FAMILY = '''
import inspect, json, sys
from _vorn_native import _selftest
out = {}
for default in map(int, sys.argv[1:]):
    base, plain, strict = _selftest.hook_family(f"Family{default}", default)
    out[default] = {
        "signatures": [str(inspect.signature(cls.scale)) for cls in (base, plain, strict)],
        "calls": [base().scale(3), plain().scale(3)],
        "hooks": [cls.scale.__hook__ for cls in (base, plain, strict)],
        "strict": list(strict.scale.__hook_differences__),
    }
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def families():
    """Two builds of one base and two overrides from a declaration whose default differs (2, then 5).
    Run apart: the contract registry of this process keeps the package's contracts only."""
    done = subprocess.run([sys.executable, "-c", FAMILY, "2", "5"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ), check=True)
    return {int(k): v for k, v in json.loads(done.stdout).items()}


@pytest.mark.parametrize("default", [2, 5])
def test_a_declared_default_reaches_the_base_and_every_override(families, default):
    family = families[default]
    base, plain, strict = family["signatures"]
    assert base == plain == f"(self, value: 'int', factor: 'int' = {default}) -> 'int'"
    # the override that states the factor required keeps only that difference
    assert strict == "(self, value: 'int', factor: 'int') -> 'int'" and family["strict"] == ["factor: required"]
    # the default is the one the bodies receive
    assert family["calls"] == [3 * default, 6 * default]
    assert family["hooks"] == [f"Family{default}Base.scale"] * 3
