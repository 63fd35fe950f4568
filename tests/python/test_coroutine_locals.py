"""Every Python reference native code keeps across a suspension or inside a
closure is one the garbage collector sees: scripts/check_coroutine_locals.py
(clang's parser over the build's compile_commands.json) finds none hidden in
src/, and it flags the shapes that hide one."""

import importlib.util
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).parents[2]
BUILD = ROOT / "build" / "dev"

if not (BUILD / "compile_commands.json").is_file():
    pytest.fail(f"{BUILD}/compile_commands.json is missing: configure the build first", pytrace=False)

_spec = importlib.util.spec_from_file_location("check_coroutine_locals", ROOT / "scripts" / "check_coroutine_locals.py")
checker_module = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = checker_module
_spec.loader.exec_module(checker_module)


@pytest.fixture(scope="module")
def checker():
    return checker_module.Checker(ROOT, BUILD)


def test_no_native_code_keeps_a_hidden_python_reference(checker):
    findings = checker.run()
    assert not findings, "\n".join(map(str, findings))


def test_every_allowed_exception_has_a_reason_and_still_exists(checker):
    for (path, function, name), reason in checker_module.ALLOWED.items():
        assert reason.strip(), (path, function, name)
        text = (ROOT / path).read_text()
        assert re.search(r"\b%s\s*\(" % re.escape(function), text), (path, function)
        assert re.search(r"\b%s\b" % re.escape(name), text), (path, name)


PRELUDE = """
#include <functional>
#include <map>
#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
namespace py = pybind11;
pyrt::Task f(py::object a, py::object b);
py::object helper(py::object x);
int helper(int x);
typedef py::object Obj;
template <typename T> using Table = std::map<std::string, T>;
struct Pair { py::object first; py::object second; };
#define KEEP(name, value) py::object name = value
"""

# name -> (body lines of `pyrt::Task NAME(py::object self, py::object key, std::vector<py::object> items)`,
#          what must be flagged: local names, "await" for a temporary, captured names)
CASES = {
    # the shapes a text heuristic missed
    "typedef alias of py::object": (
        ["Obj kept = self;", "co_await pyrt::await_(key);", "co_return kept;"], {"kept"}),
    "auto local from an overloaded helper": (
        ["auto got = helper(self);", "auto n = helper(1);", "co_await pyrt::await_(key);", "co_return got;"],
        {"got"}),
    "lambda capturing self kept across an await": (
        ["auto later = [self]() { return self; };", "co_await pyrt::await_(key);", "co_return later();"],
        {"later", "self"}),
    "local made by a macro": (
        ["KEEP(made, self.attr(\"x\"));", "co_await pyrt::await_(key);", "co_return made;"], {"made"}),
    "template alias of a map of objects": (
        ["Table<py::object> cache;", "cache[\"k\"] = self;", "co_await pyrt::await_(key);",
         "co_return cache[\"k\"];"], {"cache"}),
    "std::function made from a capturing lambda": (
        ["std::function<py::object()> read = [key]() { return key; };", "co_return read();"], {"key"}),
    "temporary of the awaited expression": (
        ["co_await pyrt::await_(self.attr(\"close\")());", "co_return py::none();"], {"await"}),
    # locals that still hold a reference while suspended
    "object used after the await": (
        ['py::object client = self.attr("client");', "co_await pyrt::await_(std::move(key));",
         'co_return client;'], {"client"}),
    "list and dict": (
        ["py::list out;", "py::dict kw;", "co_await pyrt::await_(key);", "out.append(kw);", "co_return out;"],
        {"out", "kw"}),
    "using alias in the body": (
        ["using O = py::object;", "O kept = self;", "co_await pyrt::await_(key);", "co_return kept;"], {"kept"}),
    "optional and vector": (
        ["std::optional<py::object> maybe = self;", "std::vector<py::str> names{py::str(\"a\")};",
         "co_await pyrt::await_(key);", "co_return py::make_tuple(*maybe, names.size());"], {"maybe", "names"}),
    "struct of objects and a structured binding": (
        ["Pair pair{self, key};", "auto [one, two] = Pair{key, self};", "co_await pyrt::await_(key);",
         "co_return pair.first;"], {"pair", "[one, two]"}),
    "auto from an attribute call": (
        ['auto got = self.attr("get")(key);', "co_await pyrt::await_(key);", "co_return got;"], {"got"}),
    "auto from py::cast": (
        ["auto boxed = py::cast(3);", "co_await pyrt::await_(key);", "co_return boxed;"], {"boxed"}),
    "auto from an await": (
        ["auto first = co_await pyrt::await_(key);", "co_await pyrt::await_(self);", "co_return first;"], {"first"}),
    "outcome kept across a second await": (
        ["pyrt::Outcome got = co_await pyrt::try_await(key);", "co_await pyrt::await_(self);",
         "co_return got.value;"], {"got"}),
    "unused after the await, still in scope": (
        ["py::object base = self.attr(\"base\");", "py::object call = base.attr(\"f\")();",
         "co_await pyrt::await_(std::move(call));", "co_return py::none();"], {"base"}),
    "copied into the awaitable": (
        ["py::object a = co_await pyrt::await_(key);", "co_return co_await pyrt::await_(a);"], {"a"}),
    "used on the next turn of a loop": (
        ["py::object last = py::none();", "for (int i = 0; i < 3; ++i) {", "  if (i) last.attr(\"x\");",
         "  co_await pyrt::await_(key);", "}", "co_return py::none();"], {"last"}),
    "made empty, written on a later turn": (
        ["py::object last;", "for (int i = 0; i < 3; ++i) {", "  co_await pyrt::await_(key);", "  last = self;", "}",
         "co_return py::none();"], {"last"}),
    "range-for variable": (
        ["for (py::object item : items) {", "  co_await pyrt::await_(self);", "  item.attr(\"x\");", "}",
         "co_return py::none();"], {"item"}),
    "a guard that acts when its scope ends": (
        ["struct Guard { py::list log; ~Guard() { log.append(1); } };", "Guard g{py::list()};",
         "co_await pyrt::await_(key);", "co_return py::none();"], {"g"}),
    "a reference bound to a temporary": (
        ['const py::object& r = self.attr("x");', "co_await pyrt::await_(key);", "co_return r;"], {"r"}),
    # temporaries of the awaiting full expression
    "item accessor awaited in place": (['co_return co_await pyrt::await_(self["k"]);'], {"await"}),
    "accessor passed to a Task": (['co_return co_await f(self.attr("client"), key);'], {"await"}),
    "object made for a borrowing callee": (
        ["co_await pyrt::await_(pyrt::call_method(self, pyrt::name<\"get\">(), py::str(\"k\")));",
         "co_return py::none();"], {"await"}),
    "object made for a thread call": (
        ["co_return co_await pyrt::to_thread(self, py::tuple(key));"], {"await"}),
    "keyword argument made for the awaited call": (
        ['co_return co_await pyrt::await_(self(py::arg("k") = key));'], {"await"}),
    "accessor made before the await in the same expression": (
        ['co_return self.attr("f")(co_await pyrt::await_(key));'], {"await"}),
    # lambdas
    "lambda capturing an object in a plain function's body": (
        ["py::cpp_function fn([key]() { return key; });", "co_return fn;"], {"key"}),
    "std::function over a functor holding an object": (
        ["struct Reader { py::object target; py::object operator()() const { return target; } };",
         "std::function<py::object()> read = Reader{self};", "co_return read();"], {"function"}),
    "lambda capturing all by value": (
        ["auto fn = [=]() { return key; };", "co_return fn();"], {"key"}),
    # sound shapes
    "held locals": (
        ['pyrt::Held<> client = self.attr("client");', "pyrt::Held<py::list> out;",
         "pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(key);", "co_await pyrt::await_(self);",
         "out.append(client);", "co_return got.value;"], set()),
    "moved into the awaitable": (
        ['py::object call = self.attr("get")(key);', "co_await pyrt::await_(std::move(call));",
         "co_return py::none();"], set()),
    "moved out before the await": (
        ['py::object call = self.attr("get")(key);', "py::object pending = std::move(call);",
         "co_await pyrt::await_(std::move(pending));", "co_return py::none();"], set()),
    "reassigned after the await": (
        ['py::object call = self.attr("a")();', "co_await pyrt::await_(std::move(call));",
         'call = self.attr("b")();', "co_await pyrt::await_(std::move(call));", "co_return py::none();"], set()),
    "released before the await": (
        ['py::object owned = self.attr("a")();', "PyObject* raw = owned.release().ptr();",
         "co_await pyrt::await_(key);", "co_return py::reinterpret_steal<py::object>(raw);"], set()),
    "scoped before the await": (
        ["{", '  py::object known = self.attr("k");', "  if (!known.is_none()) co_return known;", "}",
         "co_await pyrt::await_(key);", "co_return py::none();"], set()),
    "declared by the await": (
        ["py::object r = co_await pyrt::await_(std::move(key));", "co_return r;"], set()),
    "moved in by the awaiting statement": (
        ["py::object a = co_await pyrt::await_(key);", "py::object b = co_await pyrt::await_(std::move(a));",
         "co_return b;"], set()),
    "an error kept only after the await": (
        ["std::optional<py::error_already_set> failed;", "try {", "  co_await pyrt::await_(key);",
         "} catch (py::error_already_set& e) {", "  failed.emplace(std::move(e));", "}",
         "if (failed) throw std::move(*failed);", "co_return py::none();"], set()),
    "handles, references to names and native values": (
        ["py::handle h = self;", "const py::object& alias = key;", "std::string text = \"x\";",
         "auto n = text.size();", "co_await pyrt::await_(key);", "co_return py::make_tuple(h, alias, text, n);"],
        set()),
    "a static made once": (
        ["static py::object cached = py::none();", "co_await pyrt::await_(key);", "co_return cached;"], set()),
    "a prvalue moved into await_": (
        ['co_return co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"get">(), key));'], set()),
    "a Python object made for a Task parameter": (['co_return co_await f(self, py::str("k"));'], set()),
    "accessor assigned after the await": (['self.attr("x") = co_await pyrt::await_(key);', "co_return py::none();"],
                                          set()),
    "accessor in the condition of an if": (
        ['if (!self.attr("ready").is_none()) co_return co_await f(self, key);', "co_return py::none();"], set()),
    "either of two awaits": (
        ["py::object got = self.is_none() ? co_await pyrt::await_(key) : co_await f(self, key);",
         "co_return got;"], set()),
    "a lambda's locals are its own, captures by reference are borrowed": (
        ["auto fn = [](py::object x) { py::object y = x; return y; };", "auto g = [&key]() { return key; };",
         "co_await pyrt::await_(key);", "co_return fn(g());"], set()),
}


def _function(name: str) -> str:
    return re.sub(r"\W+", "_", name).strip("_")


def _unit() -> str:
    parts = [PRELUDE]
    for name, (lines, _) in CASES.items():
        parts.append("pyrt::Task %s(py::object self, py::object key, std::vector<py::object> items) {\n%s\n}\n"
                     % (_function(name), "\n".join("  " + line for line in lines)))
    # not a coroutine: its locals are plain
    parts.append('py::object plain(py::object self) { py::object x = self.attr("a"); x.attr("b")(); return x; }\n')
    # a module's body runs once: its own lambdas may capture what it made; a lambda made per call may not
    parts.append('PYRT_MODULE("snippet.module", "") {\n'
                 '  py::object made_once = py::dict();\n'
                 '  m.def("get", [made_once]() { return made_once; });\n'
                 '  m.def("adapt", [](py::object per_call) {\n'
                 '    return py::cpp_function([per_call]() { return per_call; });\n'
                 '  });\n'
                 '  auto define = [&](const char* name) { m.def(name, [made_once]() { return made_once; }); };\n'
                 '  define("first");\n'
                 "}\n")
    return "".join(parts)


@pytest.fixture(scope="module")
def flagged(checker):
    found: dict[str, set[str]] = {}
    for f in checker.check_text(_unit()):
        found.setdefault(f.function, set()).add(f.name)
    return found


@pytest.mark.parametrize("case", list(CASES))
def test_checker_flags_hidden_references_and_only_those(flagged, case):
    assert flagged.get(_function(case), set()) == CASES[case][1]


def test_plain_functions_and_module_bodies(flagged):
    assert "plain" not in flagged
    module_body = {name for fn, names in flagged.items() if fn.startswith("pyrt_module_body_") for name in names}
    assert module_body == {"per_call"}
