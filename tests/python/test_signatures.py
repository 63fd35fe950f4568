"""Every public function and method of the packages has a real signature, and it
agrees with the module's stub.

For each registered module: its public callables (the export list, else the
names without a leading underscore), the callables its stub declares, and the
methods, class methods and static methods that its classes define themselves
(private and special ones where the stub declares them). Each must have an
`inspect.signature` whose parameters have the names, kinds (positional-only,
positional-or-keyword, *args, keyword-only, **kwargs) and defaults the stub
gives. Annotations are not compared. Stubs are read with `ast` from the `.pyi`
files next to the C++ sources; re-exports (`from x import y as y`) are followed.
"""

import ast
import functools
import importlib
import inspect
import pathlib
import typing
from dataclasses import dataclass

import pytest

import _vorn_native

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
MODULES = sorted(_vorn_native._module_names())
# Special methods that are class methods without the decorator.
IMPLICIT_CLASSMETHODS = {"__init_subclass__", "__class_getitem__"}


def stub_path(module_name):
    base = SRC.joinpath(*module_name.split("."))
    for path in (base.parent / f"{base.name}.pyi", base / "__init__.pyi"):
        if path.is_file():
            return path
    return None


@dataclass(frozen=True)
class Reexport:
    module: str
    name: str


def last_definitions(body):
    """Name -> node of the top-level statements of a module or class body: the
    implementation of an overloaded function (its last form when the stub
    gives only the forms), classes, and re-exports."""
    found, implemented = {}, set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if not any(decorator_name(d) == "overload" for d in node.decorator_list):
                found[node.name] = node
                implemented.add(node.name)
            elif node.name not in implemented:
                found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            found[node.name] = node
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            for alias in node.names:
                found[alias.asname or alias.name] = Reexport(node.module, alias.name)
    return found


def decorator_name(node):
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Name):
        return node.id
    return None


@functools.cache
def stub_definitions(module_name):
    path = stub_path(module_name)
    if path is None:
        return None
    return last_definitions(ast.parse(path.read_text(), filename=str(path)).body)


def stub_node(module_name, name):
    """The function or class node the stub of `module_name` gives for `name`,
    following re-exports; None when the stub does not declare it."""
    for _ in range(10):
        definitions = stub_definitions(module_name)
        node = definitions.get(name) if definitions else None
        if not isinstance(node, Reexport):
            return node
        module_name, name = node.module, node.name
    raise AssertionError(f"re-export cycle at {module_name}.{name}")


def stub_parameters(fn, drop_first):
    """(name, kind, has default) of each parameter of a stub function."""
    a = fn.args
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    first_default = len(positional) - len(a.defaults)
    params = [(p.arg, kind, i >= first_default) for i, (p, kind) in enumerate(positional)]
    if a.vararg:
        params.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, False))
    params += [(p.arg, inspect.Parameter.KEYWORD_ONLY, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, False))
    return params[1:] if drop_first else params


def runtime_parameters(obj):
    return [(p.name, p.kind, p.default is not p.empty) for p in inspect.signature(obj).parameters.values()]


def method_kind(raw, name):
    if isinstance(raw, classmethod) or name in IMPLICIT_CLASSMETHODS:
        return "classmethod"
    if isinstance(raw, staticmethod):
        return "staticmethod"
    return "method"


def stub_method_kind(fn):
    decorators = {decorator_name(d) for d in fn.decorator_list}
    if "classmethod" in decorators or fn.name in IMPLICIT_CLASSMETHODS:
        return "classmethod"
    if "staticmethod" in decorators:
        return "staticmethod"
    return "method"


def is_type_alias(obj):
    return typing.get_origin(obj) is not None


@dataclass(frozen=True)
class Case:
    module: str
    label: str  # "name" or "Class.method"
    obj: object
    stub: object  # ast function node, None when the stub does not declare it
    required: bool  # the stub must declare it
    kind: str = "function"  # function, method, classmethod, staticmethod

    def __str__(self):
        return f"{self.module}.{self.label}"


def class_cases(module_name, cls, stub_class):
    stub_methods = last_definitions(stub_class.body) if isinstance(stub_class, ast.ClassDef) else {}
    for name, raw in vars(cls).items():
        if isinstance(raw, type) or not (callable(raw) or isinstance(raw, (classmethod, staticmethod))):
            continue
        public = not name.startswith("_")
        if not public and name not in stub_methods:
            continue  # private and special methods are compared where the stub declares them
        yield Case(module_name, f"{cls.__name__}.{name}", getattr(cls, name), stub_methods.get(name), public,
                   method_kind(raw, name))


def collect_cases():
    cases = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        names = list(getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")])
        declared = stub_definitions(module_name) or {}
        names += [n for n, node in declared.items() if n not in names and hasattr(module, n)
                  and isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))]
        lazy = vars(module).get("_LAZY_IMPORTS") or {}  # loaded on access from a module of their own: checked there
        for name in names:
            if name in lazy:
                continue
            obj = getattr(module, name)
            owners = (vars(type(obj)).get("__module__"), None if isinstance(obj, type) else getattr(obj, "__module__", None))
            if any(isinstance(o, str) and o.split(".")[0] == "celery" for o in owners):
                continue  # Celery's own objects (the eviction job's task, shared_task): their signatures are Celery's
            if isinstance(obj, type):
                if obj.__module__ == module_name:
                    cases += class_cases(module_name, obj, stub_node(module_name, name))
            elif callable(obj) and not is_type_alias(obj):
                cases.append(Case(module_name, name, obj, stub_node(module_name, name), True))
    return cases


CASES = collect_cases()


def test_cases_cover_functions_methods_and_reexports():
    labels = {str(c) for c in CASES}
    for expected in [
        "vorn_datastore.core.and_",  # a re-export, *filters
        "vorn_datastore.core.filters.filter._filter_none",  # private, declared in the stub
        "vorn_datastore.utils.ttl.convert_ttl_to_seconds",
        "vorn_core.exceptions.BaseError.__init_subclass__",  # special, declared in the stub
        "vorn_datastore.core.filters.schema.QueryFilter.from_dicts",  # class method of a record
        "vorn_inference.em_invoker.em_invoker.BaseEMInvoker.invoke",  # abstract
        "vorn_datastore.encryptor.aes_gcm_encryptor.AESGCM.encrypt",  # a native class the stub declares, unexported
        "vorn_datastore.encryptor.aes_gcm_encryptor.AESGCM.__init__",
    ]:
        assert expected in labels


@pytest.mark.parametrize("case", CASES, ids=str)
def test_signature_agrees_with_stub(case):
    try:
        actual = runtime_parameters(case.obj)
    except (TypeError, ValueError) as e:
        pytest.fail(f"{case} has no signature: {e}")
    if case.stub is None:
        assert not case.required, f"the stub of {case.module} ({stub_path(case.module)}) does not declare {case.label}"
        return
    assert isinstance(case.stub, (ast.FunctionDef, ast.AsyncFunctionDef)), f"the stub declares {case} as no function"
    drop_first = False
    if case.kind != "function":
        assert stub_method_kind(case.stub) == case.kind, f"{case} is a {case.kind}"
        drop_first = case.kind == "classmethod"  # read from the class: bound
    expected = stub_parameters(case.stub, drop_first)
    assert actual == expected, f"{case}: runtime {inspect.signature(case.obj)}, stub {ast.unparse(case.stub.args)}"


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_declares_only_what_exists(module_name):
    module = importlib.import_module(module_name)
    definitions = stub_definitions(module_name)
    if definitions is None:
        public = [
            n
            for n in getattr(module, "__all__", None) or dir(module)
            if not n.startswith("_") and not inspect.ismodule(getattr(module, n))
        ]
        assert not public, f"{module_name} exports {public} but has no stub"
        return
    for name, node in definitions.items():
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            assert callable(getattr(module, name, None)), f"the stub of {module_name} declares {name}, which is missing"
        elif isinstance(node, ast.ClassDef):
            cls = getattr(module, name, None)
            assert isinstance(cls, type), f"the stub of {module_name} declares class {name}, which is missing"
            for method, fn in last_definitions(node.body).items():
                if isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    assert hasattr(cls, method), f"the stub declares {module_name}.{name}.{method}, which is missing"


# --- record validators and serializers -------------------------------------------------
# A validator built in C++ must read as one written in the class body:
# `@field_validator("x") @classmethod def v(cls, value: <field type>) -> <field type>`.
# pydantic calls it by these parameters, and stubs and help() show them.
VALIDATOR_PARAMETERS = {  # (decorator kind, mode) -> names of the parameters
    ("field_validators", "after"): ["cls", "value"],
    ("field_validators", "before"): ["cls", "value"],
    ("field_validators", "plain"): ["cls", "value"],
    ("field_validators", "wrap"): ["cls", "value", "handler"],
    ("model_validators", "after"): ["self"],
    ("model_validators", "before"): ["cls", "data"],
    ("field_serializers", "plain"): ["self", "value"],
}


def record_decorators():
    import pydantic

    found = []
    for module_name in MODULES:
        for obj in vars(importlib.import_module(module_name)).values():
            if not (isinstance(obj, type) and issubclass(obj, pydantic.BaseModel) and obj.__module__ == module_name):
                continue
            decorators = obj.__pydantic_decorators__
            for kind in ("field_validators", "model_validators", "field_serializers"):
                for name, decorator in getattr(decorators, kind).items():
                    fn = getattr(decorator.func, "__func__", decorator.func)
                    if not getattr(fn, "__module__", "").startswith(("vorn_", "vorn.")):
                        continue  # inherited from an outside library's record base
                    found.append(pytest.param(obj, kind, name, decorator, id=f"{module_name}.{obj.__name__}.{name}"))
    return found


RECORD_DECORATORS = record_decorators()


def test_record_decorators_are_collected():
    ids = {p.id for p in RECORD_DECORATORS}
    for expected in [
        "vorn_datastore.core.capabilities.hybrid_capability.SearchConfig.validate_top_k",  # field, after
        "vorn_datastore.core.filters.schema.FilterClause._check_value_kind",  # field, wrap
        "vorn_datastore.core.filters.schema.QueryOptions.normalize_order",  # model, after
        "vorn_datastore.core.filters.schema.QueryFeatureSupport._serialize_query_options",  # serializer
    ]:
        assert expected in ids


@pytest.mark.parametrize(("cls", "kind", "name", "decorator"), RECORD_DECORATORS)
def test_record_validator_reads_as_one_written_in_the_class(cls, kind, name, decorator):
    fn = getattr(decorator.func, "__func__", decorator.func)  # pydantic keeps the class method bound
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"{cls.__qualname__}.{name}", cls.__module__)
    assert not hasattr(fn, "__wrapped__"), f"{fn.__qualname__} leads to another signature"
    sig = inspect.signature(fn)
    names = list(sig.parameters)
    assert names == VALIDATOR_PARAMETERS[(kind, decorator.info.mode)], f"{fn.__qualname__}{sig}"
    annotated = [p for p in sig.parameters.values() if p.name not in ("cls", "self")]
    assert all(p.annotation is not p.empty for p in annotated), f"{fn.__qualname__}{sig}: an untyped parameter"
    assert sig.return_annotation is not sig.empty, f"{fn.__qualname__}{sig}: no result type"
    fields = getattr(decorator.info, "fields", ())
    if kind == "field_validators" and decorator.info.mode == "after" and len(fields) == 1:
        # the value an after-validator sees has been validated: it has its field's type
        field_type = vars(cls).get("__annotations__", {}).get(fields[0], cls.model_fields[fields[0]].annotation)
        assert sig.parameters["value"].annotation == field_type == sig.return_annotation
