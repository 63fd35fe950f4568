"""Every Python reference a native coroutine keeps across a suspension is one
the garbage collector sees: scripts/check_coroutine_locals.py finds none
hidden in src/, and it flags the shapes that hide one."""

import importlib.util
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).parents[2]
_spec = importlib.util.spec_from_file_location("check_coroutine_locals", ROOT / "scripts" / "check_coroutine_locals.py")
checker_module = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = checker_module
_spec.loader.exec_module(checker_module)


@pytest.fixture(scope="module")
def checker():
    return checker_module.Checker(ROOT)


def test_no_coroutine_keeps_a_hidden_python_reference(checker):
    findings = checker.run()
    assert not findings, "\n".join(map(str, findings))


def test_every_allowed_exception_has_a_reason_and_still_exists(checker):
    for (path, function, name), reason in checker_module.ALLOWED.items():
        assert reason.strip(), (path, function, name)
        assert (ROOT / path).is_file(), path


def _body(lines):
    return "pyrt::Task f(py::object self, py::object key) {\n" + "\n".join(lines) + "\n}\n"


# name -> (body lines, what must be flagged: variable names and "await")
CASES = {
    # locals that still hold a reference while suspended
    "object used after the await": (
        ['py::object client = self.attr("client");',
         "co_await pyrt::await_(std::move(key));",
         'co_return client.attr("x");'], {"client"}),
    "list and dict": (
        ["py::list out;", "py::dict kw;", "co_await pyrt::await_(key);", "out.append(kw);", "co_return out;"],
        {"out", "kw"}),
    "file alias of py::object": (
        ["using O = py::object;", "O kept = self;", "co_await pyrt::await_(key);", "co_return kept;"], {"kept"}),
    "optional and vector": (
        ["std::optional<py::object> maybe;", "std::vector<py::str> names;", "co_await pyrt::await_(key);",
         "co_return py::make_tuple(*maybe, names.size());"], {"maybe", "names"}),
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
    "range-for variable": (
        ["for (py::object item : py::list(key)) {", "  co_await pyrt::await_(self);", "  item.attr(\"x\");", "}",
         "co_return py::none();"], {"item"}),
    "a guard that acts when its scope ends": (
        ["struct Guard { py::list log; ~Guard() { log.append(1); } };", "Guard g{py::list()};",
         "co_await pyrt::await_(key);", "co_return py::none();"], {"g"}),
    # temporaries of the awaiting full expression
    "attribute call awaited in place": (['co_await pyrt::await_(self.attr("close")());', "co_return py::none();"],
                                        {"await"}),
    "item accessor awaited in place": (['co_return co_await pyrt::await_(self["k"]);'], {"await"}),
    "accessor passed to a Task": (['co_return co_await f(self.attr("client"), key);'], {"await"}),
    "object made for a borrowing callee": (
        ["co_await pyrt::await_(pyrt::call_method(self, pyrt::name<\"get\">(), py::str(\"k\")));",
         "co_return py::none();"], {"await"}),
    "object made for a thread call": (
        ["co_return co_await pyrt::to_thread(self, py::tuple(key));"], {"await"}),
    "accessor made before the await in the same expression": (
        ['co_return self.attr("f")(co_await pyrt::await_(key));'], {"await"}),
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
    "scoped before the await": (
        ["{", '  py::object known = self.attr("k");', "  if (!known.is_none()) co_return known;", "}",
         "co_await pyrt::await_(key);", "co_return py::none();"], set()),
    "declared by the await": (
        ["py::object r = co_await pyrt::await_(std::move(key));", "co_return r;"], set()),
    "moved in by the awaiting statement": (
        ["py::object a = co_await pyrt::await_(key);", "py::object b = co_await pyrt::await_(std::move(a));",
         "co_return b;"], set()),
    "handles and native values": (
        ["py::handle h = self;", "std::string text = \"x\";", "auto n = text.size();", "co_await pyrt::await_(key);",
         "co_return py::make_tuple(h, text, n);"], set()),
    "a prvalue moved into await_": (
        ['co_return co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"get">(), key));'], set()),
    "a Python object made for a Task parameter": (['co_return co_await f(self, py::str("k"));'], set()),
    "accessor assigned after the await": (['self.attr("x") = co_await pyrt::await_(key);', "co_return py::none();"],
                                          set()),
    "accessor in the condition of an if": (
        ['if (!self.attr("ready").is_none()) co_return co_await f(self, key);', "co_return py::none();"], set()),
    "a lambda's locals are its own": (
        ["auto fn = [](py::object x) { py::object y = x; return y; };", "co_await pyrt::await_(key);",
         "co_return fn(self);"], set()),
    "a function without awaits": (None, set()),
}


@pytest.mark.parametrize("case", list(CASES))
def test_checker_flags_hidden_references_and_only_those(checker, case):
    lines, expected = CASES[case]
    if lines is None:
        text = 'py::object g(py::object self) { py::object x = self.attr("a"); x.attr("b")(); return x; }\n'
    else:
        text = _body(lines)
    flagged = {f.name for f in checker.check_text(text)}
    assert flagged == expected, "\n".join(map(str, checker.check_text(text)))
