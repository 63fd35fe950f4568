// vorn_datastore.data_store.sql.query_translator: filters and query options
// turned into SQLAlchemy expressions over one reflected table. Keys name a
// column or, after a dot, a path inside a JSON column; the core cuts paths
// into steps and picks the sort type of a path's leaf key
// (core/sql/json_path.hpp). Every step is called through the instance, so
// a subclass (the PostgreSQL translator, or a Python one) may replace any.
#include <string>

#include <pybind11/pybind11.h>

#include "core/sql/json_path.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/recursion.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"

namespace py = pybind11;
namespace core_sql = vorn::core::sql;
using namespace vorn::datastore::sql;

namespace {

// Turns a filter tree into one SQLAlchemy condition, and query options into ORDER BY, LIMIT and
// OFFSET. Control runs from apply_filters to translate, then level by level through
// _translate_query_filter down to _translate_filter_clause, which resolves the key to a column or
// a cast JSON element and builds the comparison. None travels back up the same way and means "no
// condition", which each level has to tell apart from a real expression. The bound table is the
// only state an instance holds; the JSON-boolean class is shared by the whole process.
pyrt::Lazy sa_and{pyrt::optional::sqlalchemy, "and_"};
pyrt::Lazy sa_or{pyrt::optional::sqlalchemy, "or_"};
pyrt::Lazy sa_not{pyrt::optional::sqlalchemy, "not_"};
pyrt::Lazy sa_asc{pyrt::optional::sqlalchemy, "asc"};
pyrt::Lazy sa_desc{pyrt::optional::sqlalchemy, "desc"};
pyrt::Lazy sa_JSON{pyrt::optional::sqlalchemy, "JSON"};
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_QueryFilter;

// Holds a released reference that is kept for the life of the process. Building it late also puts
// off the import of SQLAlchemy's compiler extension until a JSON element is first compared with a
// boolean.
py::handle json_boolean;  // the JSON-boolean element (see make_json_boolean), made on first use
py::object make_json_boolean();

std::string text_of(py::handle s, const char* what) { return std::string(pyrt::utf8(s, what)); }

const char* kInvalidPathTail =
    ". JSON paths must contain only alphanumeric characters, underscores, dots, and square brackets.";

[[noreturn]] void raise_invalid_path(const std::string& path) {
  throw py::value_error("Invalid JSON path " + pyrt::shown_repr(py::str(path)) + kInvalidPathTail);
}

// An instance test on the column's type, so subclasses such as PostgreSQL's JSONB count as JSON
// too.
bool is_json_column(py::handle column) {
  return is_instance(py::reinterpret_borrow<py::object>(column).attr("type"), sa_JSON());
}

// --- construction and the public steps ------------------------------------------------

void init(py::object self, py::object table) { self.attr("table") = table; }

// Callers must test the result against None. The filtered update and delete depend on it to send
// nothing, while apply_filters takes it as leave to select everything.
py::object translate(py::object self, py::object filters) {
  if (filters.is_none() || py::len(filters.attr("filters")) == 0) return py::none();
  return pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), filters);
}

py::object apply_filters(py::object self, py::object query, py::object filters) {
  if (filters.is_none() || py::len(filters.attr("filters")) == 0) return query;
  py::object condition = pyrt::call_method(self, pyrt::name<"translate">(), filters);
  // A filter with entries can still give no condition, for example when all its clauses use an
  // operator that has none here. The query then stays without a WHERE.
  if (condition.is_none()) return query;
  return query.attr("where")(condition);
}

// Ordering, limit and offset are independent, and each is added only when it is set. The query is
// not changed in place; every step returns a new statement, which is why the variable is assigned
// again.
py::object apply_options(py::object self, py::object query, py::object options) {
  if (options.is_none()) return query;
  py::object order = options.attr("order");
  if (!order.is_none() && py::len(order) > 0)
    query = pyrt::call_method(self, pyrt::name<"_apply_order_by">(), query, options);
  py::object limit = options.attr("limit");
  // Compared with None and not by truth, so a limit of 0 is kept and selects no rows.
  if (!limit.is_none()) query = query.attr("limit")(limit);
  py::object offset = options.attr("offset");
  if (!offset.is_none() && pyrt::truth(offset)) query = query.attr("offset")(offset);
  return query;
}

// The keys keep the order of the specs, so the first spec sorts first and later ones break ties.
py::object apply_order_by(py::object self, py::object query, py::object options) {
  py::object order = options.attr("order");
  if (order.is_none()) return query;
  py::list keys;
  for (py::handle spec : order) {
    py::object field = spec.attr("field");
    py::object resolved = pyrt::call_method(self, pyrt::name<"_resolve_sort_field">(), field);
    py::object expr = resolved;
    // Goes by the text form of the direction; whatever is not "desc" sorts ascending.
    const bool descending = py::str(spec.attr("direction")).equal(py::str("desc"));
    expr = descending ? sa_desc()(expr) : sa_asc()(expr);
    py::object nulls = spec.attr("nulls");
    if (!nulls.is_none()) {
      // NULL placement as a key of its own ("IS NULL" first), which every
      // dialect orders alike; MySQL and MariaDB have no NULLS FIRST/LAST.
      py::object missing = resolved.attr("is_")(py::none());
      // IS NULL is 0 for a value and 1 for NULL. Ascending therefore puts NULL last and descending
      // puts it first. A descending field with NULL last becomes "field IS NULL ASC, field DESC",
      // and the placement key must come before the field's own key to have that effect.
      keys.append(py::str(nulls).equal(py::str("first")) ? sa_desc()(missing) : sa_asc()(missing));
    }
    keys.append(expr);
  }
  // An empty order adds no ORDER BY at all.
  if (py::len(keys) == 0) return query;
  return query.attr("order_by")(*keys);
}

py::object resolve_sort_field(py::object self, py::object field) {
  const std::string key = text_of(field, "field");
  // "metadata.a.b" is cut at the first dot into the column "metadata" and the path "a.b"; a key
  // without a dot is a plain column name.
  const core_sql::SplitKey split = core_sql::split_key(key);
  py::object table = self.attr("table");
  if (!split.dotted) {
    py::object column = column_of(table, field);
    if (column.is_none()) raise_missing_column(field, table);
    return column;
  }
  py::str column_name(split.column);
  py::object column = column_of(table, column_name);
  if (column.is_none()) raise_missing_column(column_name, table);
  if (!is_json_column(column))
    throw py::value_error("Column " + pyrt::shown_repr(column_name) + " is not JSON-capable for nested path ordering.");
  py::str path(split.path);
  // The path is checked before it is parsed. The check goes through the instance, so a subclass
  // can accept a different set of paths.
  if (!pyrt::truth(pyrt::call_method(self, pyrt::name<"_is_valid_json_path">(), path))) raise_invalid_path(split.path);
  py::object element = pyrt::call_method(self, pyrt::name<"_build_json_path_access">(), column, path);
  // The leaf key alone picks the cast, because a sort has no value to compare with. The cast
  // matters: read as text, 10 would sort before 9.
  switch (core_sql::sort_cast_for(split.path)) {
    case core_sql::SortCast::Integer:
      return element.attr("as_integer")();
    case core_sql::SortCast::Float:
      return element.attr("as_float")();
    default:
      return element.attr("as_string")();
  }
}

// --- one level and one clause -------------------------------------------------------------

py::object translate_query_filter(py::object self, py::object query_filter) {
  // Nested groups come back here through method calls, so the depth is set by the filter and not
  // by the code. The guard is taken once per level.
  pyrt::RecursionGuard guard(" while translating a filter");
  py::object items = query_filter.attr("filters");
  // The text of the enum's value is compared, so the branches below depend on the lower-case words
  // "and", "or" and "not".
  const std::string condition = text_of(py::str(query_filter.attr("condition").attr("value")), "condition");
  // A NOT over several entries has no single meaning; negating only the first
  // would widen deletes, so it is refused as the other engines refuse it.
  if (condition == "not" && py::len(items) > 1)
    throw py::value_error("NOT condition must have exactly one filter, got " + std::to_string(py::len(items)));
  py::list conditions;
  for (py::handle item : items) {
    py::object result;
    if (is_instance(item, schema_FilterClause()))
      result = pyrt::call_method(self, pyrt::name<"_translate_filter_clause">(), item);
    else if (is_instance(item, schema_QueryFilter()))
      result = pyrt::call_method(self, pyrt::name<"_translate_query_filter">(), item);
    else
      continue;
    // Clauses without a condition are dropped, not replaced by true or false. An AND of one
    // ordinary clause and one such clause is the ordinary clause alone.
    if (!result.is_none()) conditions.append(result);
  }
  // Passes "no condition" up to the caller. It also guarantees that conditions[0] exists when the
  // NOT branch reads it.
  if (py::len(conditions) == 0) return py::none();
  if (condition == "and") return sa_and()(*conditions);
  if (condition == "or") return sa_or()(*conditions);
  if (condition == "not") return sa_not()(conditions[0]);
  return py::none();
}

// Resolves the left side first, as a column or a cast JSON element, and then picks the operator.
// An unknown column raises here instead of being ignored, because a dropped clause would widen the
// match.
py::object translate_filter_clause(py::object self, py::object clause) {
  py::object key = clause.attr("key");
  py::object op = clause.attr("operator");
  py::object value = clause.attr("value");
  py::object table = self.attr("table");
  // A key such as "metadata.year" takes the JSON branch below, and "id" takes the plain column
  // branch.
  const core_sql::SplitKey split = core_sql::split_key(text_of(key, "key"));
  py::object left;
  if (split.dotted) {
    py::str path(split.path);
    if (!pyrt::truth(pyrt::call_method(self, pyrt::name<"_is_valid_json_path">(), path))) raise_invalid_path(split.path);
    py::str column_name(split.column);
    py::object column = column_of(table, column_name);
    if (column.is_none()) raise_missing_column(column_name, table);
    if (!is_json_column(column))
      throw py::value_error("Column " + pyrt::shown_repr(column_name) +
                            " is not JSON-capable for nested path filtering.");
    py::object element = pyrt::call_method(self, pyrt::name<"_build_json_path_access">(), column, path);
    // The cast goes by the Python type of the value. A list is neither boolean nor number, so for
    // IN and NIN the element comes back as text; this is why the list is turned into texts below.
    left = pyrt::call_method(self, pyrt::name<"_cast_json_value_for_comparison">(), element, value, op);
    // IN and NIN compare the element's text: numbers and booleans in the list
    // are given in their JSON text, as a database compares text with text.
    const std::string o = operator_value(op);
    // For example, the list [1, True] becomes the texts 1 and true, which match what the database
    // extracts from the JSON.
    if ((o == "in" || o == "nin") && PyList_Check(value.ptr())) value = json_texts(value);
  } else {
    left = column_of(table, key);
    if (left.is_none()) raise_missing_column(key, table);
  }
  const std::string o = operator_value(op);
  if (o == "text_contains") {
    // The value is put in text form first, because the escaping step takes only a string.
    py::object pattern = pyrt::call_method(self, pyrt::name<"_escape_like_pattern">(), text_form(value));
    // The backslash is declared: SQLite's LIKE has no escape character of its own.
    return left.attr("like")(pattern, py::arg("escape") = "\\");
  }
  if (o == "fuzzy") {
    // Raised as Python's NotImplementedError, so callers can tell an unsupported operator from a
    // bad filter, which raises ValueError.
    PyErr_SetString(PyExc_NotImplementedError,
                    "Operator 'fuzzy' is not supported by SQL datastores. Consider using TEXT_CONTAINS for substring "
                    "matching or implement fuzzy logic at the application layer.");
    throw py::error_already_set();
  }
  // The result can be None for operators that have no SQL form here, and _translate_query_filter
  // then leaves the clause out.
  return comparison(op, left, value);
}

// --- JSON helpers ----------------------------------------------------------------------------

py::object cast_json_value(py::object json_value, py::object value, py::object op) {
  // Comes before the type tests because LIKE works on text, whatever type the search value has.
  if (operator_value(op) == "text_contains") return json_value.attr("as_string")();
  // Must precede the integer test: Python's bool is a subclass of int, so True would pass
  // PyLong_Check and be compared as a number.
  if (PyBool_Check(value.ptr())) {
    if (!json_boolean) json_boolean = make_json_boolean().release();
    return py::reinterpret_borrow<py::object>(json_boolean)(json_value);
  }
  // An integer is compared as a floating-point number: a stored 9.5 is then
  // neither truncated (SQLite) nor refused by an integer cast (PostgreSQL).
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return json_value.attr("as_float")();
  return json_value.attr("as_string")();
}

// The path "items[0].name" becomes the steps "items", 0 and "name", and the column is indexed with
// that tuple.
py::object build_json_path_access(py::object column, py::object json_path) {
  const auto steps = core_sql::parse_json_path(text_of(json_path, "json_path"));
  auto step_object = [](const core_sql::PathStep& s) -> py::object {
    // The step's Python type carries meaning: an int picks an array element and a string picks an
    // object member, so the index must not be turned into text.
    if (s.is_index) return py::int_(s.index);
    return py::str(s.key);
  };
  // A single step is passed bare and not as a tuple of one, since SQLAlchemy treats a plain key or
  // index and a path as two different operators.
  if (steps.size() == 1) return column[step_object(steps[0])];
  py::tuple path(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) path[i] = step_object(steps[i]);
  return column[path];
}

bool is_valid_json_path(py::object json_path) {
  // A value that is not a string counts as invalid instead of raising, so the callers can report
  // it with the path error.
  if (!PyUnicode_Check(json_path.ptr())) return false;
  return core_sql::is_valid_json_path(text_of(json_path, "json_path"));
}

// Makes a "contains" pattern in which the value matches only itself: 50%_a becomes %50\%\_a%. The
// backslash is escaped as well, since it is the escape character declared in the LIKE call.
std::string escape_like_pattern(py::object value) {
  const std::string text = text_of(value, "value");
  std::string out = "%";
  // Going byte by byte works for UTF-8, because every byte of a multi-byte character is above the
  // ASCII range and cannot equal one of the three characters.
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// --- the JSON-boolean element ----------------------------------------------------------------
// A JSON element read as a boolean. SQLAlchemy's boolean accessor is used
// everywhere but on the MySQL dialect: there it compares the extracted
// value with a SQL boolean, which MariaDB (whose JSON is text) never
// matches, and it turns a missing key into false instead of NULL. There the
// extracted JSON text is mapped: 'true' to 1, 'false' to 0, anything else
// (a missing key, JSON null, another kind) to NULL.

py::object element_argument(py::handle element) {
  // The first attribute is the function element's clause list and the second is the sequence
  // inside it. Its first entry is the JSON element that cast_json_value passed in.
  py::object clauses = py::reinterpret_borrow<py::object>(element).attr("clauses").attr("clauses");
  return clauses[py::int_(0)];
}

py::object compile_json_boolean_default(py::object element, py::object compiler, py::kwargs kw) {
  py::object arg = element_argument(element);
  // The keyword arguments are passed on so that the inner expression is rendered with the same
  // compiler settings as the statement around it.
  return compiler.attr("process")(arg.attr("as_boolean")(), **kw);
}

py::object compile_json_boolean_mysql(py::object element, py::object compiler, py::kwargs kw) {
  py::object arg = element_argument(element);
  // Renders the bare JSON extraction, without the boolean accessor, so that the CASE below sees
  // the JSON text.
  py::str extract = compiler.attr("process")(arg, **kw);
  // There is no ELSE, so a value that matches neither text gives NULL, and a comparison with NULL
  // selects no row. The parentheses keep the CASE a single operand.
  return py::str("(CASE " + std::string(pyrt::utf8(extract)) + " WHEN 'true' THEN 1 WHEN 'false' THEN 0 END)");
}

// Creates the class at run time by calling Python's type, then registers how it is rendered. Meant
// to run once: cast_json_value stores the result and uses it again.
py::object make_json_boolean() {
  py::module_ sa = py::module_::import("sqlalchemy");
  py::object FunctionElement = py::module_::import("sqlalchemy.sql.functions").attr("FunctionElement");
  py::dict ns;
  ns["__module__"] = "vorn_datastore.data_store.sql.query_translator";
  ns["__doc__"] = "A JSON element read as a boolean (NULL where it holds none).";
  // Gives the element a boolean type, so SQLAlchemy handles the value on the other side of the
  // comparison as a boolean as well.
  ns["type"] = sa.attr("Boolean")();
  // Tells SQLAlchemy that the class adds nothing to the cache key of its base, so statements that
  // use it can still be cached.
  ns["inherit_cache"] = true;
  ns["name"] = "json_boolean";
  py::object cls = py::module_::import("builtins").attr("type")("_JsonBoolean", py::make_tuple(FunctionElement), ns);
  py::object compiles = py::module_::import("sqlalchemy.ext.compiler").attr("compiles");
  // Registered without a dialect name, this rendering is the fallback; the next registration
  // replaces it where the dialect's name is "mysql".
  compiles(cls)(pyrt::native_function("compile_json_boolean", &compile_json_boolean_default, py::arg("element"),
                                      py::arg("compiler")));
  compiles(cls, "mysql")(pyrt::native_function("compile_json_boolean_mysql", &compile_json_boolean_mysql,
                                               py::arg("element"), py::arg("compiler")));
  return cls;
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.sql.query_translator",
            "Filters and query options as SQLAlchemy expressions over one table.") {
  using pyrt::arg;
  pyrt::ClassBuilder cls(m, "SQLQueryTranslator",
                         "Filter translator bound to one reflected table.\n\n"
                         "A key names a column (\"id\", \"content\") or, after the first dot, a path inside a\n"
                         "JSON column (\"metadata.a.b\", \"metadata.items[0]\"). A JSON element is cast by\n"
                         "the kind of the value it is compared with. A NOT over more than one entry is\n"
                         "refused; TEXT_CONTAINS escapes \"%\", \"_\" and the backslash and declares the\n"
                         "backslash as the LIKE escape character.");
  // The names bound here are the ones the C++ steps call through the instance, so a rename has to
  // be made in both places. The static methods are called the same way, which lets a subclass
  // replace them too.
  cls.annotate("table", "Table")
      .method("__init__", &init, arg("table", "Table"), "Bind the translator to ``table``.")
      .method("translate", &translate, arg("filters", "QueryFilter | None"), pyrt::result_type{"ColumnElement[bool] | None"},
              "The condition of the whole filter; None for None, an empty group, or a filter\n"
              "none of whose clauses yields a condition.")
      .method("apply_filters", &apply_filters, arg("query", "Select[Any]"), arg("filters", "QueryFilter | None"),
              pyrt::result_type{"Select[Any]"}, "The statement with the filter's condition added as WHERE (unchanged without one).")
      .method("apply_options", &apply_options, arg("query", "Select[Any]"), arg("options", "QueryOptions | None"),
              pyrt::result_type{"Select[Any]"}, "The statement with ORDER BY, LIMIT and OFFSET (an offset of 0 adds none).")
      .method("_apply_order_by", &apply_order_by, arg("query", "Select[Any]"), arg("options", "QueryOptions"),
              pyrt::result_type{"Select[Any]"}, "One ORDER BY key per entry of ``options.order``, with direction; a NULL placement\n"
              "adds a key ordering NULL first or last before it (\"IS NULL\", so that every dialect\n"
              "agrees).")
      .method("_resolve_sort_field", &resolve_sort_field, arg("field", "str"), pyrt::result_type{"ColumnElement[Any]"},
              "A column, or a JSON element cast by its leaf key: integer, floating-point or text.")
      .method("_translate_query_filter", &translate_query_filter, arg("query_filter", "QueryFilter"),
              pyrt::result_type{"ColumnElement[bool] | None"}, "The condition of one level (AND, OR or NOT of one entry).")
      .method("_translate_filter_clause", &translate_filter_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"ColumnElement[bool] | None"},
              "The condition of one clause; None for ANY, ALL and ARRAY_CONTAINS.")
      .staticmethod("_cast_json_value_for_comparison", &cast_json_value, arg("json_value", "ColumnElement[Any]"),
                    arg("value", "Any"), arg("operator", "FilterOperator"), pyrt::result_type{"ColumnElement[Any]"},
                    "The element as text for TEXT_CONTAINS, else typed by the value: boolean, a number\n"
                    "(integers too, so that stored fractions compare exactly), or text.")
      .staticmethod("_build_json_path_access", &build_json_path_access, arg("column", "ColumnElement[Any]"),
                    arg("json_path", "str"), pyrt::result_type{"ColumnElement[Any]"},
                    "The JSON element at ``json_path`` (one step: indexed by it; else by the tuple of steps).")
      .staticmethod("_is_valid_json_path", &is_valid_json_path, arg("json_path", "str"), pyrt::result_type{"bool"},
                    "Non-empty and made only of ASCII letters, digits, '_', '.', '[' and ']'.")
      .staticmethod("_escape_like_pattern", &escape_like_pattern, arg("value", "str"), pyrt::result_type{"str"},
                    "``value`` with '\\\\', '%' and '_' escaped by a backslash, between two '%'.");
  // Publishes the finished class in the shared slot that translator_for in the query module calls
  // when no translator is given.
  cls.finish(vorn::datastore::sql::query_translator_class);
  pyrt::set_exports(m, {"SQLQueryTranslator"});
}
