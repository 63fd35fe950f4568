// vorn_datastore.data_store.sql.schema: the declarative base of the SQL back
// end and the model of its chunk table. Both are made on first access (the
// module's __getattr__), so that importing the module loads no SQLAlchemy.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/schema.hpp"

namespace py = pybind11;

namespace {

py::handle schema_module;  // this module, kept for the process
pyrt::ClassRef chunk_model_class;  // ChunkModel once made

void build(py::module_ m) {
  py::module_ sa = py::module_::import("sqlalchemy");
  py::module_ orm = py::module_::import("sqlalchemy.orm");
  py::object Base = orm.attr("declarative_base")();
  Base.attr("__module__") = m.attr("__name__");
  Base.attr("__qualname__") = "Base";
  Base.attr("__doc__") = "The declarative base of the SQL back end; its metadata holds the chunk table.";

  py::object Column = sa.attr("Column");
  py::object String = sa.attr("String");
  // MySQL and MariaDB need a length for a variable-length key column.
  py::object id_type = String().attr("with_variant")(String(255), "mysql", "mariadb");
  // PostgreSQL stores the metadata as jsonb: filters read it without parsing
  // every row's text (a table made with json is still read and written).
  py::object metadata_type = sa.attr("JSON")().attr("with_variant")(
      py::module_::import("sqlalchemy.dialects.postgresql").attr("JSONB")(), "postgresql");
  pyrt::ClassBuilder model(m, "ChunkModel",
                           "One chunk as a row of the table \"chunks\": ``id`` (text, primary key),\n"
                           "``content`` (text) and the JSON column \"metadata\" (jsonb on PostgreSQL), reached\n"
                           "through the attribute ``metadata_column`` (the declarative base reserves\n"
                           "``metadata``).");
  model.base(Base)
      .attr("__tablename__", py::str("chunks"))
      .attr("id", Column(id_type, py::arg("primary_key") = true))
      .attr("content", Column(sa.attr("Text")))
      .attr("metadata_column", Column("metadata", metadata_type));
  model.finish(chunk_model_class);  // binds ChunkModel in the module
  m.attr("Base") = Base;
}

void build_once(py::module_ m) {
  py::dict ns = m.attr("__dict__");
  if (!ns.contains("ChunkModel")) build(m);
}

py::object module_getattr(py::str name) {
  py::module_ m = py::reinterpret_borrow<py::module_>(schema_module);
  const std::string n(pyrt::utf8(name));
  if (n == "Base" || n == "ChunkModel") {
    build_once(m);
    return m.attr("__dict__")[name];
  }
  throw py::attribute_error("module 'vorn_datastore.data_store.sql.schema' has no attribute '" + n + "'");
}

}  // namespace

namespace vorn::datastore::sql {

py::handle chunk_model() {
  if (py::handle made = chunk_model_class.get()) return made;
  if (!schema_module) pyrt::import("vorn_datastore.data_store.sql.schema");
  build_once(py::reinterpret_borrow<py::module_>(schema_module));
  return chunk_model_class.get();
}

}  // namespace vorn::datastore::sql

PYRT_MODULE("vorn_datastore.data_store.sql.schema", "The chunk table of the SQL back end.") {
  schema_module = m.inc_ref();
  m.attr("__getattr__") = pyrt::native_function("__getattr__", &module_getattr, py::arg("name"));
  py::list all;
  all.append("Base");
  all.append("ChunkModel");
  m.attr("__all__") = all;  // made on first access, so not checked here
}
