// vorn_datastore.data_store.chroma._chroma_import: the one way the Chroma
// client library is loaded. Where the library cannot load because of a
// runtime error (the built-in sqlite3 module is older than it needs), the
// separately built SQLite module takes the place of the standard one and the
// library is loaded again.
#include <pybind11/pybind11.h>

#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/data_store/chroma/_chroma_import.hpp"

namespace py = pybind11;

namespace {

pyrt::Lazy importlib_import_module{"importlib", "import_module"};
pyrt::Lazy sys_modules{"sys", "modules"};

}  // namespace

namespace vorn::datastore::chroma {

py::object safe_import_chromadb() {
  try {
    vorn::core_lib::check_optional_packages(py::str("chromadb"), py::str("chroma"));
    return importlib_import_module()("chromadb");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  py::list packages;
  packages.append("chromadb");
  packages.append("pysqlite3-binary");
  vorn::core_lib::check_optional_packages(packages, py::str("chroma-pysqlite3"));
  py::object sqlite = importlib_import_module()("pysqlite3");
  py::handle modules = sys_modules();
  if (PyDict_DelItemString(modules.ptr(), "pysqlite3") < 0) PyErr_Clear();
  if (PyDict_SetItemString(modules.ptr(), "sqlite3", sqlite.ptr()) < 0) throw py::error_already_set();
  return importlib_import_module()("chromadb");
}

}  // namespace vorn::datastore::chroma

PYRT_MODULE("vorn_datastore.data_store.chroma._chroma_import", "Loading of the Chroma client library.") {
  pyrt::def(m, "safe_import_chromadb", &vorn::datastore::chroma::safe_import_chromadb, pyrt::result_type{"Any"},
            "The Chroma client library (``chromadb``), after the optional-package check. When\n"
            "loading it raises RuntimeError, ``pysqlite3`` replaces ``sqlite3`` in ``sys.modules``\n"
            "and the library is loaded again (extra \"chroma-pysqlite3\").");
  pyrt::set_exports(m, {"safe_import_chromadb"});
}
