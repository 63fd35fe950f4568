// vorn_datastore.data_store.sql.query: the statement routines the SQL
// capabilities share (row conversion, filtered select, update and delete)
// and the read-only raw SQL path. The routines run on the caller's session
// and never commit it.
//
// Raw SQL: the lexical screen finds comments, quoted texts and dollar-quoted
// bodies with the shared statement scanner (core/sql/statement_scan, which
// reads them as the ignored-text patterns of sql.constants do, Unicode word
// class included) and reads the rest through the compiled keyword patterns.
// Beyond the screen, the statement runs in a read-only transaction (a savepoint when the session is already in a
// transaction) that is always rolled back, so functions that write (setval,
// nextval, ...) fail; INTO outside literals and comments is refused too
// (SELECT ... INTO a table or a file).
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/sql/statement_scan.hpp"
#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/query.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"
#include "vorn_datastore/data_store/sql/constants.hpp"
#include "vorn_datastore/data_store/sql/_support/rows.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"

namespace py = pybind11;
using namespace vorn::datastore::sql;

namespace vorn::datastore::sql_query {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::sql::handles::sa_select;
using vorn::datastore::sql::handles::sa_text;
using vorn::datastore::sql::handles::sa_SQLAlchemyError;
// Two separate paths run on a session the caller owns. The statement path turns a filter, or rows
// already fetched, into a WHERE condition and awaits one SELECT, UPDATE or DELETE; when no
// condition results, UPDATE and DELETE send nothing, while SELECT reads the whole table. The raw
// path goes from execute_raw_query through validate_for, which judges the text before the database
// is touched, to run_read_only, which sets up the transaction, and fetch_rows, which collects the
// rows under a limit. The screen needs the module body to have run first, because that is where
// the INTO pattern is compiled.
pyrt::Lazy pandas_DataFrame{pyrt::optional::pandas, "DataFrame"};
pyrt::Lazy pandas_Index{pyrt::optional::pandas, "Index"};
pyrt::Exported& translator_class = vorn::datastore::sql::query_translator_class;
pyrt::Exported& c_READ_ONLY = vorn::datastore::sql::constants::read_only_keywords;
pyrt::Exported& c_FIRST = vorn::datastore::sql::constants::first_keyword_pattern;
pyrt::Exported& c_LEADING = vorn::datastore::sql::constants::leading_comment_pattern;
pyrt::Exported& c_NON_READ_ONLY = vorn::datastore::sql::constants::non_read_only_keyword_pattern;
pyrt::Exported& c_SEPARATOR = vorn::datastore::sql::constants::statement_separator;

// Null until the module body fills it with a released reference. validate_for only borrows it, so
// it stays valid for the life of the process and no destructor touches Python at exit.
py::handle into_word;        // INTO as a whole word, any case, made once

// Upper bound of one fetchmany call; get_raw_query_fetch_size lowers it when the row limit is
// near.
constexpr long long kFetchChunk = 1000;
// One message serves each read-only refusal in validate_for, so the caller learns that the text
// was refused but not which rule refused it.
const char* kReadOnly = "Raw SQL query only supports read-only statements.";

py::object logger() { return core_LoggerManager()().attr("get_logger")("vorn_datastore.data_store.sql.query"); }

// A translator passed in is used as it is, which is how a dialect's subclass reaches these
// routines. Only None makes a base translator bound to this table.
py::object translator_for(py::handle table, py::object translator) {
  if (!translator.is_none()) return translator;
  return translator_class()(table);
}

// --- rows and chunks -------------------------------------------------------------------

py::object row_to_chunk_entry(py::object row) { return vorn::datastore::sql::row_to_chunk(row); }

// Column order in the key matters: the name comes from columns[0], and key_condition then finds
// rows by that column alone.
std::string get_primary_key_name(py::object table) {
  py::list columns(table.attr("primary_key").attr("columns"));
  // Checked before columns[0] is read, so a table without a key gives a ValueError naming the
  // table instead of an index error.
  if (py::len(columns) == 0)
    throw py::value_error("Table '" + pyrt::shown(table.attr("name")) + "' has no primary key.");
  return std::string(pyrt::utf8(columns[0].attr("name"), "column name"));
}

// Accepts SQLAlchemy rows, which carry _mapping, as well as plain objects with attributes. The
// result can be shorter than rows, because a row without a key value adds nothing.
py::list extract_primary_key_values(py::object rows, std::string primary_key_name) {
  py::list values;
  py::str key(primary_key_name);
  for (py::handle row : rows) {
    py::object value = py::none();
    if (py::hasattr(row, "_mapping")) value = row.attr("_mapping").attr("get")(key);
    // The test is for truth, not for None, so a key of 0 is looked up a second time as an
    // attribute. On a SQLAlchemy row that gives 0 again, and since 0 is not None it is still kept.
    if (!pyrt::truth(value)) value = py::getattr(row, key, py::none());
    if (!value.is_none()) values.append(value);
  }
  return values;
}

// With filters None or empty, apply_filters hands the SELECT back unchanged and every row of the
// table is returned. This is the opposite of the filtered update and delete below, which send
// nothing in that case.
pyrt::Task execute_select(py::object session, py::object table, py::object filters, py::object translator) {
  pyrt::Held<> t = translator_for(table, translator);
  pyrt::Held<> statement = t.attr("apply_filters")(sa_select()(table), filters);
  py::object call = session.attr("execute")(statement);
  py::object result = co_await pyrt::await_(std::move(call));
  co_return py::list(result.attr("fetchall")());
}

// The key condition of rows found again by primary key; None when none remains.
py::object key_condition(py::object table, py::object rows) {
  // Tested before the key is looked up, so an empty list is a quiet no-op even for a table that
  // has no primary key.
  if (py::len(rows) == 0) return py::none();
  const std::string name = get_primary_key_name(table);
  py::list values = extract_primary_key_values(rows, name);
  // Rows may be present and still hold no key value. Returning None here keeps an empty IN list
  // from being built, and the callers read None as nothing to do.
  if (py::len(values) == 0) return py::none();
  // Rows with the keys 3 and 7 give the condition key IN (3, 7), so one statement covers them all.
  return column_of(table, py::str(name)).attr("in_")(values);
}

// Finds the rows again by key instead of changing the objects passed in, so those keep their old
// values. With no key condition it returns before any statement is built.
pyrt::Task execute_update(py::object session, py::object table, py::object update_values, py::object rows) {
  pyrt::Held<> condition = key_condition(table, rows);
  if (condition.is_none()) co_return py::none();
  // The values are unpacked as keyword arguments below, which needs a dict with string keys; each
  // key names a column to set.
  pyrt::Held<py::dict> values(update_values);
  pyrt::Held<> statement = table.attr("update")().attr("where")(condition).attr("values")(**values);
  py::object execute = session.attr("execute")(statement);
  co_await pyrt::await_(std::move(execute));
  co_return py::none();
}

// Follows the same steps as execute_update: the key condition comes first, and without one the
// session is not touched.
pyrt::Task execute_delete(py::object session, py::object table, py::object rows) {
  pyrt::Held<> condition = key_condition(table, rows);
  if (condition.is_none()) co_return py::none();
  pyrt::Held<> statement = table.attr("delete")().attr("where")(condition);
  py::object execute = session.attr("execute")(statement);
  co_await pyrt::await_(std::move(execute));
  co_return py::none();
}

// A filter that yields no condition never reaches every row: the statement
// is not sent, and the operation's no-op line is logged.
pyrt::Task execute_update_with_filters(py::object session, py::object table, py::object update_values,
                                       py::object filters, py::object translator) {
  // Translation happens before anything is sent, so a filter that names a missing column raises
  // while the session is still untouched.
  pyrt::Held<> t = translator_for(table, translator);
  pyrt::Held<py::dict> values(update_values);
  pyrt::Held<> statement = table.attr("update")().attr("values")(**values);
  pyrt::Held<> condition = t.attr("translate")(filters);
  // None covers a missing filter, an empty group and a filter whose clauses all gave no condition.
  // The statement built above has no WHERE yet, so this return must stay ahead of the execute
  // call.
  if (condition.is_none()) {
    logger().attr("warning")("No filters provided for update operation. Skipping update.");
    co_return py::none();
  }
  // The condition is attached only after the None test, so the statement that is executed always
  // carries a WHERE.
  statement = statement.attr("where")(condition);
  py::object execute_call = session.attr("execute")(statement);
  co_await pyrt::await_(std::move(execute_call));
  co_return py::none();
}

pyrt::Task execute_delete_with_filters(py::object session, py::object table, py::object filters,
                                       py::object translator) {
  // The base translator is made here only when the caller passes None, just as in the filtered
  // update.
  pyrt::Held<> t = translator_for(table, translator);
  pyrt::Held<> condition = t.attr("translate")(filters);
  // The DELETE is not even built without a condition. Unlike the skipped update, which logs a
  // warning, this case is logged as information.
  if (condition.is_none()) {
    logger().attr("info")("No filters provided for delete operation. No records will be deleted.");
    co_return py::none();
  }
  pyrt::Held<> statement = table.attr("delete")().attr("where")(condition);
  py::object execute = session.attr("execute")(statement);
  co_await pyrt::await_(std::move(execute));
  co_return py::none();
}

// --- the read-only screen -------------------------------------------------------------------

std::string get_first_sql_keyword(py::object query) {
  // The count of 1 limits the removal to the first match, and the keyword is then matched only at
  // the very start of what is left.
  py::object rest = c_LEADING().attr("sub")("", query, py::arg("count") = 1);
  py::object match = c_FIRST().attr("match")(rest);
  if (match.is_none()) return "";
  // Upper-casing lets "select" and "SELECT" meet the same entry in the keyword collection.
  py::object word = match.attr("group")(0).attr("upper")();
  return std::string(pyrt::utf8(word));
}

// The text with its regions blanked by `dialect`'s lexical rules; None when
// the text cannot be read with certainty (a MySQL quoted text holding a
// backslash, whose reading hangs on the server's mode).
py::object blank_for(py::object query, vorn::core::sql::Dialect dialect) {
  // Lone surrogates pass through as three bytes each and come back unchanged.
  PyObject* encoded = PyUnicode_AsEncodedString(query.ptr(), "utf-8", "surrogatepass");
  // A null from the C API means a Python exception is already set; it is passed on as it is.
  if (!encoded) throw py::error_already_set();
  // Takes over the new reference. The string_view below points into this object's buffer, so it
  // must live until blank_regions has returned.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  const std::string_view text(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  const std::optional<std::string> blanked = vorn::core::sql::blank_regions(text, {.dialect = dialect});
  // No result means the text could not be read with certainty. None passes that on, and
  // validate_for turns it into a refusal.
  if (!blanked) return py::none();
  PyObject* decoded = PyUnicode_DecodeUTF8(blanked->data(), static_cast<Py_ssize_t>(blanked->size()), "surrogatepass");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// Serves the two yes-or-no helpers below, which have no session and so no dialect to go by.
py::str remove_sql_comments_and_strings(py::object query) {
  py::object blanked = blank_for(query, vorn::core::sql::Dialect::generic);  // the generic reading refuses nothing
  // The reference moves from the generic object to the str without a type check. That holds
  // because the generic reading does not end in None and blank_for otherwise returns a str.
  return py::reinterpret_steal<py::str>(blanked.release());
}

// Expects text whose comments and quotes are already blanked; otherwise a separator inside a
// literal would count. With a semicolon as separator, "SELECT 1;" leaves an empty rest and gives
// false, while "SELECT 1; SELECT 2" leaves " SELECT 2" and gives true. A comment after the last
// separator has become a space and does not count.
bool several_statements(py::str blanked) {
  py::object index = blanked.attr("find")(c_SEPARATOR());
  const long long at = index.cast<long long>();
  if (at < 0) return false;
  // Skips one character past the match, so the separator has to be a single character.
  py::object rest = blanked[py::slice(at + 1, static_cast<Py_ssize_t>(py::len(blanked)), 1)];
  return pyrt::truth(rest.attr("strip")());
}

bool has_multiple_sql_statements(py::object query) { return several_statements(remove_sql_comments_and_strings(query)); }

// Searches the blanked text, so a column value such as 'delete' in quotes does not make a query
// look like a write.
bool has_non_read_only_sql_keyword(py::object query) {
  return !c_NON_READ_ONLY().attr("search")(remove_sql_comments_and_strings(query)).is_none();
}

// The screen, reading comments and quotes as `dialect`'s engine does.
void validate_for(py::object query, vorn::core::sql::Dialect dialect) {
  // The type is tested first because strip is a string method; a text of whitespace alone is
  // refused along with the empty one.
  if (!PyUnicode_Check(query.ptr()) || !pyrt::truth(query.attr("strip")()))
    throw py::value_error("Raw SQL query must be a non-empty string.");
  // The first word is an allow list, while the later keyword searches are deny lists. Both are
  // needed, since a text that starts with WITH can still go on to change data.
  if (!pyrt::contains(c_READ_ONLY(), py::str(get_first_sql_keyword(query)))) throw py::value_error(kReadOnly);
  // Blanked once and shared by the three tests that follow. The dialect matters because engines
  // disagree on where a comment or a quoted text ends, and a wrong reading could hide live SQL.
  py::object blanked = blank_for(query, dialect);
  if (blanked.is_none()) throw py::value_error(kReadOnly);
  if (several_statements(blanked)) throw py::value_error(kReadOnly);
  if (!c_NON_READ_ONLY().attr("search")(blanked).is_none()) throw py::value_error(kReadOnly);
  // SELECT ... INTO writes a table (PostgreSQL) or a file (MySQL, MariaDB).
  if (!py::reinterpret_borrow<py::object>(into_word).attr("search")(blanked).is_none())
    throw py::value_error(kReadOnly);
}

// Has no session to ask, so it reads by the generic rules. execute_raw_query screens with the
// session's dialect instead, and the two can therefore differ on the same text.
void validate_raw_sql_query(py::object query) { validate_for(query, vorn::core::sql::Dialect::generic); }

// The dialect of the engine the session is bound to (generic when unbound).
vorn::core::sql::Dialect session_dialect(py::object session) {
  using vorn::core::sql::Dialect;
  // A session without a bind, or with one that carries no dialect, is no error here; it falls back
  // to the generic rules.
  py::object bind = py::getattr(session, "bind", py::none());
  if (bind.is_none() || !py::hasattr(bind, "dialect")) return Dialect::generic;
  const std::string name = pyrt::shown(bind.attr("dialect").attr("name"));
  if (name == "postgresql") return Dialect::postgresql;
  // MySQL and MariaDB share one set of lexical rules in the scanner.
  if (name == "mysql" || name == "mariadb") return Dialect::mysql;
  if (name == "sqlite") return Dialect::sqlite;
  return Dialect::generic;
}

// Asking for one row beyond the limit is what lets fetch_rows tell "exactly at the limit" from
// "over it". For max_rows 1500 the first call gives 1000 and the next min(1000, 1501 - 1000) =
// 501. A total of 1501 rows then breaks the limit, and 1500 rows do not.
long long get_raw_query_fetch_size(py::object max_rows, long long current_rows) {
  if (max_rows.is_none()) return kFetchChunk;
  return std::min(kFetchChunk, pyrt::to_integer(max_rows, "max_rows") + 1 - current_rows);
}

// --- the read-only run ----------------------------------------------------------------------

pyrt::Task fetch_rows(py::object session, py::object query, py::object params, py::object max_rows) {
  // text() reads ":name" in the query as a bound parameter, and its value comes from params.
  pyrt::Held<> statement = sa_text()(query);
  // None and an empty mapping both become an empty dict, so execute gets a mapping either way.
  pyrt::Held<> bound = (params.is_none() || !pyrt::truth(params)) ? py::object(py::dict()) : params;
  py::object call = session.attr("execute")(statement, bound);
  // AsyncSession.execute buffers the result, which is why fetchmany and keys below are called
  // without awaiting.
  pyrt::Held<> result = co_await pyrt::await_(std::move(call));
  py::list rows;
  while (true) {
    // The size stays at 1 or more: the loop raises as soon as the count passes max_rows, so at
    // this point max_rows + 1 minus the count is at least 1.
    const long long size = get_raw_query_fetch_size(max_rows, static_cast<long long>(py::len(rows)));
    py::object chunk = result.attr("fetchmany")(size);
    if (py::len(chunk) == 0) break;
    // Rows become plain tuples, so values are placed by position and two columns of the same name
    // do not overwrite each other.
    for (py::handle row : chunk) rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
    // The whole query fails instead of returning a cut result, so a caller cannot mistake part of
    // the rows for all of them.
    if (!max_rows.is_none() && static_cast<long long>(py::len(rows)) > pyrt::to_integer(max_rows, "max_rows"))
      throw py::value_error("Raw SQL query returned more than the maximum allowed rows (" +
                            std::to_string(pyrt::to_integer(max_rows, "max_rows")) + ").");
  }
  // The column names come from the result and not from the rows, so an empty result still gives a
  // frame with its columns.
  py::object columns = pandas_Index()(py::list(result.attr("keys")()));
  co_return pandas_DataFrame()(py::arg("data") = rows, py::arg("columns") = columns);
}

// Beneath the screen, the statement reaches the server as one statement:
// asyncpg prepares every statement (the extended protocol) and SQLite's
// driver runs one per call; aiomysql connects with multi-statements on, so
// they are turned off (COM_SET_OPTION) for the read and on again after it.
constexpr long kClientMultiStatements = 1L << 16;
constexpr int kComSetOption = 27;

// The option is sent as two bytes, low byte first: run_read_only passes 1 to turn multi-statements
// off and 0 to turn them on again.
pyrt::Task set_multi_statements(py::object raw, int option) {
  const char payload[2] = {static_cast<char>(option), 0};
  py::object sent = raw.attr("_execute_command")(kComSetOption, py::bytes(payload, 2));
  co_await pyrt::await_(std::move(sent));
  // The server answers the command with a packet. It has to be read here, or the next command on
  // this connection would take it for its own answer.
  py::object answer = raw.attr("_read_packet")();
  co_await pyrt::await_(std::move(answer));
  co_return py::none();
}

// The order is: open the transaction, restrict the connection, run the query, lift the
// connection's restrictions, roll back. The query's outcome is kept as a value in between, so that
// a failed query still reaches the clean-up steps.
pyrt::Task run_read_only(py::object session, py::object query, py::object params, py::object max_rows) {
  // Decides between a savepoint and a transaction of its own. Rolling back a savepoint leaves the
  // caller's earlier, uncommitted work in place.
  const bool nested = pyrt::truth(session.attr("in_transaction")());
  pyrt::Held<> transaction = nested ? session.attr("begin_nested")() : session.attr("begin")();
  co_await pyrt::await_(transaction);
  py::object conn_call = session.attr("connection")();
  pyrt::Held<> conn = co_await pyrt::await_(std::move(conn_call));
  // The name is taken from the live connection, not from the session's bind that session_dialect
  // reads.
  const std::string dialect(pyrt::utf8(conn.attr("dialect").attr("name")));
  // Stays None where no statement is sent. That includes MySQL and MariaDB inside an open
  // transaction, because START TRANSACTION would implicitly commit the caller's work there.
  pyrt::Held<> read_only = py::none();
  if (dialect == "postgresql")
    read_only = sa_text()("SET TRANSACTION READ ONLY");
  else if ((dialect == "mysql" || dialect == "mariadb") && !nested)
    read_only = sa_text()("START TRANSACTION READ ONLY");
  else if (dialect == "sqlite")
    read_only = sa_text()("PRAGMA query_only = ON");
  // Set only when multi-statements were really switched off, so the later step restores just what
  // this call changed.
  pyrt::Held<> raw = py::none();
  if (dialect == "mysql" || dialect == "mariadb") {
    py::object fairy_call = conn.attr("get_raw_connection")();
    pyrt::Held<> fairy = co_await pyrt::await_(std::move(fairy_call));
    pyrt::Held<> driver = fairy.attr("driver_connection");
    bool multi = false;
    {
      py::object flag = py::getattr(driver, "client_flag", py::int_(0));
      // Switches only when the connection was opened with the flag and the driver has the command
      // method. A driver without client_flag counts as 0 and is left alone.
      multi = PyLong_Check(flag.ptr()) && (flag.cast<long>() & kClientMultiStatements) != 0 &&
              py::hasattr(driver, "_execute_command");
    }
    if (multi) {
      co_await set_multi_statements(driver, 1);
      raw = driver;
    }
  }
  // From here on, failures of the awaited steps are caught in outcomes instead of thrown, so the
  // steps after them still run.
  pyrt::Held<pyrt::Outcome> got;
  if (!read_only.is_none()) {
    py::object execute = session.attr("execute")(read_only);
    got = co_await pyrt::try_await(std::move(execute));
  }
  // The query runs only if no read-only statement was needed or that statement succeeded. If it
  // failed, got keeps its error and the query is not sent.
  if (read_only.is_none() || got) got = co_await pyrt::try_await(fetch_rows(session, query, params, max_rows));
  if (!raw.is_none()) {
    pyrt::Outcome done = co_await pyrt::try_await(set_multi_statements(raw, 0));
    // A failed restore is raised only when the query succeeded; otherwise the query's own error is
    // the one the caller sees.
    if (!done && got) done.raise();
  }
  if (dialect == "sqlite") {
    py::object reset = session.attr("execute")(sa_text()("PRAGMA query_only = OFF"));
    pyrt::Outcome done = co_await pyrt::try_await(std::move(reset));
    if (!done && got) done.raise();
  }
  py::object rollback = transaction.attr("rollback")();
  pyrt::Outcome rolled = co_await pyrt::try_await(std::move(rollback));
  // The query's error comes before a rollback error, since it is usually the cause. A value is
  // returned only when both succeeded.
  if (!got) got.raise();
  if (!rolled) rolled.raise();
  co_return got.value;
}

// Text and row limit are checked before the first await, so those ValueErrors leave the session
// untouched. Failures of the run itself are sorted by kind further down.
pyrt::Task execute_raw_query(py::object session, py::object query, py::object params, py::object max_rows) {
  // C++ callers reach this function through the header and may do so before Python has imported
  // the module. The import runs the module body, which compiles the INTO pattern that validate_for
  // needs.
  if (!into_word) pyrt::import("vorn_datastore.data_store.sql.query");  // its patterns
  validate_for(query, session_dialect(session));
  // The smallest limit is 1; a limit of 0 is refused here, and None means no limit.
  if (!max_rows.is_none() && pyrt::to_integer(max_rows, "max_rows") < 1)
    throw py::value_error("max_rows must be a positive integer or None.");
  pyrt::Outcome got = co_await pyrt::try_await(run_read_only(session, query, params, max_rows));
  if (got) co_return got.value;
  // Tested first, so database errors get their own message. The original exception stays attached
  // as the cause.
  if (got.matches(sa_SQLAlchemyError()))
    pyrt::raise_from(PyExc_RuntimeError, "SQL database query failed: " + pyrt::shown(got.error), got.error);
  // A ValueError, such as too many rows, passes unchanged. So does whatever is not an Exception,
  // such as asyncio's cancellation, which must not turn into a RuntimeError or the task could not
  // be cancelled properly.
  if (got.matches(PyExc_ValueError) || !got.matches(PyExc_Exception)) got.raise();
  pyrt::raise_from(PyExc_RuntimeError, "Unexpected error when interacting with SQL database: " + pyrt::shown(got.error),
                   got.error);
}

}  // namespace vorn::datastore::sql_query

using namespace vorn::datastore::sql_query;

PYRT_MODULE("vorn_datastore.data_store.sql.query",
            "Statement routines of the SQL back end and its read-only raw SQL path.") {
  using pyrt::arg;
  py::module_ constants = py::module_::import("vorn_datastore.data_store.sql.constants");
  // The annotations supply the type text with which each constant is declared again below, so
  // every name in the list needs an annotation in the constants module.
  py::dict declared = constants.attr("__annotations__");
  for (const char* name : {"DEFAULT_RAW_QUERY_MAX_ROWS", "RAW_QUERY_FETCH_CHUNK_SIZE", "READ_ONLY_SQL_KEYWORDS",
                           "SQL_FIRST_KEYWORD_PATTERN", "SQL_IGNORED_TEXT_PATTERNS", "SQL_LEADING_COMMENT_PATTERN",
                           "SQL_NON_READ_ONLY_KEYWORD_PATTERN", "SQL_STATEMENT_SEPARATOR"})
    pyrt::module_attr(m, name, constants.attr(name), py::str(declared[name]).cast<std::string>().c_str());
  pyrt::reexport(m, "vorn_datastore.data_store.sql.constants", "SQL_COLUMNS");
  pyrt::reexport(m, "vorn_datastore.data_store.sql.query_translator", "SQLQueryTranslator");
  py::module_ re = py::module_::import("re");
  // release gives up ownership on purpose: the compiled pattern is kept for the whole process in
  // the bare handle that validate_for reads.
  into_word = re.attr("compile")(R"(\bINTO\b)", re.attr("IGNORECASE")).release();

  const py::object none = py::none();
  // Read once at import, so changing the constant later does not alter the default of
  // execute_raw_query.
  const py::object default_max_rows = constants.attr("DEFAULT_RAW_QUERY_MAX_ROWS");
  pyrt::def(m, "row_to_chunk", &row_to_chunk_entry, arg("row", "Row[Any]"), pyrt::result_type{"Chunk"},
            "The chunk of one row of the chunk table: \"id\" and \"content\" (the empty text when the\n"
            "row lacks them) and \"metadata\" (NULL or text that is not JSON give {}; JSON text is\n"
            "decoded; another value is taken as it is). The score is not set.");
  pyrt::def(m, "execute_select", &execute_select, arg("session", "AsyncSession"), arg("table", "Table"),
            arg("filters", "QueryFilter | None"), arg("translator", "SQLQueryTranslator | None") = none,
            pyrt::result_type{"list[Row[Any]]"}, "Every row of ``table`` that the filter selects, unordered.");
  pyrt::def(m, "execute_update", &execute_update, arg("session", "AsyncSession"), arg("table", "Table"),
            arg("update_values", "Mapping[str, Any]"), arg("rows", "list[Any]"), pyrt::result_type{"None"},
            "One UPDATE of the given rows, found again by the first primary-key column.");
  pyrt::def(m, "execute_delete", &execute_delete, arg("session", "AsyncSession"), arg("table", "Table"),
            arg("rows", "list[Any]"), pyrt::result_type{"None"},
            "One DELETE of the given rows, found again by the first primary-key column.");
  pyrt::def(m, "execute_update_with_filters", &execute_update_with_filters, arg("session", "AsyncSession"),
            arg("table", "Table"), arg("update_values", "Mapping[str, Any]"), arg("filters", "QueryFilter | None"),
            arg("translator", "SQLQueryTranslator | None") = none, pyrt::result_type{"None"},
            "One UPDATE whose WHERE is the filter's condition. A filter that yields no condition\n"
            "sends nothing (and logs the no-op line): it never updates every row.");
  pyrt::def(m, "execute_delete_with_filters", &execute_delete_with_filters, arg("session", "AsyncSession"),
            arg("table", "Table"), arg("filters", "QueryFilter | None"),
            arg("translator", "SQLQueryTranslator | None") = none, pyrt::result_type{"None"},
            "One DELETE whose WHERE is the filter's condition. A filter that yields no condition\n"
            "sends nothing (and logs the no-op line): it never deletes every row.");
  pyrt::def(m, "_get_primary_key_name", &get_primary_key_name, arg("table", "Table"), pyrt::result_type{"str"},
            "The first column of the table's primary key (ValueError when it has none).");
  pyrt::def(m, "_extract_primary_key_values", &extract_primary_key_values, arg("rows", "list[Any]"),
            arg("primary_key_name", "str"), pyrt::result_type{"list[Any]"},
            "Each row's key value (its mapping first, then its attribute), skipping None.");
  pyrt::def(m, "validate_raw_sql_query", &validate_raw_sql_query, arg("query", "str"), pyrt::result_type{"None"},
            "Refuse (ValueError) a text that is blank, does not begin with SELECT, WITH or EXPLAIN,\n"
            "holds more than one statement, or holds a data-changing keyword or INTO outside\n"
            "comments, quoted literals, quoted identifiers and dollar-quoted bodies.");
  pyrt::def(m, "_get_first_sql_keyword", &get_first_sql_keyword, arg("query", "str"), pyrt::result_type{"str"},
            "The first keyword after leading whitespace and comments, upper-cased ('' when none).");
  pyrt::def(m, "_has_multiple_sql_statements", &has_multiple_sql_statements, arg("query", "str"),
            pyrt::result_type{"bool"}, "Whether a separator outside ignored regions is followed by more text.");
  pyrt::def(m, "_has_non_read_only_sql_keyword", &has_non_read_only_sql_keyword, arg("query", "str"),
            pyrt::result_type{"bool"}, "Whether a data-changing keyword stands outside ignored regions.");
  pyrt::def(m, "_remove_sql_comments_and_strings", &remove_sql_comments_and_strings, arg("query", "str"),
            pyrt::result_type{"str"}, "The text with every comment, literal, quoted identifier and dollar-quoted body\n"
                                      "replaced by one space.");
  pyrt::def(m, "_get_raw_query_fetch_size", &get_raw_query_fetch_size, arg("max_rows", "int | None"),
            arg("current_rows", "int"), pyrt::result_type{"int"},
            "Rows to ask for next: 1000, or fewer so that at most max_rows + 1 are ever taken.");
  // The Python default for max_rows applies only to calls through this binding; C++ callers of the
  // header have to pass each argument.
  pyrt::def(m, "execute_raw_query", &execute_raw_query, arg("session", "AsyncSession"), arg("query", "str"),
            arg("params", "dict[str, Any] | None") = none, arg("max_rows", "int | None") = default_max_rows,
            pyrt::result_type{"DataFrame"},
            "Screen ``query``, run it with ``params`` in a read-only transaction (a savepoint inside\n"
            "an open transaction) that is always rolled back, and return its rows as a DataFrame\n"
            "(duplicate column names kept). More than ``max_rows`` rows raise ValueError; database\n"
            "errors raise RuntimeError \"SQL database query failed: ...\".");
}
