// vorn_datastore.data_store.postgresql.utils: the pgvector text of a vector
// (written natively, core/sql/pg_vector.hpp) and the check of identifiers
// that go into schema statements.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/sql/pg_vector.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"

#include "vorn_datastore/data_store/postgresql/utils.hpp"

namespace py = pybind11;

namespace vorn::datastore::postgresql {

namespace {
py::handle identifier_pattern;  // VALID_SQL_IDENTIFIER, made once
}  // namespace

std::string vector_to_pg_text(py::object vector) {
  py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(vector.ptr(), "vector must be a sequence of numbers"));
  if (!items) throw py::error_already_set();
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr())));
  // the size is read on every step: float() of an element may change a list
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    // a strong reference: float() of an element may run Python code
    py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
    double v;
    if (PyFloat_CheckExact(item.ptr())) {
      v = PyFloat_AS_DOUBLE(item.ptr());
    } else {
      // float(element): numbers, and text holding a number
      PyObject* f = PyNumber_Float(item.ptr());
      if (!f) throw py::error_already_set();
      v = PyFloat_AS_DOUBLE(f);
      Py_DECREF(f);
    }
    values.push_back(v);
  }
  return vorn::core::sql::vector_text(values);
}

void validate_sql_identifier(py::object name, py::object kind) {
  if (!identifier_pattern) pyrt::import("vorn_datastore.data_store.postgresql.utils");
  const bool ok = PyUnicode_Check(name.ptr()) &&
                  !py::reinterpret_borrow<py::object>(identifier_pattern).attr("fullmatch")(name).is_none();
  if (!ok)
    throw py::value_error("Invalid " + pyrt::shown(kind) +
                          ": must be a non-empty alphanumeric identifier (letters, digits, underscores).");
}

}  // namespace vorn::datastore::postgresql

using namespace vorn::datastore::postgresql;

PYRT_MODULE("vorn_datastore.data_store.postgresql.utils", "Helpers of the pgvector capability.") {
  using pyrt::arg;
  py::module_ re = py::module_::import("re");
  py::object pattern = re.attr("compile")("^[a-zA-Z_][a-zA-Z0-9_]*$");
  identifier_pattern = pattern.inc_ref();
  pyrt::module_attr(m, "VALID_SQL_IDENTIFIER", pattern, "Pattern[str]");
  pyrt::def(m, "vector_to_pg_text", &vector_to_pg_text, arg("vector", "Vector | list[float]"), pyrt::result_type{"str"},
            "The pgvector text of a vector: \"[\" + the numbers, each written as Python writes a\n"
            "float, joined by \",\" + \"]\". Text elements are read as numbers.");
  pyrt::def(m, "validate_sql_identifier", &validate_sql_identifier, arg("name", "str"), arg("kind", "str"),
            pyrt::result_type{"None"},
            "Refuse (ValueError \"Invalid <kind>: ...\") a name that is not an ASCII letter or '_'\n"
            "followed by letters, digits and '_'.");
}
