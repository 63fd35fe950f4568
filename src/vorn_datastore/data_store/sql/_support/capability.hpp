// What the SQL full-text and the pgvector capabilities share: their log
// lines, the wrapping of engine errors, one session per operation, the ends
// of their writes (error, log line) and clear, and the table reflected once
// per capability; and one committed step on a connection of their own, which
// the SQL store's table creation uses too.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::sql {

namespace py = pybind11;

// The lines an update or delete without a condition logs.
inline constexpr const char* kNoUpdate = "No filters provided for update operation. Skipping update.";
inline constexpr const char* kNoDelete = "No filters provided for delete operation. No records will be deleted.";

// self._logger.<level>(message)
void log(py::handle self, const char* level, const std::string& message);

// The outcome of an operation whose session was then closed: the operation's
// error first, else the close's.
pyrt::Outcome closed_outcome(pyrt::Outcome got, pyrt::Outcome closed);

// The error of an operation: a SQLAlchemy error becomes RuntimeError(prefix +
// its text + suffix), logged at error first when `logged`; any other error
// passes unchanged.
[[noreturn]] void fail(py::handle self, const pyrt::Outcome& got, const std::string& prefix, bool logged = true,
                       const std::string& suffix = "");

// Runs `body` (an operation on `session`), then closes the session: the
// outcome of both (see closed_outcome). Never throws.
pyrt::Task in_session(py::object session, pyrt::Task body);

// Connects `engine` (an AsyncEngine), awaits conn.<method>(argument),
// commits when that succeeded and closes the connection. Raises the step's
// error first, else the commit's, else the close's.
pyrt::Task committed_on_connection(py::object engine, const char* method, py::object argument);

// str(self.table_name), for log lines.
std::string table_name_of(py::handle self);

// The translator of the capability's table, made by `translator_class` on
// first need and kept as `_query_translator`.
pyrt::Task cached_translator(py::object self, py::object translator_class);

// The statements of an update and a delete on `table`, each followed by the
// commit; both give True. A delete removes the rows `selected` gives (an
// awaitable of the chosen rows' keys) when it is not None, else the rows the
// filter selects.
pyrt::Task update_and_commit(py::object session, py::object table, py::object values, py::object filters,
                             py::object translator);
pyrt::Task delete_and_commit(py::object session, py::object table, py::object filters, py::object translator,
                             py::object selected);

// The writes of both capabilities: `body` runs in `session` (see in_session),
// an engine error is raised as RuntimeError "<what failed>: <error>", and the
// outcome is logged.
// Insert of `count` chunks: "Created <count> records in table '<name>'."
pyrt::Task finish_insert(py::object self, py::object session, pyrt::Task body, Py_ssize_t count);
// Update whose body gives False when its filter yields no condition (then
// the skip warning) and True when it updated.
pyrt::Task finish_update(py::object self, py::object session, pyrt::Task body);
// Delete whose body gives False when nothing was to be deleted (then the
// no-op line); the error is logged first when `logged`.
pyrt::Task finish_delete(py::object self, py::object session, pyrt::Task body, bool logged);

// `_clear` of both capabilities: one DELETE of every row of `_get_table()`'s
// table and one commit, in a session of its own.
pyrt::Task clear_table(py::object self, py::kwargs);

// The capability's table (`table_name`, reflected into its `_metadata` over a
// connection of its `engine`), cached in `_table`; a failure is logged and
// raised as RuntimeError "Failed to reflect table '<name>': <error>".
pyrt::Task cached_table(py::object self);

}  // namespace vorn::datastore::sql
