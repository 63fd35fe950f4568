// What the SQL full-text and the pgvector capabilities share: their log
// lines, the wrapping of engine errors, one session per operation, and the
// table reflected once per capability.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/task.hpp"

namespace vorn::datastore::sql {

namespace py = pybind11;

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

// The capability's table (`table_name`, reflected into its `_metadata` over a
// connection of its `engine`), cached in `_table`; a failure is logged and
// raised as RuntimeError "Failed to reflect table '<name>': <error>".
pyrt::Task cached_table(py::object self);

}  // namespace vorn::datastore::sql
