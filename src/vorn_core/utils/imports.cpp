// vorn_core.utils.imports: the check for optional packages.
#include <string>
#include <vector>

#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "pyrt/exported.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy importlib_metadata_distribution{"importlib.metadata", "distribution"};
pyrt::Lazy importlib_metadata_PackageNotFoundError{"importlib.metadata", "PackageNotFoundError"};

// "pkg" or "pkg.sub": a name the import system can load. Anything else
// ("pysqlite3-binary") is a distribution name, checked among the installed
// distributions instead.
bool is_module_path(const std::string& name) {
  // Splitting an empty text would give one empty part; answering here skips the Python calls.
  if (name.empty()) return false;
  // Python's own isidentifier decides, so non-ASCII identifiers count too. "a.b" gives two valid
  // parts; "a..b" has an empty middle part and is refused.
  py::str text(name);
  for (auto part : text.attr("split")("."))
    if (!part.attr("isidentifier")().cast<bool>()) return false;
  return true;
}

void check_one(const std::string& name, const std::string& extras) {
  // The form of the name alone picks the route: a distribution name that is also a valid
  // identifier is imported, so it must match the import name.
  if (is_module_path(name)) {
    pyrt::import_optional(name.c_str(), extras.c_str());
    return;
  }
  try {
    importlib_metadata_distribution()(name);
  } catch (py::error_already_set& e) {
    // Only "not found" becomes the missing-package error; other lookup failures pass through
    // unchanged.
    if (!e.matches(importlib_metadata_PackageNotFoundError())) throw;
    py::object err = pyrt::missing_optional_error(name.c_str(), extras.c_str());
    // error_already_set takes over the pending Python error, so the error must be set before the
    // throw.
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
  }
}

// The extras name as the str parameter it was (bytes taken as they are), but a
// text with no UTF-8 form is a ValueError naming it, not a failed conversion.
std::string extras_of(py::handle extras) {
  if (PyBytes_Check(extras.ptr())) return std::string(PyBytes_AS_STRING(extras.ptr()), PyBytes_GET_SIZE(extras.ptr()));
  if (!PyUnicode_Check(extras.ptr()))
    throw py::type_error("check_optional_packages() argument 'extras' must be str, not " + pyrt::type_name(extras));
  return std::string(pyrt::utf8(extras, "The extras name"));
}

void check_packages(py::object packages, py::object extras_arg) {
  const std::string extras = extras_of(extras_arg);
  std::vector<std::string> names;
  // Tested first because a text is itself iterable: "redis" would otherwise be checked as five
  // one-letter names.
  if (py::isinstance<py::str>(packages)) {
    names.emplace_back(pyrt::utf8(packages, "A package name"));
  } else {
    for (auto item : packages) {
      if (!py::isinstance<py::str>(item))
        throw py::type_error("Package names must be texts, got " + pyrt::type_name(item) + ".");
      names.emplace_back(pyrt::utf8(item, "A package name"));
    }
  }
  // Runs after all names are converted, so a wrong item late in the list fails before anything is
  // imported. An empty list passes, and the first missing package ends the loop.
  for (const auto& name : names) check_one(name, extras);
}

}  // namespace

void vorn::core_lib::check_optional_packages(py::object packages, py::object extras) {
  // C++ callers get failures as Python errors through this wrapper; the Python binding below uses
  // check_packages directly, since pybind11 translates exceptions at that boundary.
  pyrt::python_errors<&check_packages>(std::move(packages), std::move(extras));
}

PYRT_MODULE("vorn_core.utils.imports", "Checks for optional packages.") {
  pyrt::def(m, "check_optional_packages", &check_packages, pyrt::arg("packages", "str | Iterable[str]"), pyrt::arg("extras", "str"),
            "Make sure optional packages are installed.\n\n"
            "``packages`` is one name or a list of names: an import name (\"redis\", \"llama_index\") is\n"
            "imported; a distribution name that is no import name (\"pysqlite3-binary\") is looked up\n"
            "among the installed distributions. The first missing one raises ImportError naming the\n"
            "package and the installation extra ``extras`` to add. Errors raised while importing an\n"
            "installed package (other than ImportError) propagate unchanged.", pyrt::result_type{"None"});
  pyrt::set_exports(m, {"check_optional_packages"});
}
