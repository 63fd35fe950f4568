// vorn_datastore.data_store.postgresql.query_translator: the SQL translator
// with the one-clause step replaced for PostgreSQL. A path inside a column is
// read through jsonb_extract_path_text on the column cast to JSONB and
// compared by the value's kind: text as text, numbers and booleans with the
// element read as a number or a boolean where it holds one (NULL where it
// holds another kind, so that no cast can fail). Text search is ILIKE.
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/sql/json_path.hpp"
#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/sql/_support/sql_expr.hpp"
#include "vorn_datastore/data_store/sql/_support/sqlalchemy.hpp"
#include "vorn_datastore/data_store/postgresql/classes.hpp"
#include "vorn_datastore/data_store/sql/classes.hpp"

namespace py = pybind11;
namespace core_sql = vorn::core::sql;
using namespace vorn::datastore::sql;

namespace {

using vorn::datastore::sql::handles::sa_func;
// Turns one filter clause into a SQLAlchemy condition for PostgreSQL, while the base translator
// supplies the rest of the filter handling. A key naming a plain column is compared directly; a
// dotted key is split into column and path, read out of JSONB as text and, for numeric or boolean
// values, wrapped in a CASE that casts only elements of that kind. The resulting expression then
// goes to ILIKE or to a function looked up by operator in a map. The module body fills that map,
// so it must have run before a clause is translated.
pyrt::Lazy sa_cast{pyrt::optional::sqlalchemy, "cast"};
pyrt::Lazy sa_case{pyrt::optional::sqlalchemy, "case"};
pyrt::Lazy sa_Float{pyrt::optional::sqlalchemy, "Float"};
pyrt::Lazy sa_Boolean{pyrt::optional::sqlalchemy, "Boolean"};
pyrt::Lazy pg_JSONB{pyrt::optional::sqlalchemy_postgresql, "JSONB"};
pyrt::Exported& base_translator = vorn::datastore::sql::query_translator_class;

// Refers to the plain dict behind the read-only view that Python sees. The module body takes a
// reference that is not given back, which keeps this bare handle valid for the life of the
// process.
py::handle operator_map;  // the module's _OPERATOR_MAP

// The steps of a path as the function's text arguments (no validity check).
py::list path_steps(py::handle json_path) {
  // An index becomes its decimal text because the PostgreSQL functions take every step as text:
  // the key "tags" followed by index 0 gives "tags", "0".
  py::list steps;
  for (const auto& step : core_sql::parse_json_path(std::string(pyrt::utf8(json_path, "json_path"))))
    steps.append(py::str(step.is_index ? std::to_string(step.index) : step.key));
  return steps;
}

// The jsonb functions do not accept a column declared as plain JSON, so the column is cast first;
// on a column that is already JSONB the cast changes nothing.
py::object jsonb_of(py::handle column) { return sa_cast()(column, pg_JSONB()()); }

// Builds the text reading of an element. PostgreSQL gives SQL NULL both for a path that is missing
// and for a JSON null, so the two cannot be told apart in the result.
py::object jsonb_path_expr(py::object, py::object column, py::object json_path) {
  py::list args;
  args.append(jsonb_of(column));
  for (py::handle step : path_steps(json_path)) args.append(step);
  return py::reinterpret_borrow<py::object>(sa_func()).attr("jsonb_extract_path_text")(*args);
}

// The element read as `type` where its JSON kind is `kind`, else NULL.
py::object typed_element(py::handle column, py::handle json_path, py::object text, const char* kind, py::handle type) {
  // The same column and steps as in the text reading, so that the kind test and the cast look at
  // one and the same element.
  py::list args;
  args.append(jsonb_of(column));
  for (py::handle step : path_steps(json_path)) args.append(step);
  py::object func = py::reinterpret_borrow<py::object>(sa_func());
  // This variant returns jsonb instead of text, since jsonb_typeof needs the JSON kind: as text,
  // the string "5" and the number 5 would look alike.
  py::object element = func.attr("jsonb_extract_path")(*args);
  py::object is_kind = compare(func.attr("jsonb_typeof")(element), py::str(kind), Py_EQ);
  // A CASE without an ELSE gives NULL when its condition fails. With a numeric filter, an element
  // holding 7 is cast to 7.0, while one holding "abc" gives NULL instead of a cast error that
  // would stop the whole query. The string "7" gives NULL too, as its kind is string.
  return sa_case()(py::make_tuple(is_kind, sa_cast()(text, type)));
}

// Decides how a path's element is read before the comparison: left as text, or cast to a float or
// a boolean.
enum class Kind { Text, Number, Boolean };

// Booleans are tested first because Python's bool is a subclass of int: in the other order True
// would count as a number. Everything that is neither, including None, falls to Text.
Kind kind_of_value(py::handle value) {
  if (PyBool_Check(value.ptr())) return Kind::Boolean;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return Kind::Number;
  return Kind::Text;
}

// The kind a list's elements share (Text when they are mixed or empty).
Kind kind_of_list(py::handle values) {
  // Tells an empty list, which has no kind of its own, from one whose first element has set the
  // kind.
  bool first = true;
  Kind kind = Kind::Text;
  for (py::handle v : values) {
    const Kind k = kind_of_value(v);
    // The first element sets the kind and the rest must agree: [1, 2.5] is Number, while [1, "a"]
    // and [1, True] are Text.
    if (first) kind = k;
    else if (k != kind) return Kind::Text;
    first = false;
  }
  return first ? Kind::Text : kind;
}

// Resolves the clause's key to an expression, adjusts expression and value to each other's type,
// then applies the operator. The column is resolved before the operator is judged, so an unknown
// column is reported even when the operator is unsupported too.
py::object translate_filter_clause(py::object self, py::object clause) {
  py::object key = clause.attr("key");
  py::object op = clause.attr("operator");
  py::object value = clause.attr("value");
  py::object table = self.attr("table");
  const core_sql::SplitKey split = core_sql::split_key(std::string(pyrt::utf8(key, "key")));
  const std::string o = operator_value(op);
  py::object expr;
  if (split.dotted) {
    py::str column_name(split.column);
    py::object column = column_of(table, column_name);
    // A column the table lacks is refused: dropping the clause would widen
    // reads and deletes.
    if (column.is_none()) raise_missing_column(column_name, table);
    py::str path(split.path);
    // Called through the object, so a subclass that overrides _jsonb_path_expr changes how paths
    // are read here.
    expr = pyrt::call_method(self, pyrt::name<"_jsonb_path_expr">(), column, path);
    // These three operators keep the text reading whatever the value's type: a search needs text,
    // and an existence test does not depend on the value's kind.
    if (o != "text_contains" && o != "exists" && o != "fuzzy") {
      Kind kind = Kind::Text;
      if (o == "in" || o == "nin") {
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
          // One cast has to serve the whole list. If the elements share no numeric or boolean
          // kind, the values are turned into texts instead, to match the text read from the path.
          kind = kind_of_list(value);
          if (kind == Kind::Text) value = json_texts(value);
        }
      } else if (!value.is_none()) {
        kind = kind_of_value(value);
      }
      // The text expression is passed in as the source of the cast, so a typed comparison wraps
      // the reading built above. At most one of these two lines applies, because kind does not
      // change between them.
      if (kind == Kind::Number) expr = typed_element(column, path, expr, "number", sa_Float()());
      if (kind == Kind::Boolean) expr = typed_element(column, path, expr, "boolean", sa_Boolean()());
    }
  } else {
    // A key without a path is compared as the column's own type, with no JSONB reading and no
    // change to the value.
    expr = column_of(table, key);
    if (expr.is_none()) raise_missing_column(key, table);
  }
  if (o == "text_contains") {
    // Escaping comes first so that % and _ in the searched text are not taken as wildcards.
    py::object pattern = pyrt::call_method(self, pyrt::name<"_escape_like_pattern">(), text_form(value));
    return expr.attr("ilike")(pattern);
  }
  if (o == "fuzzy") {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Operator 'fuzzy' is not supported by PostgreSQL datastores. Consider using TEXT_CONTAINS for "
                    "substring matching or implement fuzzy logic at the application layer.");
    throw py::error_already_set();
  }
  py::dict map = py::reinterpret_borrow<py::dict>(operator_map);
  // Operators without an entry give None in place of a condition; fuzzy does not get this far, as
  // it raised above.
  if (!map.contains(op)) return py::none();
  return map[op](expr, value);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.postgresql.query_translator",
            "Filters as PostgreSQL conditions over JSONB paths.") {
  using pyrt::arg;
  py::object FilterOperator = py::module_::import("vorn_datastore.core.filters.schema").attr("FilterOperator");
  py::dict map;
  // Each entry compares through the shared SQL comparison with its own member.
  static constexpr std::pair<const char*, const char*> kMapped[] = {
      {"EQ", "eq"}, {"NE", "ne"}, {"GT", "gt"},   {"GTE", "gte"},       {"LT", "lt"},
      {"LTE", "lte"}, {"IN", "in_"}, {"NIN", "nin"}, {"EXISTS", "exists"}};
  for (const auto& [member_name, function_name] : kMapped) {
    py::object member = FilterOperator.attr(member_name);
    // The lambda holds its own reference to the member, so each function keeps comparing with the
    // operator it was made for after the loop has moved on.
    map[member] = pyrt::native_function(
        function_name, [member](py::object e, py::object v) { return comparison(member, e, v); },
        py::arg("expression"), py::arg("value"));
  }
  // Python code gets a read-only view, so the entries that translate_filter_clause relies on
  // cannot be replaced through the module attribute.
  py::object frozen = py::module_::import("types").attr("MappingProxyType")(map);
  pyrt::module_attr(m, "_OPERATOR_MAP", frozen, "Mapping[FilterOperator, Callable[[Any, Any], Any]]");
  // The handle does not own what it points to; this extra reference is what keeps the dict alive.
  operator_map = map.inc_ref();
  pyrt::ClassBuilder cls(m, "PostgreSQLQueryTranslator",
                         "The SQL translator for PostgreSQL: a key with a path is read with\n"
                         "``jsonb_extract_path_text`` on the column cast to JSONB and compared by the value's\n"
                         "kind (a number or a boolean with the element read as one where it holds one);\n"
                         "TEXT_CONTAINS is ILIKE. A key naming no column of the table is refused.");
  cls.base(base_translator())
      .method("_translate_filter_clause", &translate_filter_clause, arg("clause", "FilterClause"),
              pyrt::result_type{"ColumnElement[bool] | None"},
              "The condition of one clause; None for ANY, ALL and ARRAY_CONTAINS.")
      .method("_jsonb_path_expr", &jsonb_path_expr, arg("column", "ColumnElement[Any]"), arg("json_path", "str"),
              pyrt::result_type{"ColumnElement[str]"},
              "``jsonb_extract_path_text(CAST(column AS JSONB), step, ...)``: the text at the path.");
  cls.finish(vorn::datastore::postgresql::query_translator_class);
  pyrt::set_exports(m, {"PostgreSQLQueryTranslator"});
}
