// vorn_datastore.sql_data_store.sql_data_store: the relational store contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/sql_data_store/sql_data_store.hpp"

namespace py = pybind11;

namespace {

// The base bodies: reached only by a subclass that calls them explicitly.
pyrt::Task base_query(py::object, py::object, py::object) {
  pyrt::raise_not_implemented();
  co_return py::none();
}
py::object base_create(py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_read(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_update(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_delete(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }

}  // namespace

PYRT_MODULE("vorn_datastore.sql_data_store.sql_data_store", "The relational data store contract.") {
  using pyrt::arg;
  py::object none = py::none();
  // The records the operations take, as the module's own names (the package
  // offers other records under the same names).
  py::module_ types = pyrt::import("vorn_datastore.sql_data_store.types");
  m.attr("QueryFilter") = types.attr("QueryFilter");
  m.attr("QueryOptions") = types.attr("QueryOptions");
  pyrt::ClassBuilder cls(m, "BaseSQLDataStore",
                         "A store of an application's relational tables.\n\n"
                         "Raw SQL is run by the coroutine ``query``; records are created, read,\n"
                         "updated and deleted by the synchronous operations, which block the\n"
                         "calling thread. Implementations may take further leading parameters\n"
                         "(the record class, the records to create).");
  cls.abc()
      .abstract_method_body("query", &base_query, arg("query", "str"), arg("params", "dict[str, Any] | None") = none,
                            py::doc("Run one raw SQL statement with ``params`` bound by name and return its rows."),
                            pyrt::result_type{"DataFrame"})
      .abstract_method_body("create", &base_create, py::doc("Store new data described by the arguments."),
                            pyrt::result_type{"None"})
      .abstract_method_body("read", &base_read, arg("filters", "QueryFilter | None") = none,
                            arg("options", "QueryOptions | None") = none,
                            py::doc("Return the rows that match ``filters``, shaped by ``options``."),
                            pyrt::result_type{"DataFrame"})
      .abstract_method_body("update", &base_update, arg("update_values", "dict[str, Any]"),
                            arg("filters", "QueryFilter | None") = none,
                            py::doc("Write ``update_values`` into the rows that match ``filters``."),
                            pyrt::result_type{"None"})
      .abstract_method_body("delete", &base_delete, arg("filters", "QueryFilter | None") = none,
                            arg("allow_delete_all", "bool") = false,
                            py::doc("Remove the rows that match ``filters``; without filters only when\n"
                                    "``allow_delete_all`` is true."),
                            pyrt::result_type{"None"});
  cls.finish(vorn::datastore::sql_data_store::base_sql_data_store_ref);
}
