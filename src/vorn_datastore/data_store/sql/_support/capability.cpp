/*
 * Runs the async database work of the SQL capabilities so that an operation's error is held until
 * its session or connection has been closed. A finish function or clear_table passes a body to
 * in_session, which awaits it, closes the session and raises the error closed_outcome picks; the
 * caller catches that as an Outcome and gives it to fail, or logs the result. Committing is left
 * to the body, as in_session only closes. The reflected table and the translator are stored on
 * self, so later calls reuse them.
 */
#include "vorn_datastore/data_store/sql/query.hpp"
#include "vorn_datastore/data_store/sql/_support/capability.hpp"

#include "pyrt/call.hpp"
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
  // run_sync passes the synchronous connection as the first positional argument, so the other two
  // are bound by keyword here.
  pyrt::Held<> fn = functools_partial()(reflect_table_function(), py::arg("metadata") = metadata,
                                      py::arg("table_name") = table_name);
  pyrt::Held<> conn = self.attr("engine").attr("connect")();
  co_await pyrt::await_(conn);
  py::object run_sync = conn.attr("run_sync")(fn);
  // try_await keeps an error as a value, so the close below runs even when reflection fails.
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(run_sync));
  py::object close_call = conn.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close_call));
  got = closed_outcome(got, closed);
  if (!got) got.raise();
  py::object tables = metadata.attr("tables");
  // For a missing table 'docs', this text is wrapped again by cached_table: "Failed to reflect
  // table 'docs': Table 'docs' not found in database".
  if (!pyrt::contains(tables, table_name))
    pyrt::raise_(PyExc_RuntimeError, "Table '" + pyrt::shown(table_name) + "' not found in database");
  co_return py::object(tables[table_name]);
}

pyrt::Task clear_body(py::object self, py::object session) {
  py::object table_call = pyrt::call_method(self, pyrt::name<"_get_table">());
  pyrt::Held<> table = co_await pyrt::await_(std::move(table_call));
  py::object execute = session.attr("execute")(table.attr("delete")());
  co_await pyrt::await_(std::move(execute));
  py::object commit = session.attr("commit")();
  co_await pyrt::await_(std::move(commit));
  co_return py::none();
}
}  // namespace

pyrt::Task committed_on_connection(py::object engine, const char* method, py::object argument) {
  pyrt::Held<> conn = engine.attr("connect")();
  co_await pyrt::await_(conn);
  py::object step = conn.attr(method)(argument);
  pyrt::Held<pyrt::Outcome> got = co_await pyrt::try_await(std::move(step));
  // A failed step skips the commit but still reaches the close. A commit error replaces the step's
  // success in `got`, and so takes precedence over a close error.
  if (got) {
    py::object commit = conn.attr("commit")();
    got = co_await pyrt::try_await(std::move(commit));
  }
  py::object close = conn.attr("close")();
  pyrt::Outcome closed = co_await pyrt::try_await(std::move(close));
  got = closed_outcome(got, closed);
  if (!got) got.raise();
  co_return py::none();
}

std::string table_name_of(py::handle self) {
  return pyrt::shown(py::reinterpret_borrow<py::object>(self).attr("table_name"));
}

void log(py::handle self, const char* level, const std::string& message) {
  py::reinterpret_borrow<py::object>(self).attr("_logger").attr(level)(message);
}

pyrt::Outcome closed_outcome(pyrt::Outcome got, pyrt::Outcome closed) {
  // Only a success gives way to a failed close. If both failed, the operation's error is kept; if
  // both succeeded, `got` is returned because it carries the operation's value.
  if (got && !closed) return closed;
  return got;
}

void fail(py::handle self, const pyrt::Outcome& got, const std::string& prefix, bool logged,
          const std::string& suffix) {
  // Errors of other kinds leave here unchanged and unlogged, whatever `logged` says.
  if (!got.matches(sa_SQLAlchemyError())) got.raise();
  const std::string message = prefix + pyrt::shown(got.error) + suffix;
  if (logged) log(self, "error", message);
  // The original error is chained as the cause of the RuntimeError.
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

pyrt::Task cached_translator(py::object self, py::object translator_class) {
  {
    py::object cached = self.attr("_query_translator");
    // None means not built yet; the table is fetched only in that case.
    if (!cached.is_none()) co_return cached;
  }
  py::object call = pyrt::call_method(self, pyrt::name<"_get_table">());
  py::object table = co_await pyrt::await_(std::move(call));
  py::object translator = translator_class(table);
  self.attr("_query_translator") = translator;
  co_return translator;
}

pyrt::Task update_and_commit(py::object session, py::object table, py::object values, py::object filters,
                             py::object translator) {
  // An error here leaves before the commit. True means the statement ran and was committed, not
  // that a row matched.
  co_await vorn::datastore::sql_query::execute_update_with_filters(session, table, values, filters, translator);
  py::object commit = session.attr("commit")();
  co_await pyrt::await_(std::move(commit));
  co_return py::bool_(true);
}

pyrt::Task delete_and_commit(py::object session, py::object table, py::object filters, py::object translator,
                             py::object selected) {
  if (!selected.is_none()) {
    pyrt::Held<> rows = co_await pyrt::await_(selected);
    // An empty selection runs no delete and does not fall back to the filters, which could remove
    // rows that were not chosen. The commit still follows and the result is True.
    if (py::len(rows) > 0) {
      co_await vorn::datastore::sql_query::execute_delete(session, table, rows);
    }
  } else {
    co_await vorn::datastore::sql_query::execute_delete_with_filters(session, table, filters, translator);
  }
  py::object commit = session.attr("commit")();
  co_await pyrt::await_(std::move(commit));
  co_return py::bool_(true);
}

pyrt::Task finish_insert(py::object self, py::object session, pyrt::Task body, Py_ssize_t count) {
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, std::move(body)));
  if (!got) fail(self, got, "Failed to create records: ");
  // `count` is the caller's number, not one reported by the database.
  log(self, "info", "Created " + std::to_string(count) + " records in table '" + table_name_of(self) + "'.");
  co_return py::none();
}

pyrt::Task finish_update(py::object self, py::object session, pyrt::Task body) {
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, std::move(body)));
  if (!got) fail(self, got, "Failed to update records: ");
  if (!pyrt::truth(got.value)) {
    log(self, "warning", kNoUpdate);
    co_return py::none();
  }
  log(self, "info", "Updated records in table '" + table_name_of(self) + "'.");
  co_return py::none();
}

pyrt::Task finish_delete(py::object self, py::object session, pyrt::Task body, bool logged) {
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, std::move(body)));
  if (!got) fail(self, got, "Failed to delete records: ", logged);
  // A false value is a normal result, not an error: the session is already closed, and only the
  // log line differs. `logged` affects neither this line nor the success line.
  if (!pyrt::truth(got.value)) {
    log(self, "info", kNoDelete);
    co_return py::none();
  }
  log(self, "info", "Deleted records from table '" + table_name_of(self) + "'.");
  co_return py::none();
}

pyrt::Task clear_table(py::object self, py::kwargs) {
  pyrt::Held<> session = self.attr("session_factory")();
  pyrt::Outcome got = co_await pyrt::try_await(in_session(session, clear_body(self, session)));
  if (!got) fail(self, got, "Failed to clear table: ");
  log(self, "info", "Cleared all records from table '" + table_name_of(self) + "'.");
  co_return py::none();
}

pyrt::Task cached_table(py::object self) {
  pyrt::Held<> cached = self.attr("_table");
  if (!cached.is_none()) co_return cached;
  pyrt::Outcome got = co_await pyrt::try_await(reflect(self));
  if (!got) {
    // Errors outside Exception, such as asyncio's CancelledError, pass unwrapped so that
    // cancellation still works.
    if (!got.matches(PyExc_Exception)) got.raise();
    const std::string message = "Failed to reflect table '" + pyrt::shown(self.attr("table_name")) +
                                "': " + pyrt::shown(got.error);
    log(self, "error", message);
    pyrt::raise_from(PyExc_RuntimeError, message, got.error);
  }
  // Set only after success, so a failed reflection is tried again on the next call.
  self.attr("_table") = got.value;
  co_return got.value;
}

}  // namespace vorn::datastore::sql
