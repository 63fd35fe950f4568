// vorn_datastore.sql_data_store.sql_data_store: the relational store contract.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/sql_data_store/sql_data_store.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;

namespace {

// The base bodies: reached only by a subclass that calls them explicitly.
pyrt::Task base_query(py::object, py::object, py::object) {
  pyrt::raise_not_implemented();
  // Not reached, but a co_return is what makes this function a coroutine, as the Task result
  // requires.
  co_return py::none();
}
// These four are plain functions, matching the synchronous operations. They need no return
// statement because the raise leaves them.
py::object base_create(py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_read(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_update(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }
py::object base_delete(py::object, py::object, py::object, py::kwargs) { pyrt::raise_not_implemented(); }

}  // namespace

// Defines the abstract class that relational stores derive from, with one asynchronous operation
// and four synchronous ones. Each operation pairs a shared hook description with a base body that
// raises.
PYRT_MODULE("vorn_datastore.sql_data_store.sql_data_store", "The relational data store contract.") {
  // The records the operations take, as the module's own names (the package
  // offers other records under the same names).
  py::module_ types = pyrt::import("vorn_datastore.sql_data_store.types");
  // Bound to the very objects of the types module, so isinstance checks agree whichever module a
  // caller imports them from.
  m.attr("QueryFilter") = types.attr("QueryFilter");
  m.attr("QueryOptions") = types.attr("QueryOptions");
  pyrt::ClassBuilder cls(m, "BaseSQLDataStore",
                         "A store of an application's relational tables.\n\n"
                         "Raw SQL is run by the coroutine ``query``; records are created, read,\n"
                         "updated and deleted by the synchronous operations, which block the\n"
                         "calling thread. Implementations may take further leading parameters\n"
                         "(the record class, the records to create).");
  // The SQLAlchemy store overrides these same hook constants and lists its signature differences
  // there, so a changed hook affects both classes.
  cls.abc()
      .abstract_hook(hooks::sql_store::query, &base_query)
      .abstract_hook(hooks::sql_store::create, &base_create)
      .abstract_hook(hooks::sql_store::read, &base_read)
      .abstract_hook(hooks::sql_store::update, &base_update)
      .abstract_hook(hooks::sql_store::delete_, &base_delete);
  // Must run before a derived class is built, since base_sql_data_store_class() hands out this
  // reference as the base; it imports this module when the reference is still empty.
  cls.finish(vorn::datastore::sql_data_store::base_sql_data_store_ref);
}
