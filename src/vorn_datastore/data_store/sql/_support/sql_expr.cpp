/*
 * Builds SQLAlchemy expressions from C++ by calling the Python operators and functions of the
 * library. One group turns a filter operator and its operands into a condition, another supplies
 * the chunk table under a given name and the dialect's expression for merging metadata. A third
 * reflects an existing table and corrects its JSON columns on MariaDB. The last walks a filter
 * tree and refuses malformed NOT groups. The renamed tables and the Python wrapper of
 * reflect_table are made on first use and held for the rest of the process.
 */
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"

#include "pyrt/convert.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/text.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"
#include "vorn_datastore/data_store/sql/schema.hpp"

namespace vorn::datastore::sql {

namespace {
pyrt::Lazy sa_not{pyrt::optional::sqlalchemy, "not_"};
pyrt::Lazy sa_literal{pyrt::optional::sqlalchemy, "literal"};

// An order against None, as a bound NULL: the database's three-valued logic
// then selects no row, negated or not (SQLAlchemy refuses `x > None` itself).
py::object ordered_operand(py::handle value) {
  if (!value.is_none()) return py::reinterpret_borrow<py::object>(value);
  return sa_literal()(py::none());
}
}

py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  // A null result means Python has raised; the error is carried on as a C++ exception.
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object column_of(py::handle table, py::handle name) {
  py::object columns = py::reinterpret_borrow<py::object>(table).attr("c");
  // The collection's get returns None for an unknown name, where indexing would raise, so callers
  // have to test for None.
  return columns.attr("get")(name);
}

void raise_missing_column(py::handle column_name, py::handle table) {
  py::object name = py::reinterpret_borrow<py::object>(table).attr("name");
  throw py::value_error("Column " + pyrt::shown_repr(column_name) + " does not exist in table " +
                        pyrt::shown_repr(name));
}

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  // A negative result is an error and not an answer; taken as a bool it would count as true.
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::string operator_value(py::handle op) {
  py::object value = py::reinterpret_borrow<py::object>(op).attr("value");
  return std::string(pyrt::utf8(value, "operator"));
}

py::object text_form(py::handle value) { return py::str(value); }

py::list json_texts(py::handle values) {
  py::list out;
  for (py::handle v : values) {
    // Python's bool is a subclass of int, so it is tested before the numbers.
    if (PyBool_Check(v.ptr()))
      out.append(py::str(v.ptr() == Py_True ? "true" : "false"));
    else if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))
      out.append(pyrt::stdlib::json_dumps()(v));
    else
      out.append(v);
  }
  return out;
}

py::object comparison(py::handle op, py::handle left, py::handle value) {
  const std::string o = operator_value(op);
  py::object l = py::reinterpret_borrow<py::object>(left);
  // SQLAlchemy renders equality with None as IS NULL, and inequality as IS NOT NULL, so these two
  // need no ordered_operand.
  if (o == "==") return compare(left, value, Py_EQ);
  if (o == "!=") return compare(left, value, Py_NE);
  if (o == ">") return compare(left, ordered_operand(value), Py_GT);
  if (o == ">=") return compare(left, ordered_operand(value), Py_GE);
  if (o == "<") return compare(left, ordered_operand(value), Py_LT);
  if (o == "<=") return compare(left, ordered_operand(value), Py_LE);
  if (o == "in") return l.attr("in_")(value);
  if (o == "nin") return sa_not()(l.attr("in_")(value));
  // The value is not looked at here: a filter of exists with False gives the same IS NOT NULL as
  // one with True.
  if (o == "exists") return l.attr("isnot")(py::none());
  return py::none();
}

}  // namespace vorn::datastore::sql

namespace vorn::datastore::sql {

namespace {
using vorn::datastore::sql::handles::sa_MetaData;
using vorn::datastore::sql::handles::sa_func;
pyrt::Lazy sa_cast{pyrt::optional::sqlalchemy, "cast"};
pyrt::Lazy sa_type_coerce{pyrt::optional::sqlalchemy, "type_coerce"};
pyrt::Lazy sa_Text{pyrt::optional::sqlalchemy, "Text"};
pyrt::Lazy pg_JSONB{pyrt::optional::sqlalchemy_postgresql, "JSONB"};
using pyrt::stdlib::json_dumps;
py::handle renamed_tables;  // name -> copy of the chunk table, kept for the process

// '$."key"': a JSON path of one top-level key for SQLite and MySQL.
py::str top_level_path(py::handle key) {
  std::string k(pyrt::utf8(py::str(key), "metadata key"));
  std::string out = "$.\"";
  for (char c : k) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"";
  return py::str(out);
}
}  // namespace

py::object chunk_table_for(py::handle name) {
  py::object table = chunk_model().attr("__table__");
  // The default name gets the model's own table object, which shares its metadata with the model.
  if (py::str(name).equal(py::str("chunks"))) return table;
  // Created on first use and released, so that no Python object is destroyed by a static
  // destructor after the interpreter has ended.
  if (!renamed_tables) renamed_tables = py::dict().release();
  py::dict cache = py::reinterpret_borrow<py::dict>(renamed_tables);
  if (cache.contains(name)) return cache[name];
  // A fresh MetaData for each copy keeps the renamed tables apart from each other and from the
  // model's metadata.
  py::object copy = table.attr("to_metadata")(sa_MetaData()(), py::arg("name") = name);
  cache[name] = copy;
  return copy;
}

// For SQLite and a mapping {"a": 1} the result is json_set(coalesce(column, '{}'), '$."a"',
// json('1')): the key a is set and the other stored keys stay. Only top-level keys merge; a nested
// mapping replaces the stored one under its key.
py::object merged_metadata(py::handle column, py::handle mapping, const std::string& dialect) {
  py::object col = py::reinterpret_borrow<py::object>(column);
  if (!PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::object>(mapping);
  py::object func = py::reinterpret_borrow<py::object>(sa_func());
  if (dialect == "postgresql") {
    py::object JSONB = py::reinterpret_borrow<py::object>(pg_JSONB());
    // In PostgreSQL, NULL || value is NULL, so without the coalesce an update of a row with no
    // metadata would lose the given keys.
    py::object stored = func.attr("coalesce")(sa_cast()(col, JSONB), sa_cast()(sa_literal()("{}"), JSONB));
    py::object given = sa_type_coerce()(mapping, JSONB);
    // The || operator of JSONB lets the right side win on equal keys, so the given mapping has to
    // stand on the right. The cast returns to the column's own type, which need not be JSONB.
    return sa_cast()(stored.attr("op")("||")(given), col.attr("type"));
  }
  const bool sqlite = dialect == "sqlite";
  const bool mysql = dialect == "mysql" || dialect == "mariadb";
  if (!sqlite && !mysql) return py::reinterpret_borrow<py::object>(mapping);
  py::dict given = py::reinterpret_borrow<py::dict>(mapping);
  // With no keys there are no path and value pairs to pass; the stored value is kept, and NULL
  // becomes {}.
  if (py::len(given) == 0) return func.attr("coalesce")(col, sa_literal()("{}"));
  // The arguments are flat: the document first, then a path and a value for each key.
  py::list args;
  args.append(func.attr("coalesce")(col, sa_literal()("{}", sa_Text()())));
  for (auto item : given) {
    args.append(sa_literal()(top_level_path(item.first), sa_Text()()));
    py::object text = sa_literal()(json_dumps()(item.second), sa_Text()());
    // Both functions parse the text into a JSON value. Passed as bare text, the number 1 would be
    // stored as the string "1", and a nested mapping as one quoted string.
    args.append(sqlite ? func.attr("json")(text) : func.attr("JSON_EXTRACT")(text, sa_literal()("$", sa_Text()())));
  }
  py::object set = sqlite ? func.attr("json_set") : func.attr("JSON_SET");
  // type_coerce changes only how SQLAlchemy treats the expression in Python and adds no CAST to
  // the SQL.
  return sa_type_coerce()(set(*args), col.attr("type"));
}

}  // namespace vorn::datastore::sql

#include "pyrt/functions.hpp"
#include "pyrt/recursion.hpp"

namespace vorn::datastore::sql {

namespace {
using vorn::datastore::sql::handles::sa_text;
pyrt::Lazy sa_JSON_type{pyrt::optional::sqlalchemy, "JSON"};
py::handle reflect_fn;
}  // namespace

void reflect_table(py::object connection, py::object metadata, py::object table_name) {
  py::list only;
  only.append(table_name);
  // A pgvector column is read without a registered type (vectors travel as
  // text): SQLAlchemy's warning about the unknown type is expected here.
  py::module_ warnings = py::module_::import("warnings");
  py::object quiet = warnings.attr("catch_warnings")();
  // The context manager is entered by hand, so each way out below has to call __exit__, or the
  // changed warning filters would stay in force for the process.
  quiet.attr("__enter__")();
  try {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "Did not recognize type 'vector'");
    // extend_existing lets a table already present in the metadata be refreshed by the reflection.
    metadata.attr("reflect")(py::arg("bind") = connection, py::arg("only") = only, py::arg("extend_existing") = true);
  } catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  // The filters are restored before the MariaDB query, which thus runs under the caller's own
  // settings.
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
  py::object dialect = connection.attr("dialect");
  // The attribute is read with a default of False, so a dialect that lacks it counts as not
  // MariaDB and ends here.
  if (!pyrt::truth(py::getattr(dialect, "is_mariadb", py::bool_(false)))) return;
  py::object tables = metadata.attr("tables");
  if (!pyrt::contains(tables, table_name)) return;
  py::object table = tables[table_name];
  py::object rows = connection.attr("execute")(
      sa_text()("SELECT CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
                   "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = :table"),
      py::dict(py::arg("table") = table_name));
  for (py::handle row : rows) {
    const std::string clause(pyrt::utf8(py::str(row[py::int_(0)])));
    const std::string head = "json_valid(`";
    // Only a clause that is exactly one json_valid call on one quoted column passes. For
    // json_valid(`meta`) the head is 12 characters and the tail 2, so of 18 characters the 4
    // between them, meta, are the name.
    if (clause.rfind(head, 0) != 0 || clause.size() < head.size() + 2 || clause.substr(clause.size() - 2) != "`)")
      continue;
    py::str name(clause.substr(head.size(), clause.size() - head.size() - 2));
    py::object column = column_of(table, name);
    // A name the reflected table does not have is passed over. Setting the type changes the Table
    // object in memory, not the database.
    if (!column.is_none()) column.attr("type") = sa_JSON_type()();
  }
}

py::object reflect_table_function() {
  // Built once and released into the handle, which keeps that reference; callers each get a new
  // one.
  if (!reflect_fn)
    reflect_fn = pyrt::native_function("reflect_table", &reflect_table, py::arg("connection"), py::arg("metadata"),
                                       py::arg("table_name"))
                     .release();
  return py::reinterpret_borrow<py::object>(reflect_fn);
}

}  // namespace vorn::datastore::sql



namespace vorn::datastore::sql {

namespace {
using vorn::datastore::handles::schema_QueryFilter;

void check_level(py::handle filters) {
  // Filters nest to a depth the caller decides, so the guard covers each level of the recursion.
  pyrt::RecursionGuard guard(" while reading a filter");
  py::object items = py::reinterpret_borrow<py::object>(filters).attr("filters");
  py::object condition = py::reinterpret_borrow<py::object>(filters).attr("condition");
  // An empty NOT group passes this check; two entries or more are refused.
  if (py::str(condition.attr("value")).equal(py::str("not")) && py::len(items) > 1)
    throw py::value_error("NOT condition must have exactly one filter, got " + std::to_string(py::len(items)));
  // Only nested groups are entered; a single clause holds no entries to check.
  for (py::handle item : items)
    if (is_instance(item, schema_QueryFilter())) check_level(item);
}
}  // namespace

void check_not_groups(py::handle filters) {
  // None and a bare clause have no group to check and are accepted.
  if (filters.is_none() || !is_instance(filters, schema_QueryFilter())) return;
  check_level(filters);
}

}  // namespace vorn::datastore::sql
