#include "vorn_datastore/data_store/sql/_support/capability.hpp"

#include "pyrt/convert.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"

namespace vorn::datastore::sql {

namespace {
using vorn::datastore::sql::handles::sa_SQLAlchemyError;
using pyrt::stdlib::functools_partial;

pyrt::Task reflect(py::object self) {
  pyrt::Held<> table_name = self.attr("table_name");
  pyrt::Held<> metadata = self.attr("_metadata");
  pyrt::Held<> fn = functools_partial()(reflect_table_function(), py::arg("metadata") = metadata,
                                      py::arg("table_name") = table_name);
  pyrt::Held<> conn = self.attr("engine").attr("connect")();
  co_await pyrt::await_(conn);
  py::object run_sync = conn.attr("run_sync")(fn);
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(run_sync));
  py::object close_call = conn.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close_call));
  got = closed_outcome(got, closed);
  if (!got) got.raise();
  py::object tables = metadata.attr("tables");
  if (!pyrt::contains(tables, table_name))
    pyrt::raise_(PyExc_RuntimeError, "Table '" + pyrt::shown(table_name) + "' not found in database");
  co_return py::object(tables[table_name]);
}
}  // namespace

void log(py::handle self, const char* level, const std::string& message) {
  py::reinterpret_borrow<py::object>(self).attr("_logger").attr(level)(message);
}

pyrt::Outcome closed_outcome(pyrt::Outcome got, pyrt::Outcome closed) {
  if (got && !closed) return closed;
  return got;
}

void fail(py::handle self, const pyrt::Outcome& got, const std::string& prefix, bool logged,
          const std::string& suffix) {
  if (!got.matches(sa_SQLAlchemyError())) got.raise();
  const std::string message = prefix + pyrt::shown(got.error) + suffix;
  if (logged) log(self, "error", message);
  pyrt::raise_from(PyExc_RuntimeError, message, got.error);
}

pyrt::Task in_session(py::object session, pyrt::Task body) {
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(body));
  py::object close = session.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close));
  got = closed_outcome(got, closed);
  if (!got) got.raise();
  co_return got.value;
}

pyrt::Task cached_table(py::object self) {
  pyrt::Held<> cached = self.attr("_table");
  if (!cached.is_none()) co_return cached;
  pyrt::Outcome got = co_await pyrt::try_await(reflect(self));
  if (!got) {
    if (!got.matches(PyExc_Exception)) got.raise();
    const std::string message = "Failed to reflect table '" + pyrt::shown(self.attr("table_name")) +
                                "': " + pyrt::shown(got.error);
    log(self, "error", message);
    pyrt::raise_from(PyExc_RuntimeError, message, got.error);
  }
  self.attr("_table") = got.value;
  co_return got.value;
}

}  // namespace vorn::datastore::sql
