// vorn_datastore.data_store.sql.schema: the declarative base of the SQL back
// end and the model of its chunk table.
#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"

namespace py = pybind11;

PYRT_MODULE("vorn_datastore.data_store.sql.schema", "The chunk table of the SQL back end.") {
  py::module_ sa = py::module_::import("sqlalchemy");
  py::module_ orm = py::module_::import("sqlalchemy.orm");
  py::object Base = orm.attr("declarative_base")();
  Base.attr("__module__") = m.attr("__name__");
  Base.attr("__qualname__") = "Base";
  m.attr("Base") = Base;

  py::object Column = sa.attr("Column");
  py::object String = sa.attr("String");
  // MySQL and MariaDB need a length for a variable-length key column.
  py::object id_type = String().attr("with_variant")(String(255), "mysql", "mariadb");
  pyrt::ClassBuilder model(m, "ChunkModel",
                           "One chunk as a row of the table \"chunks\": ``id`` (text, primary key),\n"
                           "``content`` (text) and the JSON column \"metadata\", reached through the\n"
                           "attribute ``metadata_column`` (the declarative base reserves ``metadata``).");
  model.base(Base)
      .attr("__tablename__", py::str("chunks"))
      .attr("id", Column(id_type, py::arg("primary_key") = true))
      .attr("content", Column(sa.attr("Text")))
      .attr("metadata_column", Column("metadata", sa.attr("JSON")));
  model.finish();
  pyrt::set_exports(m, {"Base", "ChunkModel"});
}
